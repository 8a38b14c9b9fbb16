// Reading configuration records from YAML: the values they give and the
// exact errors they refuse with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "config/agent.hpp"
#include "config/pipeline.hpp"
#include "config/project.hpp"
#include "config/record.hpp"
#include "config/tool.hpp"

namespace velk::config {
namespace {

// Feeds YAML text to the four configuration readers and checks either the values that come out or
// the exact refusal. The table test goes through read_message, which turns success and failure
// alike into a string, so both compare the same way. The value tests mostly go through ok, which
// unwraps a result so that its fields can be inspected. The remaining tests look at what surrounds
// a read: where an error is placed, how raw entries kept by a project are decoded through a second
// record definition, and how a file reader wraps the same error.
enum class Kind { Project, Agent, Tool, Pipeline };

// The reader's message (no position), or "" when the text reads.
std::string read_message(Kind kind, std::string_view text) {
  // Generic because each reader returns a different result type. It takes message() and not
  // display(), so the table rows do not depend on line and column numbers.
  auto msg = [](const auto& r) { return r ? std::string() : r.error().message(); };
  switch (kind) {
    case Kind::Project: return msg(ProjectConfig::from_yaml(text));
    case Kind::Agent: return msg(AgentConfig::from_yaml(text));
    case Kind::Tool: return msg(ToolConfig::from_yaml(text));
    case Kind::Pipeline: return msg(PipelineConfig::from_yaml(text));
  }
  return {};
}

// Unwraps a result by copying the value out, so it outlives the temporary it came from. A refusal
// is recorded as a non-fatal failure showing the error with its position, and a default-built R is
// returned in place of the missing value. R must therefore be both copyable and
// default-constructible.
template <class R>
R ok(const std::expected<R, core::ReadError>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : R{};
}

// The pointers are borrowed, which suits string literals and kTool because they live for the whole
// program. Rows whose text is put together at run time go in tool_cases, which owns its strings.
struct Case {
  Kind kind;
  const char* text;
  const char* message;  // "" when it reads
};

// Every required tool field except `implementation`. It ends in a newline so that an
// `implementation:` line can be appended directly; read on its own it is refused for that one
// missing field.
constexpr const char* kTool = "name: t\ndescription: d\nparameters: {}\n";

TEST(ConfigRecords, TableOfInputsAndTheirErrors) {
  using K = Kind;
  // The flow map is left open on purpose: each row appends its extra keys and the closing brace,
  // so `}` alone gives the valid base case.
  const std::string tool_http = std::string(kTool) + "implementation: {kind: http, method: GET, url: 'http://x'";
  const std::string tool_shell = std::string(kTool) + "implementation: {kind: shell, command_template: ls";
  // `kind` picks the variant wherever it stands in the map, and a key that belongs only to the
  // other variant, such as `url` on a shell tool, is ignored. Text is strict in here: `url: 8080`
  // and a header value of 5 are refused, although a project's name or variables accept bare
  // numbers. When both `method` and `url` are absent, `method` is the one reported. A negative
  // timeout is an "invalid value" here but an "invalid type" under a project's `defaults`, so the
  // two wordings are not interchangeable.
  const std::vector<std::pair<std::string, std::string>> tool_cases = {
      {tool_http + "}", ""},
      {tool_http + ", method: POST}", "duplicate field `method`"},
      {tool_shell + "}", ""},
      {tool_shell + ", url: x}", ""},
      {tool_shell + ", timeout_secs: ~}", ""},
      {tool_shell + ", timeout_secs: '45'}", "invalid type: string \"45\", expected u64"},
      {tool_shell + ", timeout_secs: -1}", "invalid value: integer `-1`, expected u64"},
      {tool_shell + ", kind: http}", "duplicate field `kind`"},
      {std::string(kTool) + "implementation: {command_template: ls, kind: shell}", ""},
      {std::string(kTool) + "implementation: {kind: Shell, command_template: ls}",
       "unknown variant `Shell`, expected `http` or `shell`"},
      {std::string(kTool) + "implementation: {command_template: ls}", "missing field `kind`"},
      {std::string(kTool) + "implementation:", "invalid type: unit value, expected internally tagged enum ImplementationConfig"},
      {std::string(kTool) + "implementation: [1]", "invalid type: sequence, expected internally tagged enum ImplementationConfig"},
      {std::string(kTool) + "implementation: {kind: http, method: get, url: x}",
       "unknown variant `get`, expected one of `GET`, `POST`, `PUT`, `PATCH`, `DELETE`"},
      {std::string(kTool) + "implementation: {kind: http, method: \"GET\", url: x}", ""},
      {std::string(kTool) + "implementation: {kind: http, url: x}", "missing field `method`"},
      {std::string(kTool) + "implementation: {kind: http}", "missing field `method`"},
      {std::string(kTool) + "implementation: {kind: http, method: PUT}", "missing field `url`"},
      {std::string(kTool) + "implementation: {kind: http, method: PUT, url: 8080}",
       "invalid type: integer `8080`, expected a string"},
      {tool_http + ", headers: {Accept: application/json}}", ""},
      {tool_http + ", headers: {X-Count: 5}}", "invalid type: integer `5`, expected a string"},
      {tool_http + ", headers: {X-Count: '5'}}", ""},
      {tool_http + ", headers: }", "invalid type: unit value, expected a map"},
      {tool_http + ", body_template: ~}", ""},
      {std::string(kTool) + "implementation: {kind: shell, command_template: true}",
       "invalid type: boolean `true`, expected a string"},
  };

  // An empty or comment-only text reads as a record with no fields, hence "missing field". Unknown
  // keys are skipped, so `Name` does not count as `name`. The numeric rows sit on the limits:
  // 4294967295 fits u32 and 4294967296 does not, while 18446744073709551616 is one past u64 and
  // arrives as a float. A leading zero makes `010` a string. For steps, `agent` or `task` marks
  // one form and `tool` or `args` the other; a mix is refused before any missing half is reported.
  // Two steps sharing an id still read.
  const Case cases[] = {
      // project.yml
      {K::Project, "", "missing field `name`"},
      {K::Project, "# comment only\n", "missing field `name`"},
      {K::Project, "{}", "missing field `name`"},
      {K::Project, "[a]", "invalid type: sequence, expected struct ProjectConfig"},
      {K::Project, "hello", "invalid type: string \"hello\", expected struct ProjectConfig"},
      {K::Project, "Name: x", "missing field `name`"},
      {K::Project, "name: a\nname: b", "duplicate field `name`"},
      {K::Project, "name: a\nllm: null\nllm: ~", "duplicate field `llm`"},
      {K::Project, "name: a\nstore: x\nstore: y", "duplicate field `store`"},
      {K::Project, "name: a\nextras: {deep: [1, 2], x: {y: z}}", ""},
      {K::Project, "name: a\n? [complex]\n: 1", "invalid type: sequence, expected field identifier"},
      {K::Project, "name: a\ndefaults: null", "invalid type: unit value, expected struct DefaultsConfig"},
      {K::Project, "name: a\npolicy: ~", "invalid type: unit value, expected struct PolicyConfig"},
      {K::Project, "name: a\ndefaults: 5", "invalid type: integer `5`, expected struct DefaultsConfig"},
      {K::Project, "name: a\ndefaults: {max_iterations: -1}", "invalid type: integer `-1`, expected usize"},
      {K::Project, "name: a\ndefaults: {timeout_secs: -1}", "invalid type: integer `-1`, expected u64"},
      {K::Project, "name: a\ndefaults: {timeout_secs: 1.5}", "invalid type: floating point `1.5`, expected u64"},
      {K::Project, "name: a\ndefaults: {timeout_secs: 010}", "invalid type: string \"010\", expected u64"},
      {K::Project, "name: a\ndefaults: {timeout_secs: '30'}", "invalid type: string \"30\", expected u64"},
      {K::Project, "name: a\ndefaults: {timeout_secs: ~}", "invalid type: unit value, expected u64"},
      {K::Project, "name: a\ndefaults: {timeout_secs: [1]}", "invalid type: sequence, expected u64"},
      {K::Project, "name: a\ndefaults: {timeout_secs: 18446744073709551616}",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {K::Project, "name: a\nruntime: {shell: ~}", "invalid type: unit value, expected struct ShellConfig"},
      {K::Project, "name: a\nruntime: {shell: {idle_timeout_seconds: \"600\"}}",
       "invalid type: string \"600\", expected u64"},
      {K::Project, "name: a\nruntime: {shell: {interactive: yes}}", "invalid type: string \"yes\", expected a boolean"},
      {K::Project, "name: a\nruntime: {shell: {interactive: 'true'}}",
       "invalid type: string \"true\", expected a boolean"},
      {K::Project, "name: a\ncontracts: {rate_limit: {shell_commands_per_minute: 4294967296}}",
       "invalid value: integer `4294967296`, expected u32"},
      {K::Project, "name: a\ncontracts: {rate_limit: {shell_commands_per_minute: 4294967295}}", ""},
      {K::Project, "name: a\nllm: {}", "missing field `provider`"},
      {K::Project, "name: a\nllm: {provider: openai}", "missing field `model`"},
      {K::Project, "name: a\nllm: {provider: openai, model: m, temperature: 0.2}", ""},
      {K::Project, "name: a\nllm: !!null x", "invalid value: string \"x\", expected null"},
      {K::Project, "name: a\nservices: {langfuse: {public_key: p}}", "missing field `secret_key`"},
      {K::Project, "name: a\nservices: {langfuse: {}}", "missing field `public_key`"},
      {K::Project, "name: a\nconnectors: ~", "invalid type: unit value, expected a sequence"},
      {K::Project, "name: a\nconnectors: {type: cron}", "invalid type: map, expected a sequence"},
      {K::Project, "name: a\nconnectors: [{type: cron, type: x}]", "duplicate entry with key \"type\""},
      {K::Project, "name: a\nmcp_servers: ~", "invalid type: unit value, expected a sequence"},
      {K::Project, "name: a\nmcp_servers: [x]", "invalid type: string \"x\", expected struct McpServerConfig"},
      {K::Project, "name: a\nmcp_servers: [{}]", "missing field `name`"},
      {K::Project, "name: a\nmcp_servers: [{name: s}]", "missing field `command`"},
      {K::Project, "name: a\nmcp_servers: [{name: s, name: t, command: []}]", "duplicate field `name`"},
      {K::Project, "name: a\nmcp_servers: [{name: s, command: x}]", "invalid type: string \"x\", expected a sequence"},
      {K::Project, "name: a\nmcp_servers: [{name: s, command: [[x]]}]", "invalid type: sequence, expected a string"},
      {K::Project, "name: a\nmcp_servers: [{name: s, command: [], init_timeout_secs: '5'}]",
       "invalid type: string \"5\", expected u64"},
      {K::Project, "name: a\nmcp_servers: [{name: s, command: [], requires_approval: 'true'}]",
       "invalid type: string \"true\", expected a boolean"},
      {K::Project, "name: a\nmcp_servers: [{name: s, command: [], restart: {max_restarts: 4294967296}}]",
       "invalid value: integer `4294967296`, expected u32"},
      {K::Project, "name: a\nvariables: {k: [1]}", "invalid type: sequence, expected a string"},
      {K::Project, "name: a\nvariables: ~", "invalid type: unit value, expected a map"},
      {K::Project, "name: [a]", "invalid type: sequence, expected a string"},
      {K::Project, "name: a\nb: [1, 2\n", "did not find expected ',' or ']' while parsing a flow sequence"},
      {K::Project, "name: a\n---\nname: b\n",
       "deserializing from YAML containing more than one document is not supported"},
      // agents/*.yml
      {K::Agent, "# nothing\n", "missing field `name`"},
      {K::Agent, "- name: a", "invalid type: sequence, expected struct AgentConfig"},
      {K::Agent, "name: a\ntools: web_search", "invalid type: string \"web_search\", expected a sequence"},
      {K::Agent, "name: a\ntools: ~", "invalid type: unit value, expected a sequence"},
      {K::Agent, "name: a\nmax_iterations: \"5\"", "invalid type: string \"5\", expected usize"},
      {K::Agent, "name: a\nmax_iterations: 010", "invalid type: string \"010\", expected usize"},
      {K::Agent, "name: a\nmax_iterations: -1", "invalid type: integer `-1`, expected usize"},
      {K::Agent, "name: a\ntimeout_secs: 0.5", "invalid type: floating point `0.5`, expected u64"},
      {K::Agent, "name: a\ntemperature: {deep: 1}", ""},
      {K::Agent, "name: a\ntools: []\ntools: []", "duplicate field `tools`"},
      {K::Agent, "name: a\npolicy: {enabled: 1}", "invalid type: integer `1`, expected a boolean"},
      // tools/*.yml
      {K::Tool, "name: t\nparameters: {}\nimplementation: {kind: shell, command_template: ls}",
       "missing field `description`"},
      {K::Tool, "name: t\ndescription: d\nimplementation: {kind: shell, command_template: ls}",
       "missing field `parameters`"},
      {K::Tool, kTool, "missing field `implementation`"},
      {K::Tool, "[]", "invalid type: sequence, expected struct ToolConfig"},
      {K::Tool, "name: t\ndescription: d\nparameters: {[a]: 1}\nimplementation: {kind: shell, command_template: ls}",
       "invalid type: sequence, expected a string"},
      {K::Tool, "name: t\ndescription: d\nparameters: ~\nrequires_approval: yes\n"
                "implementation: {kind: shell, command_template: ls}",
       "invalid type: string \"yes\", expected a boolean"},
      // pipelines/*.yml
      {K::Pipeline, "name: p", "missing field `steps`"},
      {K::Pipeline, "description: d", "missing field `name`"},
      {K::Pipeline, "name: p\nsteps:", ""},
      {K::Pipeline, "name: p\nsteps: ~", "invalid type: unit value, expected a sequence"},
      {K::Pipeline, "name: p\nsteps:\n  - research", "invalid type: string \"research\", expected struct PipelineStepRaw"},
      {K::Pipeline, "name: p\nsteps: [{}]", "missing field `id`"},
      {K::Pipeline, "name: p\nsteps: [{agent: a, tool: t}]", "missing field `id`"},
      {K::Pipeline, "name: p\nsteps: [{id: s}]",
       "step `s`: must specify either `agent:` + `task:` or `tool:` (ADR-0024)"},
      {K::Pipeline, "name: p\nsteps: [{id: s, agent: a}]", "step `s`: `task:` is required for agent steps"},
      {K::Pipeline, "name: p\nsteps: [{id: s, task: t}]", "step `s`: `agent:` is required"},
      {K::Pipeline, "name: p\nsteps: [{id: s, args: {a: 1}}]", "step `s`: `tool:` is required for tool steps"},
      {K::Pipeline, "name: p\nsteps: [{id: s, agent: a, args: {}}]",
       "step `s`: cannot specify both `agent:` and `tool:` (ADR-0024)"},
      {K::Pipeline, "name: p\nsteps: [{id: s, task: t, args: {}}]",
       "step `s`: cannot specify both `agent:` and `tool:` (ADR-0024)"},
      {K::Pipeline, "name: p\nsteps: [{id: s, agent: a, task: t, tool: x}]",
       "step `s`: cannot specify both `agent:` and `tool:` (ADR-0024)"},
      {K::Pipeline, "name: p\nsteps: [{id: s, agent: a, task: t}, {id: s, agent: a, task: t}]", ""},
      {K::Pipeline, "name: p\nsteps: [{id: s, tool: x, args: {q: 1, q: 2}}]", "duplicate entry with key \"q\""},
      {K::Pipeline, "name: p\nsteps: [{id: s, tool: x, depends_on: a}]",
       "invalid type: string \"a\", expected a sequence"},
      {K::Pipeline, "name: p\nsteps: []\ninputs: [{name: x, required: yes}]",
       "invalid type: string \"yes\", expected a boolean"},
      {K::Pipeline, "name: p\nsteps: []\noutput: {}", "missing field `step`"},
      {K::Pipeline, "name: p\nsteps: []\ninput: {type: string}", ""},
  };
  for (const auto& c : cases) {
    // The left side is a std::string, so the characters are compared and not the pointers.
    // Streaming the YAML text identifies the row that failed, since all rows share this one line.
    EXPECT_EQ(read_message(c.kind, c.text), c.message) << c.text;
  }
  for (const auto& [text, message] : tool_cases) {
    EXPECT_EQ(read_message(Kind::Tool, text), message) << text;
  }
}

TEST(ConfigRecords, MinimalProjectTakesEveryDefault) {
  // `name` is the only key a project must have; everything checked below comes from its absence in
  // the text.
  auto p = ok(ProjectConfig::from_yaml("name: demo\n"));
  EXPECT_EQ(p.name, "demo");
  // Optional fields stay unset and are not filled with a default record. An absent `runtime`, for
  // example, yields no shell settings at all, unlike `defaults` and `policy` below, which are
  // always there to read.
  EXPECT_FALSE(p.schema_version || p.version || p.llm || p.runtime || p.services || p.default_approval_channel ||
               p.store);
  EXPECT_TRUE(p.variables.empty() && p.mcp_servers.empty() && p.connectors.empty() && p.outputs.empty() &&
              p.approvals.empty());
  EXPECT_EQ(p.defaults.timeout_secs, 30u);
  EXPECT_EQ(p.defaults.max_iterations, 10u);
  EXPECT_FALSE(p.policy.enabled);
  EXPECT_TRUE(p.policy.allow.empty() && p.policy.deny.empty() && p.policy.require_approval.empty());
  EXPECT_TRUE(p.contracts.file_write.allowed_dirs.empty() && p.contracts.file_write.deny_patterns.empty());
  EXPECT_EQ(p.contracts.rate_limit.shell_commands_per_minute, 0u);
}

// Text fields keep the spelling of a plain scalar instead of its YAML meaning: 1.10 does not
// shrink to 1.1, 007 keeps its zeros and `~` is a one-character string.
TEST(ConfigRecords, ScalarsReadAsTheirWrittenText) {
  auto p = ok(ProjectConfig::from_yaml(
      "name: 123\nversion: 1.10\nvariables: {a: 1, a: 2, port: 8080, t: true, n: ~, e: }\n"));
  EXPECT_EQ(p.name, "123");
  EXPECT_EQ(p.version, "1.10");
  // In a map of strings a repeated key is allowed and the later one wins, so `a` ends as "2"; a
  // repeated record field would be refused. A key with no value gives an empty string, while `~`
  // gives "~".
  EXPECT_EQ(p.variables, (std::map<std::string, std::string>{
                             {"a", "2"}, {"port", "8080"}, {"t", "true"}, {"n", "~"}, {"e", ""}}));
  // Three near-empty forms that must not be confused: a quoted empty string is a present value, a
  // quoted "null" is ordinary text, and an optional key with nothing after it is unset.
  auto a = ok(AgentConfig::from_yaml("name: 007\ndescription: ''\nmodel: \"null\"\nsystem_prompt:\n"));
  EXPECT_EQ(a.name, "007");
  EXPECT_EQ(a.description, "");
  EXPECT_EQ(a.model, "null");
  EXPECT_FALSE(a.system_prompt);
  // A required text field counts as given once its key is written, so no value at all reads as ""
  // here, where the optional `system_prompt` above becomes unset.
  EXPECT_EQ(ok(AgentConfig::from_yaml("name:\n")).name, "");
  EXPECT_EQ(ok(AgentConfig::from_yaml("name: ~\n")).name, "~");
}

TEST(ConfigRecords, OptionalValuesAndEmptyValues) {
  // Each spelling of null leaves an optional record unset. The explicit tag needs content that
  // really is null: the table refuses `!!null x`.
  for (const char* llm : {"llm:", "llm: ~", "llm: null", "llm: Null", "llm: NULL", "llm: !!null", "llm: !!null ~"}) {
    EXPECT_FALSE(ok(ProjectConfig::from_yaml(std::string("name: a\n") + llm)).llm) << llm;
  }
  // Keys with nothing after them take the default, for records and lists alike. That is not the
  // same as writing null: the table refuses `defaults: null` and `connectors: ~`.
  auto p = ok(ProjectConfig::from_yaml(
      "name: a\ndefaults:\npolicy: {}\nruntime: {shell: {interactive: True}}\nservices: {langfuse: ~}\n"
      "mcp_servers:\nconnectors:\noutputs:\napprovals:\n"));
  EXPECT_EQ(p.defaults.timeout_secs, 30u);
  ASSERT_TRUE(p.runtime);
  // `True` counts as a boolean, whereas the table refuses `yes` and the quoted 'true' as strings.
  EXPECT_TRUE(p.runtime->shell.interactive);
  // Setting one key of a record leaves its siblings at their defaults, so only `interactive`
  // differs from an untouched shell section.
  EXPECT_EQ(p.runtime->shell.shell_path, "/bin/bash");
  EXPECT_EQ(p.runtime->shell.idle_timeout_seconds, 600u);
  EXPECT_EQ(p.runtime->shell.max_sessions, 32u);
  // `context` was never written, yet its limits are filled in because the enclosing `runtime`
  // exists.
  EXPECT_EQ(p.runtime->context.soft_cap_chars, 400000u);
  EXPECT_EQ(p.runtime->context.hard_cap_chars, 600000u);
  // `services` is present because it holds a key, even though that key's null leaves `langfuse`
  // unset.
  ASSERT_TRUE(p.services);
  EXPECT_FALSE(p.services->langfuse);
  // An optional record with no value is unset, where the non-optional `defaults:` above turned
  // into a default record.
  EXPECT_FALSE(ok(ProjectConfig::from_yaml("name: a\nruntime:\n")).runtime);
  // Only the two keys are required; the address, batch size and flush interval fall back to
  // defaults.
  auto lf = ok(ProjectConfig::from_yaml("name: a\nservices: {langfuse: {public_key: p, secret_key: s}}\n"));
  EXPECT_EQ(lf.services->langfuse->base_url, kLangfuseDefaultBaseUrl);
  EXPECT_EQ(lf.services->langfuse->batch_size, 10u);
  EXPECT_EQ(lf.services->langfuse->flush_interval_secs, 5u);
}

TEST(ConfigRecords, IntegerForms) {
  // Hexadecimal and an explicit plus sign are both integers: 0x10 is 1 * 16 + 0 = 16, and +5 is 5.
  auto a = ok(AgentConfig::from_yaml("name: a\nmax_iterations: 0x10\ntimeout_secs: +5\n"));
  EXPECT_EQ(a.max_iterations, 16u);
  EXPECT_EQ(a.timeout_secs, 5u);
  // Null is accepted since an agent's limit is optional and unset is a meaningful state. The
  // project-wide limits under `defaults` are plain numbers, and the table shows null refused
  // there.
  EXPECT_FALSE(ok(AgentConfig::from_yaml("name: a\nmax_iterations: ~\n")).max_iterations);
  // The other bases: 0x1E is 1 * 16 + 14 = 30, 0o17 is 1 * 8 + 7 = 15 and 0b11 is 2 + 1 = 3. Octal
  // needs the 0o prefix, because a bare leading zero makes a string.
  auto p = ok(ProjectConfig::from_yaml(
      "name: a\nmcp_servers:\n  - name: fs\n    command: [npx, server]\n    init_timeout_secs: 0x1E\n"
      "    call_timeout_secs: 0o17\n    restart: {max_restarts: 0b11, backoff_secs: [1, 5, 30]}\n"));
  const auto& s = p.mcp_servers.at(0);
  EXPECT_EQ(s.init_timeout_secs, 30u);
  EXPECT_EQ(s.call_timeout_secs, 15u);
  EXPECT_EQ(s.restart->max_restarts, 3u);
  EXPECT_EQ(s.restart->backoff_secs, (std::vector<std::uint64_t>{1, 5, 30}));
}

// For the optional lists, unset and empty are separate states that code using the record can tell
// apart, so a reader must not fold one into the other.
TEST(ConfigRecords, McpServerOptionalListsStayDistinct) {
  auto p = ok(ProjectConfig::from_yaml(
      "name: a\nmcp_servers:\n  - {name: fs, command: [npx, server], env: {A: 1, B: true}}\n"
      "  - name: b\n    command:\n    allow:\n    deny: []\n    restart: {}\n"));
  const auto& fs = p.mcp_servers.at(0);
  // Environment values take the scalar's written text, so 1 and true become "1" and "true" without
  // quotes in the YAML.
  EXPECT_EQ(fs.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "true"}}));
  EXPECT_FALSE(fs.allow || fs.deny || fs.requires_approval || fs.init_timeout_secs || fs.call_timeout_secs ||
               fs.restart);
  const auto& b = p.mcp_servers.at(1);
  // The key must be there, but it may have no value and then reads as an empty list. Leaving
  // `command` out altogether is the "missing field" row in the table.
  EXPECT_TRUE(b.command.empty());
  // `allow:` with no value is unset, while `deny: []` is a list that was given and happens to be
  // empty.
  EXPECT_FALSE(b.allow);
  ASSERT_TRUE(b.deny);
  EXPECT_TRUE(b.deny->empty());
  // An empty map still creates the restart record; only the fields inside it remain unset.
  ASSERT_TRUE(b.restart);
  EXPECT_FALSE(b.restart->max_restarts || b.restart->backoff_secs);

