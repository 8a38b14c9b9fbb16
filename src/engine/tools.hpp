// The tool catalog: every tool a runtime can offer to a model (built-ins,
// declarative tools of tools/*.yml, MCP tools, Python tools), the intention
// each call stands for, and the code of the built-in file and memory tools.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/tool.hpp"
#include "engine/file_tools.hpp"
#include "engine/tool_context.hpp"
#include "llm/provider.hpp"
#include "rezu/intention.hpp"

namespace velk::engine {

inline constexpr std::string_view kExecuteShellCommand = "execute_shell_command";
inline constexpr std::string_view kWriteFile = "write_file";
inline constexpr std::string_view kReadFile = "read_file";
inline constexpr std::string_view kWriteMemory = "write_memory";
inline constexpr std::string_view kSpawnSubAgent = "spawn_sub_agent";
inline constexpr std::string_view kReadMemory = "read_memory";

inline constexpr std::string_view kMemoryEventSource = "agent";

// Failure and result texts of the built-in tools.
inline constexpr std::string_view kErrInvalidArgsJson = "invalid tool arguments JSON: {}";
inline constexpr std::string_view kErrMissingArgument = "missing '{}' argument";
inline constexpr std::string_view kMemoryNotFoundFormat = "[memory key '{}' not found]";
inline constexpr std::string_view kErrPublishMemory = "failed to publish MemoryWritten: {}";
inline constexpr std::string_view kStoredMemoryFormat = "Stored memory key '{}'";
inline constexpr std::string_view kErrUnknownBuiltin = "unknown built-in tool: {}";

using ToIntentionFn = rezu::Intention (*)(std::string_view arguments);

// One parameter of a built-in tool: a member of its arguments object.
struct BuiltinParam {
  std::string_view name;
  std::string_view type;  // its JSON Schema type
  std::string_view description;
  bool required = true;  // required parameters are strings, checked before the tool runs
};

// The command a shell-like built-in runs in the run's shell session.
struct ShellCommand {
  std::string command;
  std::optional<std::uint64_t> timeout_secs;  // none: the runtime's default
};

// The one declaration of a built-in tool: the catalog entry and the dispatch
// both come from it. Add a built-in by adding an entry to `builtin_tools()`.
struct BuiltinToolSpec {
  std::string_view name;
  std::string_view description;
  std::span<const BuiltinParam> params;
  // Whether the catalog offers it to models (otherwise it can only be called).
  bool offered = true;
  ToIntentionFn to_intention = nullptr;  // for offered tools
  // In-process code, given the checked arguments object.
  ToolOutcome (*run)(const nlohmann::json& args, const ToolExecutionContext& ctx) = nullptr;
  // Shell-like tools instead: the command, taken from the checked arguments;
  // the executor runs it in the run's shell session.
  ShellCommand (*shell)(const nlohmann::json& args) = nullptr;
};

// Every built-in, in listing order.
std::span<const BuiltinToolSpec> builtin_tools();
// The built-in called `name`, or null.
const BuiltinToolSpec* find_builtin_tool(std::string_view name);

// A built-in call's arguments: the JSON text parsed ("invalid tool arguments
// JSON: <error>"), with every required parameter a string member ("missing
// '<name>' argument" for the first one that is not).
std::expected<nlohmann::json, std::string> builtin_arguments(const BuiltinToolSpec& tool,
                                                             std::string_view arguments);

struct BuiltinTool {
  llm::ToolDefinition definition;
  ToIntentionFn to_intention = nullptr;
};

struct DeclarativeTool {
  llm::ToolDefinition definition;
  config::ToolConfig config;
};

struct McpCatalogEntry {
  llm::ToolDefinition definition;  // name = the catalog id
  std::string server;
  std::string tool;  // the server's own name of the tool
  bool requires_approval = false;
};

// One Python tool as the Python layer loads it. `call` runs the function with
// a JSON arguments value; it takes the interpreter lock itself and returns
// success with str() of the result or a failure text. It may throw: the
// executor turns an exception into a failure text.
struct PythonTool {
  std::string name;
  std::string description;
  nlohmann::json parameters;
  std::filesystem::path source_file;
  bool is_async = false;
  bool requires_approval = false;
  std::function<ToolOutcome(const nlohmann::json& arguments)> call;
  std::shared_ptr<void> callable;  // the Python object, opaque here (may be null)
};

// The intention of a built-in call (same rule for all five): text fields from
// string members (anything else: empty); `timeout_secs` only from a
// non-negative integer that fits in 64 bits.
rezu::Intention builtin_intention_shell(std::string_view arguments);
rezu::Intention builtin_intention_write_file(std::string_view arguments);
rezu::Intention builtin_intention_read_file(std::string_view arguments);
rezu::Intention builtin_intention_write_memory(std::string_view arguments);
rezu::Intention builtin_intention_spawn_sub_agent(std::string_view arguments);

class ToolCatalog {
 public:
  // A catalog holding the offered built-ins of `builtin_tools()`.
  ToolCatalog();

  void register_builtin(std::string name, std::string description, nlohmann::json parameters,
                        ToIntentionFn to_intention);

  // The definitions offered to a model for an agent's `tools` list, in list
  // order; unknown names contribute nothing, a name listed twice is offered twice.
  std::vector<llm::ToolDefinition> resolve_agent_tools(const std::vector<std::string>& names) const;

  // The intention a call stands for (built-ins through their own mapping,
  // declarative shell tools as the rendered command, anything else as
  // CallCustomTool with the arguments text unchanged).
  rezu::Intention intention_for(std::string_view name, std::string_view arguments) const;

  // Whether a call of `name` must be decided by a person whatever its
  // intention: the `requires_approval` flag of the MCP, Python or declarative
  // entry the name dispatches to (in that order). Built-ins and unknown names:
  // false.
  bool requires_approval(std::string_view name) const;

  // True when any table holds `name`.
  bool contains(std::string_view name) const;

  // Table access.
  const BuiltinTool* builtin(std::string_view name) const;
  const DeclarativeTool* declarative(std::string_view name) const;
  const McpCatalogEntry* mcp(std::string_view name) const;
  const PythonTool* python(std::string_view name) const;

  void insert_declarative(std::string name, DeclarativeTool tool);
  void insert_mcp(std::string id, McpCatalogEntry entry);
  void insert_python(std::string name, PythonTool tool);

  // Number of MCP entries whose server is `server`.
  std::size_t mcp_tool_count(std::string_view server) const;

  std::size_t builtin_count() const { return builtins_.size(); }
  std::size_t declarative_count() const { return declarative_.size(); }
  std::size_t mcp_count() const { return mcp_.size(); }
  std::size_t python_count() const { return python_.size(); }

 private:
  std::unordered_map<std::string, BuiltinTool> builtins_;
  std::unordered_map<std::string, DeclarativeTool> declarative_;
  std::unordered_map<std::string, McpCatalogEntry> mcp_;
  std::unordered_map<std::string, PythonTool> python_;
};

using ToolCatalogPtr = std::shared_ptr<const ToolCatalog>;

// Runs the in-process code of a built-in ("read_file", "write_file",
// "write_memory", "read_memory"), after checking its arguments; any other
// name fails with "unknown built-in tool: <name>".
ToolOutcome execute_builtin_tool(std::string_view name, std::string_view arguments,
                                 const ToolExecutionContext& ctx);

}  // namespace velk::engine
