/*
 * Turns a static table of built-in tools into catalog entries that models can be offered, maps
 * each call to the intention it is judged by, and runs the built-ins that have in-process code.
 * Judging and running read the same arguments text separately: the intention side is lenient and
 * yields empty fields for bad input, while the execution side rejects it with a failure text.
 * Catalog lookups go through four separate tables, so where a name sits in more than one, the
 * order in which a method asks them decides. Memory writes go out as an event first and reach the
 * run's shared memory only once that event is accepted.
 */
#include "engine/tools.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/fs.hpp"
#include "core/json/reader.hpp"
#include "core/utf8.hpp"
#include "engine/tool_args.hpp"
#include "events/event.hpp"
#include "policy/shell_lexer.hpp"

namespace velk::engine {

namespace {

using nlohmann::json;

// The arguments as a JSON value; none when they do not parse.
std::optional<json> parse_args(std::string_view arguments) {
  // The three steps run in this order and stop at the first failure. The reason is dropped here
  // because intentions have no place for it; read_arguments repeats the sequence and keeps the
  // error text.
  core::json::JsonReader r(arguments);
  json value;
  if (!r.expect_value_start() || !r.read_json(value) || !r.finish()) return std::nullopt;
  return value;
}

// Folds unparsed arguments, a non-object, an absent member and a non-string member into one empty
// string, so an intention can be built from any input. A caller cannot tell these cases from a
// member that really is empty.
std::string text_member(const std::optional<json>& args, const char* name) {
  if (!args || !args->is_object()) return {};
  auto it = args->find(name);
  if (it == args->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

rezu::Intention builtin_intention_shell(std::string_view arguments) {
  auto args = parse_args(arguments);
  rezu::ExecuteShellCommand out{text_member(args, "command"), std::nullopt};
  if (args && args->is_object()) {
    auto it = args->find("timeout_secs");
    // The signed branch accepts non-negative integers not stored as unsigned, and tests the sign
    // before the conversion to unsigned, where -1 would otherwise become a huge timeout. 30 is
    // taken; -5, 2.5 and "30" leave the timeout unset. shell_command applies the same rule, so the
    // judged timeout matches the one handed on to run.
    if (it != args->end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))) {
      out.timeout_secs = it->get<std::uint64_t>();
    }
  }
  return out;
}

rezu::Intention builtin_intention_write_file(std::string_view arguments) {
  auto args = parse_args(arguments);
  return rezu::WriteFile{text_member(args, "path"), text_member(args, "content")};
}

rezu::Intention builtin_intention_read_file(std::string_view arguments) {
  auto args = parse_args(arguments);
  return rezu::ReadFile{text_member(args, "path")};
}

rezu::Intention builtin_intention_write_memory(std::string_view arguments) {
  auto args = parse_args(arguments);
  return rezu::WriteMemory{text_member(args, "key"), text_member(args, "content")};
}

rezu::Intention builtin_intention_spawn_sub_agent(std::string_view arguments) {
  auto args = parse_args(arguments);
  return rezu::SpawnSubAgent{text_member(args, "name"), text_member(args, "task")};
}

// Builds one JSON Schema object per offered built-in. For the shell tool, properties holds command
// and timeout_secs while required holds only command. A tool that is not offered gets no entry, so
// resolve_agent_tools finds no built-in for it and intention_for does not use a built-in mapping.
ToolCatalog::ToolCatalog() {
  for (const auto& tool : builtin_tools()) {
    if (!tool.offered) continue;
    json properties = json::object();
    // Created as an array up front so that a tool without required parameters would still get []
    // and not null.
    json required = json::array();
    for (const auto& p : tool.params) {
      properties[std::string(p.name)] = {{"type", p.type}, {"description", p.description}};
      if (p.required) required.push_back(p.name);
    }
    register_builtin(std::string(tool.name), std::string(tool.description),
                     {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}},
                     tool.to_intention);
  }
}

void ToolCatalog::register_builtin(std::string name, std::string description, nlohmann::json parameters,
                                   ToIntentionFn to_intention) {
  // The name is copied into the definition here, because the next line moves it away as the map
  // key.
  BuiltinTool tool{llm::ToolDefinition{name, std::move(description), std::move(parameters)}, to_intention};
  builtins_.insert_or_assign(std::move(name), std::move(tool));
}

namespace {
// One lookup for all four tables, returning null when the name is absent. The key is built as a
// std::string because these maps use the default hash, which does not accept a string_view. The
// pointer refers to the stored entry itself: it survives later insertions, but inserting under the
// same name changes what it shows.
template <class Map>
auto* find_in(const Map& map, std::string_view name) {
  auto it = map.find(std::string(name));
  return it == map.end() ? nullptr : &it->second;
}
}  // namespace

const BuiltinTool* ToolCatalog::builtin(std::string_view name) const { return find_in(builtins_, name); }
const DeclarativeTool* ToolCatalog::declarative(std::string_view name) const { return find_in(declarative_, name); }
const McpCatalogEntry* ToolCatalog::mcp(std::string_view name) const { return find_in(mcp_, name); }
const PythonTool* ToolCatalog::python(std::string_view name) const { return find_in(python_, name); }

bool ToolCatalog::requires_approval(std::string_view name) const {
  // Answered before any table is asked, so an entry registered under the shell tool's name cannot
  // change the result.
  if (name == kExecuteShellCommand) return false;
  // The first table that holds the name settles the answer, even when its flag is false; later
  // tables are then not consulted.
  if (const auto* m = mcp(name)) return m->requires_approval;
  if (const auto* p = python(name)) return p->requires_approval;
  // The declarative flag is optional in the configuration, and an unset one counts as false.
  if (const auto* d = declarative(name)) return d->config.requires_approval.value_or(false);
  return false;
}

bool ToolCatalog::contains(std::string_view name) const {
  return builtin(name) || declarative(name) || mcp(name) || python(name);
}

// Inserting under an existing name replaces that entry within its own table only; the other tables
// may hold the same name as well.
void ToolCatalog::insert_declarative(std::string name, DeclarativeTool tool) {
  declarative_.insert_or_assign(std::move(name), std::move(tool));
}
void ToolCatalog::insert_mcp(std::string id, McpCatalogEntry entry) { mcp_.insert_or_assign(std::move(id), std::move(entry)); }
void ToolCatalog::insert_python(std::string name, PythonTool tool) {
  python_.insert_or_assign(std::move(name), std::move(tool));
}

std::size_t ToolCatalog::mcp_tool_count(std::string_view server) const {
  std::size_t n = 0;
  for (const auto& [id, e] : mcp_) n += e.server == server ? 1 : 0;
  return n;
}

std::vector<llm::ToolDefinition> ToolCatalog::resolve_agent_tools(const std::vector<std::string>& names) const {
  std::vector<llm::ToolDefinition> out;
  for (const auto& name : names) {
    // A name held by several tables contributes one definition, from the first table in this
    // chain, so a built-in hides any other tool of its name.
    if (const auto* b = builtin(name)) {
      out.push_back(b->definition);
    } else if (const auto* d = declarative(name)) {
      out.push_back(d->definition);
    } else if (const auto* m = mcp(name)) {
      out.push_back(m->definition);
    } else if (const auto* p = python(name)) {
      // Python entries store no ready definition, so one is put together from their fields on each
      // call.
      out.push_back(llm::ToolDefinition{p->name, p->description, p->parameters});
    }
  }
  return out;
}

// Built-ins are asked first, then declarative tools. A declarative tool without a shell
// implementation falls through to the last line, just like MCP, Python and unknown names.
rezu::Intention ToolCatalog::intention_for(std::string_view name, std::string_view arguments) const {
  if (const auto* b = builtin(name)) return b->to_intention(arguments);
  if (const auto* d = declarative(name)) {
    if (const auto* shell = d->config.implementation.shell()) {
      // The same renderer as the executor's, so the judged command is the run command.
      const auto args = parse_tool_args(arguments);
      // The timeout comes from the tool's configuration, never from the call's arguments.
      // Arguments that do not parse give an empty map, so the template is still rendered and
      // judged.
      rezu::ExecuteShellCommand out{policy::render_shell_template(shell->command_template, args),
                                    shell->timeout_secs, std::nullopt};
      if (shell->display_template) out.display_command = policy::render_shell_template(*shell->display_template, args);
      return out;
    }
  }
  return rezu::CallCustomTool{std::string(name), std::string(arguments)};
}

// ---- Built-in tool code ----

namespace {

ToolOutcome write_memory_tool(const std::string& key, const std::string& content, const ToolExecutionContext& ctx) {
  if (!ctx.memory) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrPublishMemory), "no run memory"));
  std::optional<std::uint64_t> previous;
  // Every write through this function stores kMemoryEntrySequence, so the second write of a key
  // reports that value as the previous sequence, while the first write reports none.
  if (auto entry = ctx.memory->get(key)) previous = entry->sequence;
  auto event = events::Event::create(ctx.stream_id, events::MemoryWritten{key, content, previous},
                                     std::string(kMemoryEventSource));
  event.correlation_id = ctx.correlation_id;
  if (ctx.gate) {
    // Refused once the run has ended: the call's result is not recorded then.
    if (auto passed = ctx.gate->record_event(std::move(event)); !passed)
      return ToolOutcome::fail(fmt::format(fmt::runtime(kErrPublishMemory),
                                           passed.error() == rezu::GateRefusal::RunEnded
                                               ? "the run has ended"
                                               : "the event bus did not take it"));
  } else {
    if (!ctx.memory->bus()) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrPublishMemory), "no event bus"));
    if (auto ok = ctx.memory->bus()->publish(std::move(event)); !ok) {
      return ToolOutcome::fail(fmt::format(fmt::runtime(kErrPublishMemory), ok.error().message()));
    }
  }
  // Reached only after the gate or the bus accepted the event. Storing earlier would let other
  // steps read a value whose event was refused.
  ctx.memory->set(key, RunMemory::Entry{content, kMemoryEntrySequence});
  return ToolOutcome::ok(fmt::format(fmt::runtime(kStoredMemoryFormat), key));
}