  // The clone must be deep: changing a map inside the copy may not show through in the project's
  // own list.
  auto copy = McpServerConfig::clone_list(p.mcp_servers);
  copy[0].env["A"] = "changed";
  EXPECT_EQ(p.mcp_servers[0].env.at("A"), "1");
}

TEST(ConfigRecords, RawEntriesAndAliases) {
  // `base` is not a project field and is skipped as a key, but the anchor inside it still has to
  // be registered, or `*llm` would have nothing to refer to.
  auto p = ok(ProjectConfig::from_yaml(
      "base: &llm {provider: openai, model: m}\nname: a\nllm: *llm\n"
      "connectors:\n  - !custom {type: cron}\n  - {type: stdin, n: 010}\noutputs: [3]\n"));
  ASSERT_TRUE(p.llm);
  EXPECT_EQ(p.llm->provider, "openai");
  ASSERT_EQ(p.connectors.size(), 2u);
  // Raw entries keep their custom tag as a wrapper around the map, so whoever decodes them later
  // can still see it.
  EXPECT_EQ(p.connectors[0].kind(), YamlValue::Kind::Tagged);
  EXPECT_EQ(p.connectors[0].tag(), "!custom");
  // The number rules hold in raw values too: `010` is a string, while the plain 3 in `outputs` is
  // an integer.
  EXPECT_EQ(p.connectors[1].get("n")->kind(), YamlValue::Kind::String);
  EXPECT_EQ(p.outputs[0].as_u64(), 3u);
  auto copy = p.clone();
  EXPECT_TRUE(copy.connectors[0] == p.connectors[0]);
}

