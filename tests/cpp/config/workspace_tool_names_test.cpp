/*
 * Checks two functions over the same KnownToolSources value: one decides whether a name is a known
 * tool, the other lists the names. The first member holds declared tool names, the second server
 * names, which make whole families of MCP names known.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/tool_names.hpp"

namespace velk::config {
namespace {

TEST(ToolNames, KnownToolTest) {
    // No server gh is listed, so mcp__gh__issues can only be known through an exact match with a
    // declared name.
    const KnownToolSources with_fs{{"web_search", "mcp__gh__issues"}, {"fs"}};
    struct Case {
        const char* name;
        bool known;
    };
    const Case cases[] = {
        {"read_file", true},
        {"spawn_sub_agent", true},
        {"Read_file", false},
        {"read_file ", false},
        {"read_memory", false},
        {"web_search", true},
        {"mcp__gh__issues", true},  // declared tool in MCP form, no server gh
        {"mcp__gh__other", false},
        {"mcp__fs__list", true},
        {"mcp__fs__a__b", true},
        {"mcp__fs___", true},
        {"mcp__fs__", false},
        {"mcp__fs", false},
        {"mcp__", false},
        {"mcp_", false},
        {"mcp__other__list", false},
        {"mcp____list", false},  // empty server segment, no such server
        {"", false},
    };
    // For server fs, something must follow the second separator: mcp__fs___ leaves one underscore
    // and is known, while mcp__fs__ leaves nothing.
    for (const auto& c : cases) EXPECT_EQ(is_known_tool(with_fs, c.name), c.known) << c.name;

    const KnownToolSources empty_server{{}, {""}};
    // The name refused above is known once a server with that segment is listed.
    EXPECT_TRUE(is_known_tool(empty_server, "mcp____list"));
}

TEST(ToolNames, ListOrder) {
    const std::vector<std::string_view> builtins = {"execute_shell_command", "write_file",
                                                    "read_file", "write_memory",
                                                    "spawn_sub_agent"};
    EXPECT_EQ(known_tool_names({}), builtins);

    const KnownToolSources sources{{"t2", "t1"}, {"fs", "git"}};
    // Declared tools keep their given order, t2 before t1, and server names follow bare, without
    // the MCP prefix.
    auto expected = builtins;
    expected.insert(expected.end(), {"t2", "t1", "fs", "git"});
    EXPECT_EQ(known_tool_names(sources), expected);
}

}  // namespace
}  // namespace velk::config
