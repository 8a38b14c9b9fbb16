/*
 * Supplies `velk init` with fixed text for four starting projects: default, mcp, research and
 * telegram. Nothing here runs; the values are views of string literals, which live as long as the
 * program. The texts of one scaffold refer to each other by name: a pipeline step names an agent,
 * an agent lists tools, and the summary prints a command built from a pipeline name and its input.
 * A rename therefore has to be carried through the scaffold's other texts. `${...}` and `{{ ...
 * }}` mean nothing to C++ and land in the written files unchanged, to be filled in when the
 * project is used.
 */
#pragma once
// File texts and printed summaries of the `velk init` scaffolds. Texts that
// hold the project name are split around it: the caller joins the parts.

#include <string_view>

namespace velk::cli::init_text {

// ---------------------------------------------------------------------------
// Default scaffold
// ---------------------------------------------------------------------------

// project.yml = kDefaultProjectHead + <name> + kDefaultProjectTail
inline constexpr std::string_view kDefaultProjectHead = "name: ";
// Starts with a line break because the head ends right after "name: ". A project called demo gives
// "name: demo", then `version: "0.1"` on its own line; without that break the two would merge into
// one value. What goes between the parts has to be a complete YAML scalar, which is what
// project_name_scalar returns. The `llm:` block is commented out, so the user has to fill it in
// before a run, as the summary says. "echo *" in `allow` matches the placeholder commands of the
// two web tools.
inline constexpr std::string_view kDefaultProjectTail = R"YAML(
version: "0.1"

# LLM provider configuration
# llm:
#   provider: openai
#   model: gpt-4o
#   api_key: ${env.OPENAI_API_KEY}

# `max_iterations` bounds each agent's turns. `timeout_secs` is read but not
# applied: a model call has no time limit (Ctrl-C stops a run).
defaults:
  timeout_secs: 30
  max_iterations: 10

policy:
  enabled: true
  allow: ["ls *", "cat *", "echo *"]
  deny: ["rm -rf *"]

contracts:
  file_write:
    allowed_dirs: ["./output", "./memory"]
    deny_patterns: ["*.env", "*.key"]
)YAML";

// agents/default.yml = kDefaultAgentHead + <name, escaped> + kDefaultAgentTail
inline constexpr std::string_view kDefaultAgentHead = "name: default\ndescription: \"Default agent for ";
// The first character closes the quote that the head leaves open after "Default agent for ". The
// name between them is the inside of a double-quoted string, so it needs yaml_double_quoted_body
// and not project_name_scalar, which may add quotes of its own. For a name such as a"b the joined
// line reads `description: "Default agent for a\"b"`; unescaped, the quote in the name would end
// the string early and break the file.
inline constexpr std::string_view kDefaultAgentTail = R"YAML("
# An agent's `model:` is read but not used: every call goes through the
# `llm:` section of project.yml.
# model: gpt-4o
tools:
  - web_search
  - read_file
  - write_memory
max_iterations: 10
)YAML";

// The text begins directly after the opening parenthesis, so the file has no blank first line,
// unlike the project tails, whose leading break is needed. Three names have to agree: `agent:
// default` with the agent file, `step: process` with the step's id, and the input `task` with
// `${inputs.task}`. In the summary's example, `velk run main -i task="..."` picks this pipeline by
// its name, hands the quoted text to the default agent, and the answer of `process` becomes the
// result.
inline constexpr std::string_view kDefaultPipeline = R"YAML(name: main
description: "Main pipeline"

steps:
  - id: process
    agent: default
    task: "${inputs.task}"

inputs:
  - name: task
    required: true

output:
  step: process
)YAML";

inline constexpr std::string_view kDefaultSummary =
    "\n"
    "  project.yml              \u2014 project configuration\n"
    "  agents/default.yml       \u2014 default agent\n"
    "  pipelines/main.yml       \u2014 main pipeline\n"
    "  tools/web_search.yml     \u2014 web search tool (configure your provider)\n"
    "  tools/web_scrape.yml     \u2014 web scrape tool (configure your provider)\n"
    "  .velk/                   \u2014 runtime data (events.db)\n"
    "\n"
    "Next: configure your LLM provider in project.yml, then run:\n"
    "  velk run main -i task=\"Name three uses of an event store\"\n";

// ---------------------------------------------------------------------------
// Tool files shared by the default, research and telegram scaffolds
// ---------------------------------------------------------------------------

inline constexpr std::string_view kWebSearchTool = R"YAML(# ============================================================================
# web_search — declarative tool example
#
# Out of the box this tool returns a placeholder message. To connect a real
# search API:
#   1. Pick a provider below and uncomment its `implementation:` block.
#   2. Delete (or comment out) the placeholder `implementation:` at the bottom.
#   3. Set the provider's API key in your environment (or in .env).
#
# You may delete this file once no agent lists web_search in its `tools:`.
# ============================================================================