// The arguments JSON text parsed, or "invalid tool arguments JSON: <error>".
std::expected<json, std::string> read_arguments(std::string_view arguments) {
  core::json::JsonReader r(arguments);
  json args;
  // Each step runs only if the one before succeeded, so ok still holds the first error when the
  // message is built.
  core::json::ReadResult<void> ok = r.expect_value_start();
  if (ok) ok = r.read_json(args);
  if (ok) ok = r.finish();
  if (!ok) return std::unexpected(fmt::format(fmt::runtime(kErrInvalidArgsJson), ok.error().display()));
  return args;
}

// The built-ins' code over checked arguments (required members are strings).
std::string str(const json& args, const char* name) { return args.at(name).get<std::string>(); }

// Needs arguments that passed builtin_arguments: str throws when command is absent or not a
// string. An unusable timeout is no error and simply leaves the field unset.
ShellCommand shell_command(const json& args) {
  ShellCommand out{str(args, "command"), std::nullopt};
  if (auto t = args.find("timeout_secs"); t != args.end()) {
    if (t->is_number_unsigned()) {
      out.timeout_secs = t->get<std::uint64_t>();
    } else if (t->is_number_integer() && t->get<std::int64_t>() >= 0) {
      out.timeout_secs = static_cast<std::uint64_t>(t->get<std::int64_t>());
    }
  }
  return out;
}