// Raw entries are decoded later by other areas with the same record rules.
struct CronEntry {
  std::string type;
  std::string schedule;
  std::uint64_t jitter = 0;
};

const detail::RecordDef<CronEntry>& cron_def() {
  using R = CronEntry;
  // Built on the first call and kept for the life of the program, which is what makes it valid to
  // hand out a reference. `jitter` is not marked required, so an entry without it keeps the
  // member's initial 0.
  static const detail::RecordDef<R> def{"CronConfig", {}, {
      detail::text<R>("type", &R::type, {.required = true}),
      detail::text<R>("schedule", &R::schedule, {.required = true}),
      detail::uint<R>("jitter", &R::jitter, detail::IntKind::U64),
  }};
  return def;
}

TEST(ConfigRecords, RawEntriesDecodeWithTheSameRules) {
  auto p = ok(ProjectConfig::from_yaml(
      "name: a\nconnectors:\n  - {type: cron, schedule: '* * * * *'}\n  - {type: cron, jitter: -1}\n"));
  auto good = detail::read_record(p.connectors[0], cron_def(), detail::ReadCtx{});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->schedule, "* * * * *");
  // This entry has two problems, a missing `schedule` and a negative `jitter`. The bad value is
  // the one reported, so fields are read before absent ones are looked for.
  auto bad = detail::read_record(p.connectors[1], cron_def(), detail::ReadCtx{});
  ASSERT_FALSE(bad);
  // The position survives although the entry is decoded long after parsing. Lines count from 1 and
  // columns from 0: the entry is on the fourth line, and `-1` follows 25 characters.
  EXPECT_EQ(bad.error().display(), "invalid type: integer `-1`, expected u64 at line 4 column 25");
}

