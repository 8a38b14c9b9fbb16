// The tool catalog: every tool a runtime can offer to a model (built-ins,
// declarative tools of tools/*.yml, MCP tools, Python tools), the intention
// each call stands for, and the code of the built-in file and memory tools.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/tool.hpp"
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

inline constexpr std::size_t kReadFileLimit = 8000;
inline constexpr std::string_view kMemoryEventSource = "agent";

// Failure and result texts of the built-in tools.
inline constexpr std::string_view kErrInvalidArgsJson = "invalid tool arguments JSON: {}";
inline constexpr std::string_view kErrMissingArgument = "missing '{}' argument";
inline constexpr std::string_view kErrReadFailed = "failed to read {}: {}";
inline constexpr std::string_view kErrCreateDirs = "failed to create directories: {}";
inline constexpr std::string_view kErrWriteFailed = "failed to write {}: {}";
inline constexpr std::string_view kWrittenFormat = "Written {} bytes to {}";
inline constexpr std::string_view kMemoryNotFoundFormat = "[memory key '{}' not found]";
inline constexpr std::string_view kErrPublishMemory = "failed to publish MemoryWritten: {}";
inline constexpr std::string_view kStoredMemoryFormat = "Stored memory key '{}'";
inline constexpr std::string_view kErrUnknownBuiltin = "unknown built-in tool: {}";

using ToIntentionFn = rezu::Intention (*)(std::string_view arguments);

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
  // A catalog holding the five built-ins.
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

// The code of the built-in tools "read_file", "write_file", "write_memory"
// and "read_memory"; any other name fails with "unknown built-in tool: <name>".
ToolOutcome execute_builtin_tool(std::string_view name, std::string_view arguments,
                                 const ToolExecutionContext& ctx);

}  // namespace velk::engine