ToolOutcome run_read_file(const json& args, const ToolExecutionContext& ctx) {
  return read_file_tool(str(args, "path"), ctx.project_root, ctx.protected_reads, ctx.approved_by_person);
}

ToolOutcome run_write_file(const json& args, const ToolExecutionContext& ctx) {
  return write_file_tool(str(args, "path"), str(args, "content"), ctx.project_root, ctx.write_allowed_dirs,
                         ctx.approved_by_person, ctx.approved_write);
}

ToolOutcome run_read_memory(const json& args, const ToolExecutionContext& ctx) {
  const std::string key = str(args, "key");
  if (ctx.memory) {
    // A key that was never written is not a failure: the model gets a successful result whose text
    // says that the key was not found.
    if (auto entry = ctx.memory->get(key)) return ToolOutcome::ok(entry->value);
  }
  return ToolOutcome::ok(fmt::format(fmt::runtime(kMemoryNotFoundFormat), key));
}

ToolOutcome run_write_memory(const json& args, const ToolExecutionContext& ctx) {
  return write_memory_tool(str(args, "key"), str(args, "content"), ctx);
}

// timeout_secs has to stay optional, since builtin_arguments accepts only strings for required
// parameters: marked as required, a value of 30 would be refused as a missing argument.
constexpr BuiltinParam kShellParams[] = {
    {"command", "string", "The shell command to run"},
    {"timeout_secs", "integer", "Timeout in seconds (default 30)", false},
};
constexpr BuiltinParam kWriteFileParams[] = {
    {"path", "string", "Relative path from project root"},
    {"content", "string", "File content to write"},
};
constexpr BuiltinParam kReadFileParams[] = {{"path", "string", "Relative path from project root"}};
constexpr BuiltinParam kWriteMemoryParams[] = {
    {"key", "string", "Memory key"},
    {"content", "string", "Content to store"},
};
constexpr BuiltinParam kSpawnSubAgentParams[] = {
    {"name", "string", "Sub-agent name"},
    {"task", "string", "Task description for the sub-agent"},
};
constexpr BuiltinParam kReadMemoryParams[] = {{"key", "string", "Memory key"}};

