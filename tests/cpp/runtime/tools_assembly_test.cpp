// Filling the catalog at runtime build: naming and collision rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/registry.hpp"
#include "runtime/catalog_assembly.hpp"

using namespace velk;
using namespace velk::engine;
using namespace velk::runtime;
using nlohmann::json;

namespace {

config::ToolMap declared(std::vector<std::string> names) {
  config::ToolMap m;
  for (auto& n : names) {
    config::ToolConfig t;
    t.name = n;
    t.description = "declared " + n;
    t.parameters = json{{"type", "object"}};
    t.implementation.value = config::ShellImplementation{"echo", std::nullopt};
    m.emplace(n, t);
  }
  return m;
}

std::map<std::string, mcp::McpServerTools> servers(
    std::vector<std::pair<std::string, std::vector<std::string>>> list) {
  std::map<std::string, mcp::McpServerTools> m;
  for (auto& [server, tools] : list) {
    mcp::McpServerTools kept;
    for (auto& t : tools) kept.tools.push_back(mcp::McpTool{t, std::nullopt, {}});
    m[server] = kept;
  }
  return m;
}

PythonToolLoader python_tools(std::vector<std::pair<std::string, std::string>> name_and_file) {
  return [name_and_file](const std::filesystem::path& root) {
    std::vector<PythonTool> out;
    for (const auto& [n, f] : name_and_file) {
      PythonTool t;
      t.name = n;
      t.source_file = root / "tools" / f;
      out.push_back(std::move(t));
    }
    return out;
  };
}

}  // namespace

TEST(CatalogAssembly, ConflictsEndTheAssembly) {
  struct Case {
    const char* what;
    config::ToolMap tools;
    std::map<std::string, mcp::McpServerTools> mcp;
    PythonToolLoader py;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"declared built-in name", declared({"read_file"}), {}, nullptr,
       "tool catalog error: declarative tool 'read_file' collides with built-in tool of the same name"},
      {"declared tool in mcp id form", declared({"mcp__fs__list"}), servers({{"fs", {"list"}}}), nullptr,
       "mcp catalog error: mcp tool id 'mcp__fs__list' collides with existing entry"},
      {"tool listed twice", {}, servers({{"fs", {"a", "a"}}}), nullptr,
       "mcp catalog error: mcp tool id 'mcp__fs__a' collides with existing entry"},
      {"server name with separator, no tools", {}, servers({{"a__b", {}}}), nullptr,
       "mcp catalog error: mcp server name: segment 'a__b' contains '__' (reserved separator)"},
      {"empty server name", {}, servers({{"", {"t"}}}), nullptr, "mcp catalog error: mcp server name: empty segment"},
      {"tool name with separator", {}, servers({{"fs", {"x__y"}}}), nullptr,
       "mcp catalog error: mcp tool 'x__y': segment 'x__y' contains '__' (reserved separator)"},
      {"empty tool name", {}, servers({{"fs", {""}}}), nullptr, "mcp catalog error: mcp tool '': empty segment"},
      {"python built-in name", {}, {}, python_tools({{"execute_shell_command", "a.py"}}),
       "python catalog error: python tool 'execute_shell_command' (from /p/tools/a.py) collides with an existing tool"},
      {"python declared name", declared({"grep"}), {}, python_tools({{"grep", "a.py"}}),
       "python catalog error: python tool 'grep' (from /p/tools/a.py) collides with an existing tool"},
      {"python mcp id", {}, servers({{"fs", {"t"}}}), python_tools({{"mcp__fs__t", "a.py"}}),
       "python catalog error: python tool 'mcp__fs__t' (from /p/tools/a.py) collides with an existing tool"},
      {"two python files", {}, {}, python_tools({{"dup", "a.py"}, {"dup", "b.py"}}),
       "python catalog error: python tool 'dup' (from /p/tools/b.py) collides with an existing tool"},
  };
  for (const auto& c : cases) {
    auto r = assemble_tool_catalog(c.tools, c.mcp, "/p", c.py);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(CatalogAssembly, EntriesOfEveryKind) {
  auto mcp = servers({{"my_srv", {"_t"}}, {"fs", {"plain", "schema"}}});
  mcp["fs"].tools[1].description = "with schema";
  mcp["fs"].tools[1].input_schema_text = R"({"type":"object","properties":{"p":{"type":"string"}}})";
  mcp["fs"].requires_approval = true;
  auto r = assemble_tool_catalog(declared({"grep"}), mcp, "/p", python_tools({{"py_tool", "a.py"}}));
  ASSERT_TRUE(r.has_value()) << r.error();
  const ToolCatalog& cat = *r;

  EXPECT_EQ(cat.declarative("grep")->definition, (llm::ToolDefinition{"grep", "declared grep", json{{"type", "object"}}}));
  const auto* odd = cat.mcp("mcp__my_srv___t");  // three underscores between server and tool
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->server, "my_srv");
  EXPECT_EQ(odd->tool, "_t");
  EXPECT_EQ(odd->definition.description, "");
  EXPECT_EQ(odd->definition.parameters, (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_FALSE(odd->requires_approval);
  const auto* with_schema = cat.mcp("mcp__fs__schema");
  EXPECT_EQ(with_schema->definition.description, "with schema");
  EXPECT_EQ(with_schema->definition.parameters,
            (json{{"type", "object"}, {"properties", {{"p", {{"type", "string"}}}}}}));
  EXPECT_TRUE(with_schema->requires_approval);
  EXPECT_EQ(cat.mcp_tool_count("fs"), 2u);
  EXPECT_NE(cat.python("py_tool"), nullptr);
  EXPECT_EQ(cat.resolve_agent_tools({"mcp__fs__plain", "py_tool"}).size(), 2u);
}

TEST(CatalogAssembly, NothingDeclaredGivesTheFiveBuiltins) {
  auto r = assemble_tool_catalog({}, {}, "/nonexistent", nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->builtin_count(), 5u);
  EXPECT_EQ(r->declarative_count() + r->mcp_count() + r->python_count(), 0u);
}

TEST(CatalogAssembly, InstalledPythonLoaderIsUsedByDefault) {
  set_python_tool_loader(python_tools({{"from_hook", "h.py"}}));
  auto r = assemble_tool_catalog({}, {}, "/p");
  set_python_tool_loader(nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->python("from_hook"), nullptr);
}
