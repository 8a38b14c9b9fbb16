// Filling a runtime's tool catalog: built-ins, then the declared tools, the
// kept tools of started MCP servers and the project's Python tools, refusing
// every name that would make a call ambiguous.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/workspace.hpp"
#include "engine/tools.hpp"

namespace velk::mcp {
struct McpServerTools;
}

namespace velk::runtime {

inline constexpr std::string_view kToolCatalogErrorFormat = "tool catalog error: {}";
inline constexpr std::string_view kMcpCatalogErrorFormat = "mcp catalog error: {}";
inline constexpr std::string_view kPythonCatalogErrorFormat = "python catalog error: {}";
inline constexpr std::string_view kDeclarativeCollidesFormat =
    "declarative tool '{}' collides with built-in tool of the same name";
inline constexpr std::string_view kMcpServerNameFormat = "mcp server name: {}";
inline constexpr std::string_view kMcpToolNameFormat = "mcp tool '{}': {}";
inline constexpr std::string_view kMcpIdCollidesFormat = "mcp tool id '{}' collides with existing entry";
inline constexpr std::string_view kPythonCollidesFormat = "python tool '{}' (from {}) collides with an existing tool";

// Loads the Python tools of a project (its tools/*.py files, in sorted path
// order); files that fail are skipped. Installed by the Python layer.
using PythonToolLoader = std::function<std::vector<engine::PythonTool>(const std::filesystem::path& project_root)>;

// The loader used when assemble_tool_catalog is given none; unset (no Python
// tools) until the Python layer installs one.
void set_python_tool_loader(PythonToolLoader loader);
PythonToolLoader python_tool_loader();

// The catalog of a runtime, or the first conflict's text ("tool catalog
// error: ...", "mcp catalog error: ...", "python catalog error: ...").
// `loader` null: the installed loader (if any).
std::expected<engine::ToolCatalog, std::string> assemble_tool_catalog(
    const config::ToolMap& tools, const std::map<std::string, mcp::McpServerTools>& server_tools,
    const std::filesystem::path& project_root, const PythonToolLoader& loader = nullptr);

}  // namespace velk::runtime