// Offered built-ins in the order config::kBuiltinToolNames lists them.
// spawn_sub_agent has no code here: its calls are judged, then refused as
// unknown by the executor.
const BuiltinToolSpec kBuiltinTools[] = {
    {.name = kExecuteShellCommand, .description = "Execute a shell command on the host", .params = kShellParams,
     .to_intention = builtin_intention_shell, .shell = shell_command},
    {.name = kWriteFile, .description = "Write content to a file", .params = kWriteFileParams,
     .to_intention = builtin_intention_write_file, .run = run_write_file},
    {.name = kReadFile, .description = "Read a file's contents", .params = kReadFileParams,
     .to_intention = builtin_intention_read_file, .run = run_read_file},
    {.name = kWriteMemory, .description = "Store a key-value pair in the agent's memory",
     .params = kWriteMemoryParams, .to_intention = builtin_intention_write_memory, .run = run_write_memory},
    {.name = kSpawnSubAgent, .description = "Spawn a sub-agent to handle a subtask", .params = kSpawnSubAgentParams,
     .to_intention = builtin_intention_spawn_sub_agent},
    {.name = kReadMemory, .params = kReadMemoryParams, .offered = false, .run = run_read_memory},
};

}  // namespace

// The span and the pointers from find_builtin_tool refer to a static array, so they stay valid for
// the whole run of the program.
std::span<const BuiltinToolSpec> builtin_tools() { return kBuiltinTools; }

const BuiltinToolSpec* find_builtin_tool(std::string_view name) {
  for (const auto& tool : kBuiltinTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

std::expected<nlohmann::json, std::string> builtin_arguments(const BuiltinToolSpec& tool,
                                                             std::string_view arguments) {
  auto args = read_arguments(arguments);
  if (!args) return args;
  for (const auto& p : tool.params) {
    if (!p.required) continue;
    // The object test comes first because find by key is only meaningful on an object. Arguments
    // such as [] therefore end in the missing-argument text for the first required parameter. For
    // write_file, {"path": "a", "content": 5} gives "missing 'content' argument".
    auto it = args->is_object() ? args->find(p.name) : args->end();
    if (!args->is_object() || it == args->end() || !it->is_string()) {
      return std::unexpected(fmt::format(fmt::runtime(kErrMissingArgument), p.name));
    }
  }
  return args;
}

ToolOutcome execute_builtin_tool(std::string_view name, std::string_view arguments, const ToolExecutionContext& ctx) {
  // Parsed here only to fix the order of errors: malformed JSON is reported before an unknown
  // name. An unknown tool called with { gets the JSON error, and with {} the unknown-tool text.
  // builtin_arguments parses the text again for the value that is used.
  if (auto parsed = read_arguments(arguments); !parsed) return ToolOutcome::fail(parsed.error());
  const auto* tool = find_builtin_tool(name);
  // A tool may be in the table and still have no run function. The shell tool is such a case,
  // because its command is meant for the executor's shell session, so calling it here ends in the
  // unknown-tool failure.
  if (tool == nullptr || tool->run == nullptr) {
    return ToolOutcome::fail(fmt::format(fmt::runtime(kErrUnknownBuiltin), name));
  }
  auto args = builtin_arguments(*tool, arguments);
  if (!args) return ToolOutcome::fail(args.error());
  return tool->run(*args, ctx);
}

}  // namespace velk::engine
