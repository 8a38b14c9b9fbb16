// The runtime's side of starting a project's MCP servers: starting them
// before the catalog is assembled, and announcing the started ones after.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "config/project.hpp"
#include "engine/tools.hpp"
#include "events/bus.hpp"

namespace velk::mcp {
struct McpStartResult;
class McpRegistry;
}  // namespace velk::mcp

namespace velk::runtime {

// Checks every entry and starts the servers one after another with
// `project_root` as working directory; a server that fails is left out with
// its McpServerDisconnected event. A configuration error (nothing started)
// is returned as its text.
std::expected<mcp::McpStartResult, std::string> start_mcp_servers(const std::vector<config::McpServerConfig>& servers,
                                                                  const std::string& project_root,
                                                                  events::EventBusPtr bus);

// Publishes McpServerConnected for every server of `registry` (in its order)
// with the number of the catalog's MCP entries of that server.
void announce_mcp_servers(const mcp::McpRegistry& registry, const engine::ToolCatalog& catalog,
                          const events::EventBusPtr& bus);

}  // namespace velk::runtime
