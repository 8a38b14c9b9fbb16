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

namespace velk::engine {

namespace {

using nlohmann::json;

// The arguments as a JSON value; none when they do not parse.
std::optional<json> parse_args(std::string_view arguments) {
  core::json::JsonReader r(arguments);
  json value;
  if (!r.expect_value_start() || !r.read_json(value) || !r.finish()) return std::nullopt;
  return value;
}

std::string text_member(const std::optional<json>& args, const char* name) {
  if (!args || !args->is_object()) return {};
  auto it = args->find(name);
  if (it == args->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

json schema(std::initializer_list<std::pair<const char*, std::pair<const char*, const char*>>> props,
            std::initializer_list<const char*> required) {
  json properties = json::object();
  for (const auto& [name, td] : props) properties[name] = {{"type", td.first}, {"description", td.second}};
  json req = json::array();
  for (const char* r : required) req.push_back(r);
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(req)}};
}

}  // namespace

rezu::Intention builtin_intention_shell(std::string_view arguments) {
  auto args = parse_args(arguments);
  rezu::ExecuteShellCommand out{text_member(args, "command"), std::nullopt};
  if (args && args->is_object()) {
    auto it = args->find("timeout_secs");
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

ToolCatalog::ToolCatalog() {
  register_builtin(std::string(kExecuteShellCommand), "Execute a shell command on the host",
                   schema({{"command", {"string", "The shell command to run"}},
                           {"timeout_secs", {"integer", "Timeout in seconds (default 30)"}}},
                          {"command"}),
                   builtin_intention_shell);
  register_builtin(std::string(kWriteFile), "Write content to a file",
                   schema({{"path", {"string", "Relative path from project root"}},
                           {"content", {"string", "File content to write"}}},
                          {"path", "content"}),
                   builtin_intention_write_file);
  register_builtin(std::string(kReadFile), "Read a file's contents",
                   schema({{"path", {"string", "Relative path from project root"}}}, {"path"}),
                   builtin_intention_read_file);
  register_builtin(std::string(kWriteMemory), "Store a key-value pair in the agent's memory",
                   schema({{"key", {"string", "Memory key"}}, {"content", {"string", "Content to store"}}},
                          {"key", "content"}),
                   builtin_intention_write_memory);
  register_builtin(std::string(kSpawnSubAgent), "Spawn a sub-agent to handle a subtask",
                   schema({{"name", {"string", "Sub-agent name"}},
                           {"task", {"string", "Task description for the sub-agent"}}},
                          {"name", "task"}),
                   builtin_intention_spawn_sub_agent);
}

void ToolCatalog::register_builtin(std::string name, std::string description, nlohmann::json parameters,
                                   ToIntentionFn to_intention) {
  BuiltinTool tool{llm::ToolDefinition{name, std::move(description), std::move(parameters)}, to_intention};
  builtins_.insert_or_assign(std::move(name), std::move(tool));
}

namespace {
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
    if (const auto* b = builtin(name)) {
      out.push_back(b->definition);
    } else if (const auto* d = declarative(name)) {
      out.push_back(d->definition);
    } else if (const auto* m = mcp(name)) {
      out.push_back(m->definition);
    } else if (const auto* p = python(name)) {
      out.push_back(llm::ToolDefinition{p->name, p->description, p->parameters});
    }
  }
  return out;
}

rezu::Intention ToolCatalog::intention_for(std::string_view name, std::string_view arguments) const {
  if (const auto* b = builtin(name)) return b->to_intention(arguments);
  if (const auto* d = declarative(name)) {
    if (const auto* shell = d->config.implementation.shell()) {
      return rezu::ExecuteShellCommand{render_args_template(shell->command_template, parse_tool_args(arguments)),
                                       shell->timeout_secs};
    }
  }
  return rezu::CallCustomTool{std::string(name), std::string(arguments)};
}

// ---- Built-in tool code ----

namespace {

std::string os_message(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// The joined path as text: a path that is absolute replaces the root.
std::filesystem::path join_root(const std::string& root, const std::string& path) {
  return std::filesystem::path(root) / std::filesystem::path(path);
}

ToolOutcome read_file_tool(const std::string& path, const ToolExecutionContext& ctx) {
  auto full = join_root(ctx.project_root, path);
  auto text = core::read_file(full);
  if (!text) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrReadFailed), full.string(), os_message(text.error())));
  if (!core::is_valid_utf8(*text)) {
    return ToolOutcome::fail(
        fmt::format(fmt::runtime(kErrReadFailed), full.string(), "stream did not contain valid UTF-8"));
  }
  return ToolOutcome::ok(cut_text(*text, kReadFileLimit));
}

ToolOutcome write_file_tool(const std::string& path, const std::string& content, const ToolExecutionContext& ctx) {
  auto full = join_root(ctx.project_root, path);
  auto parent = full.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrCreateDirs), os_message(ec)));
  }
  std::FILE* f = std::fopen(full.c_str(), "wbe");
  if (f == nullptr) {
    std::error_code ec(errno, std::generic_category());
    return ToolOutcome::fail(fmt::format(fmt::runtime(kErrWriteFailed), full.string(), os_message(ec)));
  }
  bool ok = content.empty() || std::fwrite(content.data(), 1, content.size(), f) == content.size();
  int saved = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    std::error_code ec(saved, std::generic_category());
    return ToolOutcome::fail(fmt::format(fmt::runtime(kErrWriteFailed), full.string(), os_message(ec)));
  }
  return ToolOutcome::ok(fmt::format(fmt::runtime(kWrittenFormat), content.size(), path));
}