TEST(ConfigRecords, ToolParametersBecomeJson) {
  // The parameters mix the cases where YAML and JSON differ: a non-string key, a repeated key,
  // number spellings and an infinity. `kind` comes after `url` in the implementation, so the
  // variant cannot be chosen from the first key.
  auto t = ok(ToolConfig::from_yaml(
      "name: search\ndescription: Search\nrequires_approval: FALSE\n"
      "parameters:\n  type: object\n  required: [query]\n  properties:\n    query: {type: string}\n"
      "    n: {default: 010, max: 0x10, f: 1.5, i: .inf, z: ~, q: '5'}\n  1: one\n  dup: 1\n  dup: 2\n"
      "implementation:\n  url: 'https://example.com/?q=${args.query}'\n  kind: http\n  method: POST\n"
      "  headers: {Accept: application/json}\n"));
  EXPECT_EQ(t.requires_approval, false);
  // The integer key 1 becomes "1", and the later `dup` wins, although a repeated key in a step's
  // `args` is refused. 0x10 becomes 16, `010` and '5' remain strings, and infinity, which JSON
  // cannot express, appears as null. Keys come out sorted, not in the order written.
  EXPECT_EQ(t.parameters.dump(),
            R"({"1":"one","dup":2,"properties":{"n":{"default":"010","f":1.5,"i":null,"max":16,"q":"5","z":null},)"
            R"("query":{"type":"string"}},"required":["query"],"type":"object"})");
  const auto* http = t.implementation.http();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->method, HttpMethod::Post);
  // Reading leaves `${args.query}` exactly as written; nothing is substituted at this stage.
  EXPECT_EQ(http->url, "https://example.com/?q=${args.query}");
  EXPECT_EQ(http->headers.at("Accept"), "application/json");
  EXPECT_FALSE(http->body_template);
  // `parameters:` without a value satisfies the required field and becomes JSON null, whereas the
  // table shows the missing key refused.
  EXPECT_TRUE(ok(ToolConfig::from_yaml(std::string("name: t\ndescription: d\n") +
                                       "parameters:\nimplementation: {kind: shell, command_template: ls}\n"))
                  .parameters.is_null());
}