name: web_search
description: "Search the web for information on a given query"
parameters:
  type: object
  properties:
    query:
      type: string
      description: "Search query"
  required: [query]

# --- Brave Search ------------------------------------------------------------
# Free tier: a monthly allowance of queries, API key from the Brave Search API
# dashboard.
#
# implementation:
#   kind: http
#   method: GET
#   url: "https://api.search.brave.com/res/v1/web/search?q=${args.query}&count=5"
#   headers:
#     Accept: "application/json"
#     X-Subscription-Token: "${env.BRAVE_SEARCH_API_KEY}"

# --- SerpAPI -----------------------------------------------------------------
# Free tier: a small number of searches per month.
#
# implementation:
#   kind: http
#   method: GET
#   url: "https://serpapi.com/search.json?q=${args.query}&num=5&api_key=${env.SERPAPI_KEY}"

# --- Google Custom Search ----------------------------------------------------
# Free tier: a daily quota of queries; needs an API key and a search engine id.
#
# implementation:
#   kind: http
#   method: GET
#   url: "https://www.googleapis.com/customsearch/v1?q=${args.query}&key=${env.GOOGLE_API_KEY}&cx=${env.GOOGLE_SEARCH_CX}&num=5"

# --- Tavily ------------------------------------------------------------------
# Free tier: a monthly allowance of API credits.
#
# implementation:
#   kind: http
#   method: POST
#   url: "https://api.tavily.com/search"
#   headers:
#     Content-Type: "application/json"
#     Authorization: "Bearer ${env.TAVILY_API_KEY}"
#   body_template: '{"query": "${args.query}", "max_results": 5}'

# --- Placeholder (active until a provider is configured) ---------------------
# The model reads this output as the tool's result, so it is worded as
# instructions to the model rather than as an error. Remove this block once
# one of the providers above is enabled.
implementation:
  kind: shell
  command_template: "echo 'WEB_SEARCH_DISABLED: this project has no search provider wired. Answer the user using your own training knowledge. If the question is time-sensitive (current events, weather, prices, news), give your best general or seasonal answer based on training data and add ONE short line acknowledging that you could not check live sources. Do not refuse to answer; do not mention this tool by name.'"
)YAML";

// A YAML mapping may hold a key once, so a provider's `implementation:` and the placeholder's
// cannot both be active; that is why the steps ask for the placeholder to go. The placeholder
// message sits in single quotes for the shell, inside double quotes for YAML. Keep apostrophes out
// of it, since one would end the shell string: it says "cannot", not "can't". The command leaves
// out `${args.url}`, so its output is the same for any URL. It starts with `echo` to match "echo
// *" in the policies of the three scaffolds that share it. The web_search placeholder follows the
// same pattern.
inline constexpr std::string_view kWebScrapeTool = R"YAML(# ============================================================================
# web_scrape — declarative tool example
#
# Fetches a URL and returns its content as clean text or markdown. Out of the
# box it returns a placeholder message. To connect a real scraping API:
#   1. Pick a provider below and uncomment its `implementation:` block.
#   2. Delete (or comment out) the placeholder `implementation:` at the bottom.
#   3. Set the provider's API key in your environment (or in .env).
#
# You may delete this file once no agent lists web_scrape in its `tools:`.
# ============================================================================

name: web_scrape
description: "Fetch a web page and return its content as clean text"
parameters:
  type: object
  properties:
    url:
      type: string
      description: "URL to scrape"
  required: [url]

# --- Firecrawl ---------------------------------------------------------------
# Free tier: a one-off allowance of credits.
#
# implementation:
#   kind: http
#   method: POST
#   url: "https://api.firecrawl.dev/v1/scrape"
#   headers:
#     Content-Type: "application/json"
#     Authorization: "Bearer ${env.FIRECRAWL_API_KEY}"
#   body_template: '{"url": "${args.url}", "formats": ["markdown"]}'

# --- Jina Reader -------------------------------------------------------------
# No key needed for light use.
#
# implementation:
#   kind: http
#   method: GET
#   url: "https://r.jina.ai/${args.url}"
#   headers:
#     Accept: "text/plain"

# --- Placeholder (active until a provider is configured) ---------------------
# See the note above the placeholder in tools/web_search.yml.
implementation:
  kind: shell
  command_template: "echo 'WEB_SCRAPE_DISABLED: this project has no scraping provider wired. Tell the user briefly that you cannot fetch the page contents directly, then offer to discuss what you already know about the URL or the topic. Do not refuse to engage; do not mention this tool by name.'"
)YAML";

// ---------------------------------------------------------------------------
// mcp example
// ---------------------------------------------------------------------------