ToolOutcome write_memory_tool(const std::string& key, const std::string& content, const ToolExecutionContext& ctx) {
  if (!ctx.memory) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrPublishMemory), "no run memory"));
  std::optional<std::uint64_t> previous;
  if (auto entry = ctx.memory->get(key)) previous = entry->sequence;
  auto event = events::Event::create(ctx.stream_id, events::MemoryWritten{key, content, previous},
                                     std::string(kMemoryEventSource));
  event.correlation_id = ctx.correlation_id;
  if (!ctx.memory->bus()) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrPublishMemory), "no event bus"));
  if (auto ok = ctx.memory->bus()->publish(std::move(event)); !ok) {
    return ToolOutcome::fail(fmt::format(fmt::runtime(kErrPublishMemory), ok.error().message()));
  }
  ctx.memory->set(key, RunMemory::Entry{content, kMemoryEntrySequence});
  return ToolOutcome::ok(fmt::format(fmt::runtime(kStoredMemoryFormat), key));
}

}  // namespace

ToolOutcome execute_builtin_tool(std::string_view name, std::string_view arguments, const ToolExecutionContext& ctx) {
  core::json::JsonReader r(arguments);
  json args;
  core::json::ReadResult<void> ok = r.expect_value_start();
  if (ok) ok = r.read_json(args);
  if (ok) ok = r.finish();
  if (!ok) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrInvalidArgsJson), ok.error().display()));
  // The string member `name`, or none.
  auto arg = [&](const char* member) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(member);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto missing = [](const char* member) {
    return ToolOutcome::fail(fmt::format(fmt::runtime(kErrMissingArgument), member));
  };

  if (name == kReadFile) {
    auto path = arg("path");
    if (!path) return missing("path");
    return read_file_tool(*path, ctx);
  }
  if (name == kWriteFile) {
    auto path = arg("path");
    if (!path) return missing("path");
    auto content = arg("content");
    if (!content) return missing("content");
    return write_file_tool(*path, *content, ctx);
  }
  if (name == kReadMemory) {
    auto key = arg("key");
    if (!key) return missing("key");
    if (ctx.memory) {
      if (auto entry = ctx.memory->get(*key)) return ToolOutcome::ok(entry->value);
    }
    return ToolOutcome::ok(fmt::format(fmt::runtime(kMemoryNotFoundFormat), *key));
  }
  if (name == kWriteMemory) {
    auto key = arg("key");
    if (!key) return missing("key");
    auto content = arg("content");
    if (!content) return missing("content");
    return write_memory_tool(*key, *content, ctx);
  }
  return ToolOutcome::fail(fmt::format(fmt::runtime(kErrUnknownBuiltin), name));
}

}  // namespace velk::engine
