/*
 * Fills the catalog source by source, checking the names of each source against what is already
 * there, so the order of the steps decides which side of a clash is refused. The first clash ends
 * the assembly with an error text, and the partly filled catalog is dropped. A process-wide loader
 * slot behind a mutex supplies the Python tools when the caller passes no loader.
 */
#include "runtime/catalog_assembly.hpp"

#include <fmt/format.h>

#include <mutex>

#include "mcp/registry.hpp"

namespace velk::runtime {

using engine::DeclarativeTool;
using engine::McpCatalogEntry;
using engine::ToolCatalog;

namespace {

std::mutex g_loader_mu;  // guards g_loader
PythonToolLoader g_loader;

}  // namespace

void set_python_tool_loader(PythonToolLoader loader) {
  std::lock_guard lock(g_loader_mu);
  g_loader = std::move(loader);
}

PythonToolLoader python_tool_loader() {
  std::lock_guard lock(g_loader_mu);
  return g_loader;
}

std::expected<ToolCatalog, std::string> assemble_tool_catalog(
    const config::ToolMap& tools, const std::map<std::string, mcp::McpServerTools>& server_tools,
    const std::filesystem::path& project_root, const PythonToolLoader& loader) {
  ToolCatalog catalog;

  for (const auto& [name, cfg] : tools) {
    if (catalog.builtin(name)) {
      return std::unexpected(fmt::format(fmt::runtime(kToolCatalogErrorFormat),
                                         fmt::format(fmt::runtime(kDeclarativeCollidesFormat), name)));
    }
    catalog.insert_declarative(name, DeclarativeTool{llm::ToolDefinition{cfg.name, cfg.description, cfg.parameters}, cfg});
  }

  // The predicate sees built-in and declared names only, because no MCP entry is inserted until
  // the whole list has been returned.
  auto entries = mcp::mcp_catalog_entries(server_tools, [&](std::string_view id) {
    return catalog.builtin(id) != nullptr || catalog.declarative(id) != nullptr;
  });
  if (!entries) return std::unexpected(entries.error());
  for (auto& e : *entries) {
    // The id is copied here because it is moved out as the key below.
    McpCatalogEntry entry{llm::ToolDefinition{e.id, std::move(e.description), std::move(e.input_schema)}, e.server,
                          e.tool, e.requires_approval};
    catalog.insert_mcp(std::move(e.id), std::move(entry));
  }

  // The installed loader is copied out under the lock and runs after its release, so a slow load
  // does not block the slot.
  PythonToolLoader load = loader ? loader : python_tool_loader();
  if (load) {
    for (auto& tool : load(project_root)) {
      // Each tool is inserted before the next is checked, so two Python tools of the same name
      // clash as well.
      if (catalog.builtin(tool.name) || catalog.declarative(tool.name) || catalog.mcp(tool.name) ||
          catalog.python(tool.name)) {
        return std::unexpected(fmt::format(
            fmt::runtime(kPythonCatalogErrorFormat),
            fmt::format(fmt::runtime(kPythonCollidesFormat), tool.name, tool.source_file.string())));
      }
      // Copied first, since the tool that owns the name is moved in the same call.
      std::string name = tool.name;
      catalog.insert_python(std::move(name), std::move(tool));
    }
  }
  return catalog;
}

}  // namespace velk::runtime