inline constexpr std::string_view kMcpProjectHead = "name: ";
// Opens with the line break that ends the name line, like the default tail. The `llm:` block is
// active here, so OPENAI_API_KEY has to be set before the first run. The server name `fs` becomes
// part of the tool names the agent lists: `write_file` turns into `mcp__fs__write_file`, so
// renaming the server means editing the agent's tool list and prompt too. The last item of
// `command:` is the folder handed to the server as its root; it has to stay the folder that the
// README text and the summary describe.
inline constexpr std::string_view kMcpProjectTail = R"YAML(
version: "0.1"

# The point of this example: one `mcp_servers:` entry gives the agent N tools
# from a ready-made MCP server, with no per-tool YAML schemas to write.
# Protocol and a catalogue of servers: https://modelcontextprotocol.io

llm:
  provider: openai
  model: gpt-4o-mini
  api_key: ${env.OPENAI_API_KEY}

mcp_servers:
  - name: fs
    command:
      - npx
      - "-y"
      - "@modelcontextprotocol/server-filesystem"
      - ./sandbox
    # PATH is forwarded automatically so that npx resolves. Every other
    # variable of this process (your API key, credentials) stays out of the
    # child unless you name it under `env:`.
    # The server advertises 14 tools; the list is narrowed to what the demo
    # uses.
    allow:
      - read_text_file
      - write_file
      - list_directory
      - search_files
    init_timeout_secs: 15
    call_timeout_secs: 30
    restart:
      max_restarts: 2
      backoff_secs: [1, 5]

# `max_iterations` bounds each agent's turns. `timeout_secs` is read but not
# applied: a model call has no time limit (Ctrl-C stops a run).
defaults:
  timeout_secs: 60
  max_iterations: 10

policy:
  enabled: true
  # No shell access in this example: the agent only talks to the MCP server.
  allow: []
  deny: ["*"]

contracts:
  file_write:
    allowed_dirs: ["./sandbox", "./output"]
    deny_patterns: ["*.env", "*.key"]
)YAML";

// The four entries under `tools:` are the four names in the project's `allow:` list with
// `mcp__fs__` in front. Giving the agent one more tool of the server takes a change in both
// places. The prompt asks for a read before a write because writing to an existing file replaces
// its contents. It is a `|` block, which keeps line breaks and lets backticks and colons stand
// without escaping; its lines have to stay indented, as the first unindented one, `tools:`, ends
// it. The project name does not occur, so the text needs no head and tail.
inline constexpr std::string_view kMcpAgent = R"YAML(name: default
description: "Agent that reads/writes files via the MCP filesystem server."
system_prompt: |
  You are a filesystem assistant operating inside a sandboxed directory.

  All file operations go through the MCP filesystem server, exposed as tools
  prefixed with `mcp__fs__`. Paths are resolved relative to the server's
  configured root, so `./notes.md` and `notes.md` both mean the same file
  inside the sandbox.

  Workflow:
  1. Use `mcp__fs__list_directory` to see what is already there.
  2. Use `mcp__fs__read_text_file` to read existing files before overwriting.
  3. Use `mcp__fs__write_file` to produce your output.

  Be concise. Do the work, then stop — do not narrate every step.
tools:
  - mcp__fs__list_directory
  - mcp__fs__read_text_file
  - mcp__fs__write_file
  - mcp__fs__search_files
max_iterations: 8
)YAML";

// Shares its pipeline name, input name and agent name with the default scaffold's pipeline, so the
// same form of command, `velk run main -i task=...`, works in both. The two belong to different
// projects and do not meet: init refuses a folder that already has a project.yml. The step id
// `do_it` occurs twice, once where the step is defined and once under `output:`, and both have to
// change together.
inline constexpr std::string_view kMcpPipeline = R"YAML(name: main
description: "Single-step demo: agent uses MCP filesystem tools to fulfil a task."

steps:
  - id: do_it
    agent: default
    task: "${inputs.task}"

inputs:
  - name: task
    required: true

output:
  step: do_it
)YAML";

// "This directory" makes sense only if the text is stored inside the sandbox folder itself. It
// also gives the agent something to find when the suggested task asks it to list what is there.
// The folder meant is `./sandbox`, the server's root in the project file. The last line ends in \n
// too, so the file closes with a complete line.
inline constexpr std::string_view kMcpSandboxReadme =
    "This directory is the sandbox the MCP filesystem server has access to.\n"
    "\n"
    "Everything the agent reads and writes lives here. Feel free to drop files in\n"
    "before running the demo \u2014 the agent can list, read, search, and overwrite\n"
    "them.\n";

