// The runtime's side of starting a project's MCP servers: starting them
// before the catalog is assembled, announcing the started ones after, and
// what a person is told about those that give an agent less than it lists.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/pipeline.hpp"
#include "config/project.hpp"
#include "engine/tools.hpp"
#include "events/bus.hpp"

namespace velk::mcp {
struct McpStartResult;
struct McpServerFailure;
class McpRegistry;
}  // namespace velk::mcp

namespace velk::runtime {

struct Runtime;

// Lines for standard error. Names, reasons and the servers' own lines are
// shown with their control characters escaped, so each stays one line.
inline constexpr std::string_view kMcpNotStartedLine = "mcp server '{}' not started: {}\n";
inline constexpr std::string_view kMcpNotStartedStderrLine =
    "mcp server '{}' not started: {} (its standard error ended with: {})\n";
inline constexpr std::string_view kMcpNoToolListWarning =
    "warning: mcp server '{}' has neither `allow` nor `deny`: none of its tools are offered (list them under "
    "`allow:`)\n";
inline constexpr std::string_view kAgentToolsUnavailableWarning = "warning: agent '{}' is not offered {}\n";
// The tools of one server, then why: "a, b (server 's' did not start)".
inline constexpr std::string_view kToolsServerNotStarted = "{} (server '{}' did not start)";
inline constexpr std::string_view kToolsNotOffered = "{} (not offered by server '{}')";
// How much of a failed server's standard error its line shows: the last
// lines that are not blank, each trimmed and cut to a byte limit, joined by
// line feeds that the escaping shows as "\n".
inline constexpr std::size_t kMcpShownStderrLines = 5;
inline constexpr std::size_t kMcpShownStderrLineBytes = 300;

// Checks every entry and starts the servers one after another with
// `project_root` as working directory; a server that fails is left out with
// its McpServerDisconnected event. A configuration error (nothing started)
// is returned as its text.
std::expected<mcp::McpStartResult, std::string> start_mcp_servers(const std::vector<config::McpServerConfig>& servers,
                                                                  const std::string& project_root,
                                                                  events::EventBusPtr bus);

// What start-up says on standard error, entry by entry in declared order:
// the line of each server that did not start (name, the reason of its
// McpServerDisconnected, the last lines of its standard error), and a
// warning for each entry with neither `allow` nor `deny`. Empty when there
// is nothing to say.
std::string mcp_startup_report(const std::vector<config::McpServerConfig>& servers,
                               const std::vector<mcp::McpServerFailure>& failures);

// Publishes McpServerConnected for every server of `registry` (in its order)
// with the number of the catalog's MCP entries of that server.
void announce_mcp_servers(const mcp::McpRegistry& registry, const engine::ToolCatalog& catalog,
                          const events::EventBusPtr& bus);

// One warning line for each agent of `pipeline`'s steps (in step order, each
// agent once) whose `tools:` list names MCP tools of a declared server that
// the runtime's catalog lacks, grouped by server and joined by "; ": the
// server did not start, or did not offer the tool (also when `allow`/`deny`
// left it out). Empty when every listed MCP tool is offered.
std::string unavailable_mcp_tool_warnings(const Runtime& runtime, const config::PipelineConfig& pipeline);

}  // namespace velk::runtime
