#pragma once
// Which tool names agents and tool steps may refer to at load time.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velk::config {

// The built-in tool names, in their fixed listing order.
inline constexpr std::array<std::string_view, 5> kBuiltinToolNames = {
    "execute_shell_command", "write_file", "read_file", "write_memory", "spawn_sub_agent"};

// What the known-tool test is told about a project: the names of its
// declarative tools and of its MCP servers.
struct KnownToolSources {
    std::vector<std::string> declared_tools;
    std::vector<std::string> mcp_servers;
    // The project has tools/*.py files, whose tools are known only once the
    // runtime build has loaded them: validation then lets names it does not
    // know pass, and the build checks them (Workspace::check_loaded_tools).
    bool python_tool_files = false;
};

// True when `dir` holds an entry whose extension is exactly "py" (the files
// the runtime build loads Python tools from).
bool has_python_tool_files(const std::filesystem::path& dir);

// True when `name` is a built-in tool, a declared tool, or an MCP catalog id
// "mcp__<server>__<tool>" whose server is declared and whose tool part is
// non-empty. Names compare byte for byte.
bool is_known_tool(const KnownToolSources& sources, std::string_view name);

// Every name the unknown-tool hint lists: the built-ins, then the declared
// tools, then the bare MCP server names. The views point into `sources`.
std::vector<std::string_view> known_tool_names(const KnownToolSources& sources);

}  // namespace velk::config