TEST(ConfigRecords, PipelineStepsConvert) {
  // Steps mix block and flow style and cover both forms; `c` and `d` hold the edge cases, a null
  // `args` and an empty agent name.
  auto p = ok(PipelineConfig::from_yaml(
      "name: p\ninputs:\n  - name: topic\n  - {name: n, type: 42, required: true}\n"
      "steps:\n  - {id: a, agent: writer, task: 'Write ${inputs.topic}'}\n"
      "  - id: b\n    tool: fetch\n    depends_on:\n      - a\n    args: {url: '${steps.a.output}', n: [1, !x 2]}\n"
      "  - {id: c, tool: fetch, args: ~, depends_on: [a, b]}\n  - {id: d, agent: '', task: t}\n"
      "output:\n"));
  ASSERT_EQ(p.inputs.size(), 2u);
  // An input without a `type` is a string, and a given type is kept as text, so 42 reads as "42".
  EXPECT_EQ(p.inputs[0].type, "string");
  EXPECT_FALSE(p.inputs[0].required);
  EXPECT_EQ(p.inputs[1].type, "42");
  EXPECT_TRUE(p.inputs[1].required);
  ASSERT_EQ(p.steps.size(), 4u);
  ASSERT_TRUE(p.steps[0].agent());
  EXPECT_EQ(p.steps[0].agent()->task, "Write ${inputs.topic}");
  ASSERT_TRUE(p.steps[1].tool());
  EXPECT_EQ(p.steps[1].depends_on, std::vector<std::string>{"a"});
  EXPECT_EQ(p.steps[1].tool()->args.get("url")->scalar_text(), "${steps.a.output}");
  // Arguments stay YAML values and are not flattened to text, so a tag on a nested list item is
  // still there.
  EXPECT_EQ(p.steps[1].tool()->args.get("n")->items()[1].tag(), "!x");
  // A null `args` is kept as a null value, and the step is still a tool step.
  EXPECT_TRUE(p.steps[2].tool()->args.is_null());
  // Presence of the key decides the form, not its content: an empty agent name still makes an
  // agent step.
  EXPECT_EQ(p.steps[3].agent()->agent, "");
  // No value leaves the output unset, while `output: {}` is a record lacking its `step` and is
  // refused in the table.
  EXPECT_FALSE(p.output);
}

