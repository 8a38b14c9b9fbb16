// Runs one tool call that the orchestrator has allowed and turns whatever
// happened into a result text or a failure text; it never fails otherwise.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/tool_context.hpp"
#include "engine/tools.hpp"
#include "runtime/shell_session.hpp"

namespace velk::mcp {
class McpRegistry;
}

namespace velk::runtime {

inline constexpr std::chrono::seconds kDefaultShellTimeout{30};
inline constexpr std::size_t kFailedStreamLimit = 2000;
inline constexpr std::size_t kHttpBodyLimit = 8000;

inline constexpr std::string_view kNoOutput = "(no output)";
inline constexpr std::string_view kErrShellSession = "shell session error: {}";
inline constexpr std::string_view kErrCommandTimedOut = "command timed out after {}s\nstdout: {}\nstderr: {}";
inline constexpr std::string_view kErrExitCode = "exit code {}\nstdout: {}\nstderr: {}";
inline constexpr std::string_view kErrHttpRequest = "HTTP request failed: {}";
inline constexpr std::string_view kErrHttpBody = "failed to read response body: {}";
inline constexpr std::string_view kErrHttpStatus = "HTTP {}: {}";
// An HTTP tool whose filled URL would lead elsewhere than its template's
// scheme, host and port; the URL itself is not shown (it may carry a secret).
inline constexpr std::string_view kErrHttpOrigin =
    "http tool '{}': the filled URL leaves the scheme, host and port that its template names; nothing was sent";
inline constexpr std::string_view kErrPythonArgs = "python tool '{}' invalid arguments json: {}";
inline constexpr std::string_view kErrPythonJoin = "python tool '{}' join: {}";
inline constexpr std::string_view kErrMcpNoRegistry = "mcp tool '{}' called but no registry configured";
inline constexpr std::string_view kErrMcpArgs = "mcp tool '{}' invalid arguments json: {}";
inline constexpr std::string_view kErrMcpTransport = "mcp tool '{}' transport error: {}";

class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  // Runs one allowed call; blocks the calling thread until it ends. Any name
  // is dispatched: the agent loop checks beforehand that the name was offered.
  // When `stop` fires, shell commands and HTTP requests end early with a
  // failure; MCP and Python calls run to their end.
  virtual engine::ToolOutcome execute(std::string_view name, std::string_view arguments,
                                      const engine::ToolExecutionContext& ctx, std::stop_token stop = {}) = 0;
};

using ActionExecutorPtr = std::shared_ptr<ActionExecutor>;

// The standard executor over a runtime's catalog, shell pool and (when MCP
// servers were started) MCP registry.
class StandardActionExecutor final : public ActionExecutor {
 public:
  // `write_allowed_dirs`: the file contract's allowed directories, within
  // which a write the contract lets through must really stay.
  // `protected_reads`: the files a file tool reads only with a person's
  // approval (see ToolExecutionContext).
  StandardActionExecutor(engine::ToolCatalogPtr catalog, ShellSessionPoolPtr shells,
                         std::shared_ptr<mcp::McpRegistry> registry = nullptr,
                         std::vector<std::string> write_allowed_dirs = {},
                         std::vector<std::string> protected_reads = {});

  engine::ToolOutcome execute(std::string_view name, std::string_view arguments,
                              const engine::ToolExecutionContext& ctx, std::stop_token stop = {}) override;

 private:
  engine::ToolOutcome run_shell(std::string_view command, std::uint64_t timeout_secs,
                                const engine::ToolExecutionContext& ctx, std::stop_token stop);
  engine::ToolOutcome run_http(std::string_view name, const config::HttpImplementation& http,
                               std::string_view arguments, std::stop_token stop);
  engine::ToolOutcome run_mcp(std::string_view id, const engine::McpCatalogEntry& entry, std::string_view arguments);
  engine::ToolOutcome run_python(std::string_view name, const engine::PythonTool& tool, std::string_view arguments);

  engine::ToolCatalogPtr catalog_;
  ShellSessionPoolPtr shells_;
  std::shared_ptr<mcp::McpRegistry> registry_;
  std::vector<std::string> write_allowed_dirs_;
  std::vector<std::string> protected_reads_;
};

}  // namespace velk::runtime