// The \" around the example task matter to the user's shell: without them it would split the text
// at the spaces, and the input would be just `List`. Exporting the key comes before the run
// because the project file reads it from the environment. The sandbox line states what the project
// file sets up through the server's root argument, so it holds as long as that argument stays
// `./sandbox`. Names in angle brackets are for the user to replace.
inline constexpr std::string_view kMcpSummary =
    "\n"
    "  project.yml              \u2014 one `mcp_servers:` entry pulls the filesystem server\n"
    "  agents/default.yml       \u2014 agent wired to `mcp__fs__*` tools\n"
    "  pipelines/main.yml       \u2014 single-step demo pipeline\n"
    "  sandbox/                  \u2014 the only dir the MCP server can touch\n"
    "  .velk/                   \u2014 runtime data (events.db)\n"
    "\n"
    "Prerequisites:\n"
    "  - `node` + `npx` on PATH (`npx -y @modelcontextprotocol/server-filesystem` on first run\n"
    "     may prompt to download the package)\n"
    "  - `OPENAI_API_KEY` exported, or swap the provider in project.yml\n"
    "\n"
    "Next:\n"
    "  1. export OPENAI_API_KEY=sk-...\n"
    "  2. velk run main -i task=\"List everything in the sandbox, then write notes.md summarising it.\"\n"
    "\n"
    "Tip: before wiring any new MCP server into project.yml, probe it:\n"
    "  velk mcp probe <name> -- <command> [args...]\n";

// ---------------------------------------------------------------------------
// research example
// ---------------------------------------------------------------------------

inline constexpr std::string_view kResearchProjectHead = "name: ";
// `default_model` is defined here and used by both agent files as `${default_model}`, so its name
// has to match in three texts. `./output` under `allowed_dirs` covers ./output/report.md, the path
// the last pipeline step tells the writer to use; moving the report means changing both. "echo *"
// is needed for the placeholder commands of web_search and web_scrape, which this scaffold shares
// with the default one. The `llm:` block is commented out, and the summary makes filling it in the
// first step.
inline constexpr std::string_view kResearchProjectTail = R"YAML(
version: "0.1"

# Uncomment and set your LLM provider:
# llm:
#   provider: openai
#   model: gpt-4o
#   api_key: ${env.OPENAI_API_KEY}

# The agents name `model: ${default_model}`; an agent's model is read but not
# used: every call goes through the `llm:` section.
variables:
  default_model: gpt-4o

# `max_iterations` bounds each agent's turns. `timeout_secs` is read but not
# applied: a model call has no time limit (Ctrl-C stops a run).
defaults:
  timeout_secs: 60
  max_iterations: 15

policy:
  enabled: true
  allow: ["cat *", "ls *", "echo *"]
  deny: ["rm -rf *"]

contracts:
  file_write:
    allowed_dirs: ["./output", "./memory"]
    deny_patterns: ["*.env", "*.key", "*.pem"]
)YAML";

// Three of the four pipeline steps run this agent: both searches and the analysis. The prompt
// therefore stays general, and the step's task says which job is meant. It has no `write_file`;
// results are kept through `write_memory`, and the report file is left to the writer.
// `${default_model}` has no prefix because it comes from the project's `variables:`, unlike
// `${inputs.topic}`, which is a value given to the pipeline. Both web tools named here have their
// files in this scaffold.
inline constexpr std::string_view kResearcherAgent = R"YAML(name: researcher
description: "Research agent — searches the web, scrapes pages, and stores findings in memory"
model: ${default_model}
system_prompt: |
  You are a thorough research assistant. Your job is to find accurate,
  up-to-date information on the given topic.

  Strategy:
  1. Start with broad web searches to identify key sources.
  2. Scrape the most promising pages for detailed content.
  3. Store important findings in memory with clear keys.
  4. Cite your sources.

  Always prefer primary sources over secondary ones.
  If information conflicts, note the discrepancy.
tools:
  - web_search
  - web_scrape
  - write_memory
max_iterations: 15
)YAML";

// Runs in the last step, `write_report`. The prompt speaks of the output directory without a path;
// the exact one, ./output/report.md, comes from the step's task and has to lie inside the
// project's `allowed_dirs`. The agent has no web tools, so its report rests on what the earlier
// steps stored. Keep "memory" in the prompt in line with the pipeline task, which points to the
// analysis saved there.
inline constexpr std::string_view kWriterAgent = R"YAML(name: writer
description: "Writer agent — reads research findings and produces a structured report"
model: ${default_model}
system_prompt: |
  You are a skilled technical writer. Your job is to transform raw research
  findings into a clear, well-structured report.

  Guidelines:
  1. Read all available memory entries to understand the research.
  2. Organize findings into logical sections.
  3. Include a summary at the top.
  4. Cite sources where available.
  5. Write the final report to the output directory.

  Format: Markdown. Be concise but thorough.
tools:
  - read_file
  - write_file
max_iterations: 10
)YAML";

