#include "runtime/mcp_startup.hpp"

#include "mcp/registry.hpp"

namespace velk::runtime {

using engine::ToolCatalog;

std::expected<mcp::McpStartResult, std::string> start_mcp_servers(const std::vector<config::McpServerConfig>& servers,
                                                                  const std::string& project_root,
                                                                  events::EventBusPtr bus) {
  return mcp::McpRegistry::start_all(servers, project_root, std::move(bus));
}

void announce_mcp_servers(const mcp::McpRegistry& registry, const ToolCatalog& catalog,
                          const events::EventBusPtr& bus) {
  for (const auto& name : registry.names()) {
    mcp::emit_system_event(bus, events::McpServerConnected{name, catalog.mcp_tool_count(name)});
  }
}

}  // namespace velk::runtime