TEST(ConfigRecords, ErrorsArePlacedAtTheOffendingNode) {
  auto r = ProjectConfig::from_yaml("name: a\ndefaults:\n  timeout_secs: -1\n");
  ASSERT_FALSE(r);
  // The error points at the value, not its key: two spaces, `timeout_secs:` and one more space put
  // `-1` at column 16, counted from 0.
  EXPECT_EQ(r.error().display(), "invalid type: integer `-1`, expected u64 at line 3 column 16");
  r = ProjectConfig::from_yaml("name: a\npolicy: {}\npolicy: {}\n");
  EXPECT_EQ(r.error().display(), "duplicate field `policy` at line 3 column 0");
  // An empty document has nowhere to point.
  EXPECT_FALSE(ProjectConfig::from_yaml("").error().placed());
}

TEST(ConfigRecords, ContractValueForms) {
  FileWriteContract fw{{"/tmp/", "./memory/"}, {"*.env"}};
  EXPECT_EQ(to_value(fw).dump(), R"({"allowed_dirs":["/tmp/","./memory/"],"deny_patterns":["*.env"]})");
  // The initializer is positional, so swapping the struct's members would swap the numbers. The
  // zero limit is written out and not dropped.
  EXPECT_EQ(to_value(RateLimitConfig{7, 0}).dump(),
            R"({"shell_commands_per_minute":7,"web_requests_per_minute":0})");
}

TEST(ConfigRecords, FileReadersGiveYamlConfigErrors) {
  // The text is passed in alongside the name, which only labels the error; `agents/x.yml` need not
  // exist.
  auto r = AgentConfig::from_yaml_file("agents/x.yml", "tools: 1\n");
  ASSERT_FALSE(r);
  // The outer message names just the file. The reader's own message, the source and the span have
  // to be taken from the Yaml alternative.
  EXPECT_EQ(r.error().message(), "invalid YAML in agents/x.yml");
  const auto* y = r.error().get<ConfigError::Yaml>();
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->message, "invalid type: integer `1`, expected a sequence");
  EXPECT_EQ(y->source->name, "agents/x.yml");
  // Offset and length in the text: `tools: ` takes seven characters, so the one-character value
  // starts at 7.
  EXPECT_EQ(y->span, (SourceSpan{7, 1}));
}

}  // namespace
}  // namespace velk::config