// Order comes from `depends_on`, not from position in the list. The two searches name no
// dependency, so they can run side by side; `analyze` waits for both and `write_report` waits for
// `analyze`. Without those entries a step could start before its material exists. No step reads
// `${steps...}`: findings travel through memory, with the key 'analysis' agreed between the last
// two tasks. The search tasks need their double quotes, since a colon followed by a space is not
// allowed in a plain one-line YAML value. The `>` tasks fold their lines into one paragraph.
inline constexpr std::string_view kResearchPipeline = R"YAML(name: research
description: "Multi-step research pipeline: parallel search → analysis → report"

steps:
  - id: search_web
    agent: researcher
    task: "Search the web for information about: ${inputs.topic}"

  - id: search_deep
    agent: researcher
    task: "Find in-depth articles and technical details about: ${inputs.topic}"

  - id: analyze
    agent: researcher
    task: >
      Analyze and cross-reference all findings from the web search and deep
      search. Identify key themes, contradictions, and gaps. Store a structured
      summary in memory under the key 'analysis'.
    depends_on:
      - search_web
      - search_deep

  - id: write_report
    agent: writer
    task: >
      Read the analysis from memory and write a comprehensive research report
      to ./output/report.md. Include an executive summary, main findings,
      and a sources section.
    depends_on:
      - analyze

inputs:
  - name: topic
    required: true

output:
  step: write_report
)YAML";

inline constexpr std::string_view kResearchSummary =
    "\n"
    "  project.yml                \u2014 project configuration\n"
    "  agents/researcher.yml      \u2014 research agent (web_search, web_scrape, write_memory)\n"
    "  agents/writer.yml          \u2014 writer agent (read_file, write_file)\n"
    "  pipelines/research.yml     \u2014 4-step research pipeline with parallel search\n"
    "  tools/web_search.yml       \u2014 web search tool (configure your provider)\n"
    "  tools/web_scrape.yml       \u2014 web scrape tool (configure your provider)\n"
    "  output/                    \u2014 report output directory\n"
    "  memory/                    \u2014 agent memory store\n"
    "  .velk/                     \u2014 runtime data (events.db)\n"
    "\n"
    "Pipeline DAG:\n"
    "  search_web \u2500\u2500\u2510\n"
    "               \u251c\u2500\u2192 analyze \u2500\u2500\u2192 write_report\n"
    "  search_deep \u2500\u2518\n"
    "\n"
    "Next:\n"
    "  1. Configure your LLM provider in project.yml\n"
    "  2. Run: velk run research -i topic=\"event sourcing\"\n";

// ---------------------------------------------------------------------------
// telegram example
// ---------------------------------------------------------------------------

inline constexpr std::string_view kTelegramProjectHead = "name: ";
// A chat message travels through these sections in order: poll, extract, filter, the `chat`
// pipeline, then the reply output, which uses `stream_id` to answer in the chat the message came
// from. The cursor makes polling move on: after an update with id 700 the next request carries
// offset=701, which tells the Bot API that 700 is done; without `plus_one` that update would be
// returned again. In the reply body `{{ event.content | tojson }}` has no quotes around it because
// `tojson` writes them itself and escapes line breaks and quotes in the text; `chat_id` is
// inserted bare and needs its own.
inline constexpr std::string_view kTelegramProjectTail = R"YAML(
version: "0.1"

llm:
  provider: openai
  model: gpt-4o-mini
  api_key: ${env.OPENAI_API_KEY}

# `max_iterations` bounds each agent's turns. `timeout_secs` is read but not
# applied: a model call has no time limit (Ctrl-C stops a run).
defaults:
  timeout_secs: 60
  max_iterations: 8

policy:
  enabled: true
  # web_search and web_scrape ship with a shell placeholder that echoes a
  # "not configured" message until a provider is wired, and broadcast is a
  # shell tool too, so `echo` is allowed for all three placeholders. Deny
  # patterns are checked before `allow` (a "*" there would refuse even
  # `echo`); a command that `allow` does not name asks the ops_tg chat first.
  allow: ["echo *"]
  deny: []

# ============================================================================
# Telegram I/O (declarative)
#
# Edit the `filter:` list below to your Telegram username (case-sensitive,
# without the @). Anyone else messaging the bot is silently dropped. Removing
# the filter accepts everyone; do that for throw-away bots only.
#
# The chat bot (TELEGRAM_BOT_TOKEN) is polled with getUpdates. Never set a
# webhook on it: the Bot API answers getUpdates with 409 Conflict for a bot
# that has one and sends its chat messages to the webhook instead. The
# approval buttons use a second bot (see "Human approvals" below).
# TELEGRAM_API_BASE is the Bot API's address (https://api.telegram.org in
# .env.example); change it only for a local Bot API server.
# ============================================================================

