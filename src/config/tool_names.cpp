/*
 * Decides whether a tool name is known, lists the names to choose from, and looks for Python files
 * in a directory. A name is known as a built-in, as a declared tool, or as "mcp__server__tool"
 * with a listed server.
 */
#include "config/tool_names.hpp"

#include <algorithm>

namespace velk::config {

namespace {
constexpr std::string_view kMcpPrefix = "mcp__";
constexpr std::string_view kMcpSeparator = "__";

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}
}  // namespace

bool is_known_tool(const KnownToolSources& sources, std::string_view name) {
    if (std::find(kBuiltinToolNames.begin(), kBuiltinToolNames.end(), name) !=
        kBuiltinToolNames.end()) {
        return true;
    }
    if (contains(sources.declared_tools, name)) return true;
    if (name.size() <= 4 || !name.starts_with(kMcpPrefix)) return false;
    const std::string_view rest = name.substr(kMcpPrefix.size());
    // The first separator ends the server name: "mcp__fs__read__all" gives server "fs". The tool
    // part must not be empty, but is not looked up.
    const auto sep = rest.find(kMcpSeparator);
    if (sep == std::string_view::npos || sep + kMcpSeparator.size() == rest.size()) return false;
    return contains(sources.mcp_servers, rest.substr(0, sep));
}

// The views borrow the strings of sources, which must outlive the result. Server names are listed
// bare, without the prefix.
std::vector<std::string_view> known_tool_names(const KnownToolSources& sources) {
    std::vector<std::string_view> names(kBuiltinToolNames.begin(), kBuiltinToolNames.end());
    names.insert(names.end(), sources.declared_tools.begin(), sources.declared_tools.end());
    names.insert(names.end(), sources.mcp_servers.begin(), sources.mcp_servers.end());
    return names;
}

bool has_python_tool_files(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return false;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const std::string name = it->path().filename().string();
        const auto dot = name.rfind('.');
        // A leading dot starts no extension, so ".py" does not count while "a.b.py" does.
        if (dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == "py") return true;
    }
    return false;
}

}  // namespace velk::config