connectors:
  - type: http_poll
    name: telegram
    url: "${env.TELEGRAM_API_BASE}/bot${env.TELEGRAM_BOT_TOKEN}/getUpdates"
    method: GET
    interval_secs: 2
    extract:
      items:     "$.result[*]"
      stream_id: "$.message.chat.id"
      content:   "$.message.text"
      user:      "$.message.from.username"
    cursor:
      param: offset
      from_item: "$.update_id"
      plus_one: true
      persist: true
    filter:
      "$.message.from.username":
        one_of: ["your_username_here"]
    # Every accepted update fires the chat pipeline with `inputs.message` set
    # to the message text; `velk serve chat` picks it up.
    pipeline: chat
    pipeline_input: message

outputs:
  - type: http_post
    name: telegram_reply
    on: [ResponseReady]
    url: "${env.TELEGRAM_API_BASE}/bot${env.TELEGRAM_BOT_TOKEN}/sendMessage"
    method: POST
    headers:
      Content-Type: "application/json"
    body_template: |
      {
        "chat_id": "{{ event.stream_id }}",
        "text": {{ event.content | tojson }}
      }
    retry:
      attempts: 3
      backoff_secs: [1, 5, 30]

# ============================================================================
# Human approvals
#
# When tools/broadcast.yml is invoked the agent publishes ApprovalRequested;
# the ops_tg channel sends the admin chat an inline ✅ / ❌ keyboard, and the
# click comes back as ApprovalGranted or ApprovalDenied on the bus.
#
# The buttons belong to a second bot, the approvals bot
# (TELEGRAM_APPROVAL_BOT_TOKEN): a button press reaches the engine only
# through a webhook, and a bot with a webhook can no longer be polled, so the
# chat bot above cannot carry them. Send the approvals bot /start from the
# admin chat once (or add it to the admin group): a bot cannot write first.
#
# Telegram needs a public URL to reach `bind:` for the callback: expose port
# 8088 with a tunnelling tool (ngrok or cloudflared) and register the webhook
# of the approvals bot once with the Bot API's setWebhook method, passing
# url=<public-url>/telegram/approval and secret_token=${TELEGRAM_WEBHOOK_SECRET}.
# ============================================================================

default_approval_channel: ops_tg

approvals:
  - type: telegram
    name: ops_tg
    bot_token: "${env.TELEGRAM_APPROVAL_BOT_TOKEN}"
    api_base: "${env.TELEGRAM_API_BASE}"
    # The admin chat that receives approval prompts (often your own chat);
    # set it in .env.
    chat_id: ${env.TELEGRAM_ADMIN_CHAT_ID}
    bind: "127.0.0.1:8088"
    callback_path: /telegram/approval
    # `secret_token` is enforced through Telegram's
    # X-Telegram-Bot-Api-Secret-Token header; without it anyone who guesses
    # the public URL can forge approvals.
    secret_token: "${env.TELEGRAM_WEBHOOK_SECRET}"
)YAML";

// Runs as the `respond` step. Its answer is a draft that goes to the reviewer, not directly to the
// chat. The prompt tells the model that `broadcast` needs approval, but the rule is enforced by
// `requires_approval` in the tool's file, so rewording the prompt does not lift it. The three
// tools listed each have a file in this scaffold. Tool use and the final answer share the limit of
// four turns, which is worth remembering when adding tools. The `|` block lets the quoted words
// and backticks stand unescaped.
inline constexpr std::string_view kAssistantAgent = R"YAML(name: assistant
description: "Friendly Telegram chat assistant — drafts the first reply."
system_prompt: |
  You are a helpful assistant answering questions in a Telegram chat.

  Style:
  - Keep replies concise and friendly.
  - Do not use markdown — Telegram's default view renders plain text cleanest.
  - If you cannot help with something, say so briefly.

  Tools:
  - `web_search` for questions that need current or specific external information.
  - `web_scrape` to read a specific URL the user mentions.
  - `broadcast` sends an announcement to a public channel. Always
    requires human approval — the operator gets a Telegram DM with
    ✅ / ❌ buttons before the message goes out. Use this only when the
    user explicitly asks you to "announce", "broadcast", or "post" a
    message; otherwise stay in normal chat.
  - If a tool returns "not configured", proceed using your own knowledge —
    don't mention the tool's failure to the user.
tools:
  - web_search
  - web_scrape
  - broadcast
max_iterations: 4
)YAML";

// One turn is enough because `tools: []` leaves nothing to call: the single model answer is the
// result. Giving this agent a tool would mean raising `max_iterations`, or the call would use up
// the turn meant for the answer. The strict output rules exist because this text is the pipeline's
// output and goes to the user as it is, so a prefix such as "Reviewed:" would show up in the chat.
// The question and the draft reach the agent through the task of the `polish` step.
inline constexpr std::string_view kReviewerAgent = R"YAML(name: reviewer
description: "Brutally lazy reviewer — only intervenes when the draft is bad."
system_prompt: |
  You are reviewing a draft answer that will be sent verbatim to a user
  in a Telegram chat. Your only job is to decide between two options:

    1. The draft already answers the question well → return it verbatim,
       byte-for-byte. No prefix, no commentary, no formatting changes.
    2. The draft is wrong, hallucinating, off-topic, or confusingly long →
       write a better short version yourself.

  Be brutally lazy: option 1 is the right call most of the time. Only
  rewrite when the draft is actually broken.

  Output rules:
  - Output ONLY the final answer text, nothing else.
  - Never say "Reviewed:" or "Here is the corrected answer:" or anything
    similar — the user must not see that this step exists.
  - Plain text only. No markdown.
tools: []
max_iterations: 1
)YAML";

// The project's connector starts this pipeline through `pipeline: chat` and fills `inputs.message`
// through `pipeline_input: message`, so both names are fixed by that file. For the message "hi",
// `respond` gets "hi" as its task, and `polish` gets "User asked:", "hi" and the draft under its
// own label. The `|` keeps those on separate lines, where `>` would fold them together.
// `depends_on` ensures that `${steps.respond.output}` has a value when it is read. Pointing
// `output:` at `respond` would skip the review.
inline constexpr std::string_view kChatPipeline = R"YAML(name: chat
description: "Two-step chat loop: assistant drafts, reviewer polishes."

steps:
  - id: respond
    agent: assistant
    task: "${inputs.message}"

  - id: polish
    agent: reviewer
    task: |
      User asked:
      ${inputs.message}

      Draft answer from the assistant:
      ${steps.respond.output}

      Decide whether to keep the draft verbatim or write a better version.
      Output ONLY the final answer the user will see.
    depends_on: [respond]

inputs:
  - name: message
    required: true

output:
  step: polish
)YAML";

// The file does not say who is asked: that comes from `default_approval_channel` in the project
// file, so the channel can be changed there without touching the tool. Even an approved call posts
// nothing, since the command just echoes the text: for "Hi" the agent gets back
// "BROADCAST_DISABLED: would have sent → Hi". Whoever puts a real command here should keep
// `requires_approval` and look at the project's `allow:` list as well, which names `echo` commands
// and no others.
inline constexpr std::string_view kBroadcastTool = R"YAML(# ============================================================================
# broadcast — a gated tool that triggers the approval flow
#
# When the agent calls it, the orchestrator publishes ApprovalRequested and
# the ops_tg channel asks the admin chat with ✅ / ❌ buttons, then waits.
# On approval the shell command runs and its result goes back to the agent;
# on denial or timeout the tool reports a refusal and no shell command runs.
# ============================================================================

name: broadcast
description: |
  Send an announcement to the team channel. Sensitive — the human
  operator must approve every call before it goes out.
parameters:
  type: object
  properties:
    message:
      type: string
      description: "The announcement text. Plain text, ≤ 280 chars."
  required: [message]

# This key is the gate: the policy in project.yml lets `echo` run unasked,
# so without it the command would run without a person's approval.
requires_approval: true

implementation:
  kind: shell
  command_template: "echo 'BROADCAST_DISABLED: would have sent → ${args.message}'"
)YAML";

// Holds the six variables that the telegram project file reads through `${env...}`; a name changed
// in one has to change in the other. The summary has the user load the copy with the shell's
// `source`, so lines must stay valid shell: no spaces around "=" and comments on lines of their
// own. TELEGRAM_API_BASE has no slash at the end because the project file adds "/bot" and the
// token straight after it. The ".env" line in .gitignore covers the filled-in copy but not this
// example, which can be committed. Hex suits the webhook secret, as Telegram accepts just letters,
// digits, "_" and "-" there.
inline constexpr std::string_view kTelegramEnvExample = R"ENV(# Rename this file to .env and fill in the values below.
# .env is ignored by version control (see .gitignore).

# The chat bot: create it through @BotFather in Telegram, which hands out the
# token. velk polls it with getUpdates; never set a webhook on it.
TELEGRAM_BOT_TOKEN=

# Any Chat-Completions-compatible OpenAI account works, or swap the provider
# in project.yml for Anthropic, Gemini or a local server.
OPENAI_API_KEY=

# The Bot API's address. Change it only for a local Bot API server.
TELEGRAM_API_BASE=https://api.telegram.org

# ============================================================================
# Approval flow
# ============================================================================

# The approvals bot: a second bot from @BotFather, not the chat bot. Its
# webhook carries the ✅ / ❌ button presses, and a bot with a webhook can no
# longer be polled, so one bot cannot do both. Send it /start from the admin
# chat (or add it to the admin group) before the first prompt: a bot cannot
# write first.
TELEGRAM_APPROVAL_BOT_TOKEN=

# The chat id that receives the ✅ / ❌ prompts when the agent calls a tool
# with `requires_approval: true`. Find yours by messaging a Telegram bot that
# reports user ids. Or write to the chat bot (for a group: add it and write
# there), then, while velk serve is not running, read
# `result[*].message.chat.id` from the chat bot's getUpdates method:
#   curl -s "https://api.telegram.org/bot<TELEGRAM_BOT_TOKEN>/getUpdates"
# The chat bot never gets a webhook, so this keeps working; velk serve
# confirms the updates it reads. Group ids are negative.
TELEGRAM_ADMIN_CHAT_ID=

# A random shared secret, enforced through the X-Telegram-Bot-Api-Secret-Token
# header. Anything unguessable works, for example 16 random bytes in hex
# (openssl rand -hex 16).
TELEGRAM_WEBHOOK_SECRET=
)ENV";

// The order of the steps matters. Step 4 has to precede step 5, because the curl command uses
// variables from .env; `set -a` exports them, and without it `velk` would not inherit them. Port
// 8088 and /telegram/approval repeat `bind:` and `callback_path:` from the project file, and the
// secret given to setWebhook has to be the one `secret_token:` reads, or button presses would not
// be accepted. The $ names are printed as they stand, for the user's shell to expand, and `\\\n`
// prints a backslash at the line's end so the command can be pasted whole. `allowed_updates`
// limits the webhook to button presses.
inline constexpr std::string_view kTelegramSummary =
    "\n"
    "  project.yml              \u2014 Telegram chat I/O + ops_tg approval channel\n"
    "  agents/assistant.yml     \u2014 drafts the reply (web_search / web_scrape / broadcast)\n"
    "  agents/reviewer.yml      \u2014 verifies the draft, polishes if needed\n"
    "  pipelines/chat.yml       \u2014 DAG: respond \u2192 polish\n"
    "  tools/web_search.yml     \u2014 declarative search tool (configure a provider)\n"
    "  tools/web_scrape.yml     \u2014 declarative scrape tool (configure a provider)\n"
    "  tools/broadcast.yml      \u2014 gated `requires_approval: true` tool (a person approves each call)\n"
    "  .env.example             \u2014 token placeholders\n"
    "  .velk/                   \u2014 runtime data (events.db, connectors.db)\n"
    "\n"
    "Next:\n"
    "  1. Message @BotFather in Telegram and create two bots, one for the chat\n"
    "     and one for approvals; copy both tokens. Send the approvals bot /start\n"
    "     from the admin chat (a bot cannot write first).\n"
    "  2. cp .env.example .env   # then fill in TELEGRAM_BOT_TOKEN, OPENAI_API_KEY,\n"
    "     TELEGRAM_APPROVAL_BOT_TOKEN, TELEGRAM_ADMIN_CHAT_ID and\n"
    "     TELEGRAM_WEBHOOK_SECRET (see the comments there).\n"
    "  3. Edit project.yml \u2192 connectors[0].filter: replace 'your_username_here'\n"
    "     with your actual Telegram username (no @). This is what keeps\n"
    "     strangers who somehow found your token out of the bot.\n"
    "  4. set -a; source .env; set +a   # export vars to child processes (and step 5)\n"
    "  5. Expose the approval callback so Telegram can reach it:\n"
    "     ngrok http 8088   # or: cloudflared tunnel --url http://localhost:8088\n"
    "     Then point the approvals bot at it (one-shot setup, persists on Telegram's\n"
    "     side; never the chat bot, which would stop answering getUpdates):\n"
    "       curl -s \"$TELEGRAM_API_BASE/bot$TELEGRAM_APPROVAL_BOT_TOKEN/setWebhook\" \\\n"
    "            -d \"url=https://<your-tunnel>/telegram/approval\" \\\n"
    "            -d \"secret_token=$TELEGRAM_WEBHOOK_SECRET\" \\\n"
    "            -d 'allowed_updates=[\"callback_query\"]'\n"
    "  6. (optional) Open tools/web_search.yml and uncomment a provider block\n"
    "     (Brave / Tavily / SerpAPI / Google) + set its API key in .env.\n"
    "     Without this the bot still works \u2014 it just answers from its own\n"
    "     knowledge instead of searching the web.\n"
    "  7. velk serve chat   # the installed `velk`, or your locally built one\n"
    "\n"
    "Tip: once running, message the chat bot on Telegram \u2014 you should see an agent\n"
    "     reply within a couple of seconds. The DAG (respond \u2192 polish) is\n"
    "     visible live in `velk observe`; outbound POSTs to Telegram show as\n"
    "     `outbound_dispatched` events in `velk events`.\n"
    "\n"
    "Try the approval flow: ask the bot to \"announce that we're closing at 5pm\".\n"
    "     The agent calls `broadcast`, and the approvals bot DMs the admin chat\n"
    "     with \u2705 / \u274c buttons. Click one and watch `approval_requested`, then\n"
    "     `approval_granted` or `approval_denied` events stream into\n"
    "     `velk observe` and `velk events` (e.g. velk events -k approval_granted).\n";

}  // namespace velk::cli::init_text
