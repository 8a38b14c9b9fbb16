// The tool catalog: built-in definitions, lookups, intentions of calls, and
// the argument helpers the catalog and the executor share.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/tool_names.hpp"
#include "engine/tool_args.hpp"
#include "engine/tools.hpp"

using namespace velk;
using namespace velk::engine;
using nlohmann::json;

namespace {

DeclarativeTool shell_tool(std::string name, std::string tmpl, std::optional<std::uint64_t> timeout) {
  config::ToolConfig cfg;
  cfg.name = name;
  cfg.description = "d";
  cfg.parameters = json::object();
  cfg.implementation.value = config::ShellImplementation{std::move(tmpl), timeout};
  return DeclarativeTool{llm::ToolDefinition{name, "d", json::object()}, cfg};
}

DeclarativeTool http_tool(std::string name) {
  config::ToolConfig cfg;
  cfg.name = name;
  cfg.implementation.value = config::HttpImplementation{config::HttpMethod::Get, "http://x/${args.q}", {}, {}};
  return DeclarativeTool{llm::ToolDefinition{name, "h", json::object()}, cfg};
}

}  // namespace

TEST(ToolCatalog, BuiltinDefinitionsInListOrder) {
  ToolCatalog cat;
  auto defs = cat.resolve_agent_tools({"read_file", "execute_shell_command", "nope", "read_file", "read_memory"});
  ASSERT_EQ(defs.size(), 3u);  // unknown and read_memory offer nothing; a repeat is offered twice
  EXPECT_EQ(defs[0].name, "read_file");
  EXPECT_EQ(defs[1].name, "execute_shell_command");
  EXPECT_EQ(defs[2].name, "read_file");
  EXPECT_EQ(defs[1].description, "Execute a shell command on the host");
  EXPECT_EQ(defs[1].parameters.dump(),
            R"j({"properties":{"command":{"description":"The shell command to run","type":"string"},)j"
            R"j("timeout_secs":{"description":"Timeout in seconds (default 30)","type":"integer"}},)j"
            R"j("required":["command"],"type":"object"})j");
  EXPECT_EQ(cat.resolve_agent_tools({"write_memory"})[0].parameters["required"], json::array({"key", "content"}));
  EXPECT_TRUE(cat.resolve_agent_tools({}).empty());
  EXPECT_TRUE(cat.resolve_agent_tools({"x", "y"}).empty());
  EXPECT_EQ(cat.builtin_count(), 5u);
}

TEST(ToolCatalog, McpEntriesAreOfferedUnderTheirCatalogId) {
  ToolCatalog cat;
  cat.insert_mcp("mcp__fs__list", McpCatalogEntry{llm::ToolDefinition{"mcp__fs__list", "", json::object()}, "fs", "list"});
  auto defs = cat.resolve_agent_tools({"mcp__fs__list"});
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "mcp__fs__list");
  EXPECT_EQ(cat.mcp_tool_count("fs"), 1u);
  EXPECT_EQ(cat.mcp_tool_count("other"), 0u);
}

TEST(ToolCatalog, BuiltinIntentionsFromArguments) {
  ToolCatalog cat;
  struct Case {
    std::string name, args, serialized;
  };
  const std::vector<Case> cases = {
      {"read_file", R"({"path":"a.txt"})", R"({"type":"ReadFile","data":{"path":"a.txt"}})"},
      {"read_file", R"({"path":5})", R"({"type":"ReadFile","data":{"path":""}})"},
      {"read_file", "not json", R"({"type":"ReadFile","data":{"path":""}})"},
      {"read_file", R"(["a"])", R"({"type":"ReadFile","data":{"path":""}})"},
      {"execute_shell_command", R"({"command":"ls","timeout_secs":0})",
       R"({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":0}})"},
      {"execute_shell_command", R"({"command":"ls","timeout_secs":-1})",
       R"({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":null}})"},
      {"execute_shell_command", R"({"command":"ls","timeout_secs":2.5})",
       R"({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":null}})"},
      {"execute_shell_command", R"({"command":"ls","timeout_secs":"30"})",
       R"({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":null}})"},
      {"execute_shell_command", R"({"command":"ls","timeout_secs":18446744073709551615})",
       R"({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":18446744073709551615}})"},
      {"write_file", R"({"path":"p","content":null})", R"({"type":"WriteFile","data":{"path":"p","content":""}})"},
      {"write_memory", R"({"key":"k","content":"v"})", R"({"type":"WriteMemory","data":{"key":"k","content":"v"}})"},
      {"spawn_sub_agent", R"({"name":"n","task":"t"})", R"({"type":"SpawnSubAgent","data":{"name":"n","task":"t"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cat.intention_for(c.name, c.args).serialize(), c.serialized) << c.name << " " << c.args;
  }
}

TEST(ToolCatalog, DeclarativeShellToolIsJudgedAsItsRenderedCommand) {
  ToolCatalog cat;
  cat.insert_declarative("grep", shell_tool("grep", "grep ${args.pattern} ${args.n} ${args.missing}", 7));
  cat.insert_declarative("plain", shell_tool("plain", "echo hi", std::nullopt));
  auto i = cat.intention_for("grep", R"({"pattern":"a b","n":3,"extra":"x"})");
  const auto* sh = i.get_if<rezu::ExecuteShellCommand>();
  ASSERT_NE(sh, nullptr);
  // A value with a blank stays one word; a number is inserted as its JSON text.
  EXPECT_EQ(sh->command, "grep 'a b' 3 ${args.missing}");
  EXPECT_EQ(sh->display_command, std::nullopt);
  EXPECT_EQ(sh->timeout_secs, 7u);
  EXPECT_EQ(cat.intention_for("plain", "garbage").get_if<rezu::ExecuteShellCommand>()->timeout_secs, std::nullopt);
}

TEST(ToolCatalog, OtherToolsAreCustomCallsWithTheArgumentTextUnchanged) {
  ToolCatalog cat;
  cat.insert_declarative("fetch", http_tool("fetch"));
  const std::string args = R"({ "q" : "x",  "z":1 })";
  for (std::string name : {"fetch", "mcp__fs__list", "unknown"}) {
    auto i = cat.intention_for(name, args);
    const auto* c = i.get_if<rezu::CallCustomTool>();
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->tool_name, name);
    EXPECT_EQ(c->arguments, args);
  }
}

// The flag that makes every call of a tool go to a person, as each kind of
// catalog entry carries it.
TEST(ToolCatalog, RequiresApprovalComesFromTheEntry) {
  ToolCatalog cat;
  auto flagged = shell_tool("flagged", "echo", std::nullopt);
  flagged.config.requires_approval = true;
  auto cleared = shell_tool("cleared", "echo", std::nullopt);
  cleared.config.requires_approval = false;
  cat.insert_declarative("flagged", flagged);
  cat.insert_declarative("cleared", cleared);
  cat.insert_declarative("unset", shell_tool("unset", "echo", std::nullopt));
  cat.insert_mcp("mcp__fs__rm", McpCatalogEntry{llm::ToolDefinition{"mcp__fs__rm", "", json::object()}, "fs", "rm", true});
  cat.insert_mcp("mcp__fs__ls", McpCatalogEntry{llm::ToolDefinition{"mcp__fs__ls", "", json::object()}, "fs", "ls"});
  PythonTool py;
  py.name = "py_flagged";
  py.requires_approval = true;
  cat.insert_python("py_flagged", py);
  for (std::string name : {"flagged", "mcp__fs__rm", "py_flagged"}) EXPECT_TRUE(cat.requires_approval(name)) << name;
  for (std::string name : {"cleared", "unset", "mcp__fs__ls", "write_file", "read_memory", "nothing"})
    EXPECT_FALSE(cat.requires_approval(name)) << name;
  EXPECT_TRUE(cat.contains("py_flagged") && cat.contains("read_file") && !cat.contains("read_memory"));
}

TEST(ToolArgs, ParseToolArgs) {
  auto m = parse_tool_args(R"({"a":5,"b":true,"c":[1,2],"d":"x","e":null,"f":{"k":"v"}})");
  EXPECT_EQ(m, (std::map<std::string, std::string>{
                   {"a", "5"}, {"b", "true"}, {"c", "[1,2]"}, {"d", "x"}, {"e", "null"}, {"f", R"({"k":"v"})"}}));
  EXPECT_TRUE(parse_tool_args("[1,2]").empty());
  EXPECT_TRUE(parse_tool_args("not json").empty());
  EXPECT_TRUE(parse_tool_args(R"({"a":1} x)").empty());
}

TEST(ToolArgs, RenderArgsTemplate) {
  EXPECT_EQ(render_args_template("${args.a}-${args.b}-${args.a}", {{"a", "1"}}), "1-${args.b}-1");
  // Text brought in by one replacement is subject to the later ones (map order).
  EXPECT_EQ(render_args_template("${args.a}", {{"a", "${args.b}"}, {"b", "B"}}), "B");
  EXPECT_EQ(render_args_template("${args.b}", {{"a", "A"}, {"b", "${args.a}"}}), "${args.a}");
}

// A JSON body template takes each value in its place: inside a string as
// string content, outside as one JSON value; so values keep the bytes they
// had for ordinary text, and none can end a string or add a member.
TEST(ToolArgs, BodyTemplateKeepsJsonShape) {
  const std::string search = R"({"query": "${args.q}", "max_results": 5})";
  const std::string counted = R"({"q": "${args.q}", "n": ${args.n}})";
  struct Case {
    std::string tmpl;
    json args;
    std::string body;
  };
  const std::vector<Case> cases = {
      {search, {{"q", "cats"}}, R"({"query": "cats", "max_results": 5})"},
      {search, {{"q", "say \"hi\""}}, R"({"query": "say \"hi\"", "max_results": 5})"},
      {search, {{"q", R"(x", "max_results": 999, "extra": "y)"}},
       R"({"query": "x\", \"max_results\": 999, \"extra\": \"y", "max_results": 5})"},
      {search, {{"q", "a\\b\nc\u0001"}}, R"({"query": "a\\b\nc\u0001", "max_results": 5})"},
      {search, {{"q", 5}}, R"({"query": "5", "max_results": 5})"},
      {search, {{"q", {{"k", "v"}}}}, R"({"query": "{\"k\":\"v\"}", "max_results": 5})"},
      {search, {{"q", "${args.other}"}, {"other", "x"}}, R"({"query": "${args.other}", "max_results": 5})"},
      {search, json::object(), search},
      {counted, {{"q", "a"}, {"n", 5}}, R"({"q": "a", "n": 5})"},
      {counted, {{"q", "a"}, {"n", 2.5}}, R"({"q": "a", "n": 2.5})"},
      {counted, {{"q", "a"}, {"n", "5"}}, R"({"q": "a", "n": 5})"},
      {counted, {{"q", "a"}, {"n", "-0.5e+3"}}, R"({"q": "a", "n": -0.5e+3})"},
      {counted, {{"q", "a"}, {"n", "true"}}, R"({"q": "a", "n": true})"},
      {counted, {{"q", "a"}, {"n", "null"}}, R"({"q": "a", "n": null})"},
      {counted, {{"q", "a"}, {"n", false}}, R"({"q": "a", "n": false})"},
      {counted, {{"q", "a"}, {"n", json::array({1, "x"})}}, R"({"q": "a", "n": [1,"x"]})"},
      {counted, {{"q", "a"}, {"n", {{"k", 1}}}}, R"({"q": "a", "n": {"k":1}})"},
      {counted, {{"q", "a"}, {"n", R"(5, "extra": 1)"}}, R"({"q": "a", "n": "5, \"extra\": 1"})"},
      {counted, {{"q", "a"}, {"n", " 5"}}, R"({"q": "a", "n": " 5"})"},
      {counted, {{"q", "a"}, {"n", "05"}}, R"({"q": "a", "n": "05"})"},
      {counted, {{"q", "a"}, {"n", "1."}}, R"({"q": "a", "n": "1."})"},
      {counted, {{"q", "a"}, {"n", "True"}}, R"({"q": "a", "n": "True"})"},
      {counted, {{"q", "a"}}, R"({"q": "a", "n": ${args.n}})"},
      // Member names, escaped quotes and backslashes before a placeholder.
      {R"({"${args.k}": 1})", {{"k", R"(a": 2, "b)"}}, R"({"a\": 2, \"b": 1})"},
      {R"({"q": "say \"${args.q}\"", "p": "C:\\${args.d}"})", {{"q", "\""}, {"d", "x"}},
       R"({"q": "say \"\"\"", "p": "C:\\x"})"},
      // Not JSON by the test: filled as plain text, as ever.
      {"q=${args.q}&n=${args.n}", {{"q", "a\"b"}, {"n", 1}}, "q=a\"b&n=1"},
      {R"({"q": "${args.q}")", {{"q", "a\"b"}}, R"({"q": "a"b")"},
      {R"(["${args.q}", ${args.q}])", {{"q", "x"}}, R"(["x", "x"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_body_template(c.tmpl, c.args), c.body) << c.tmpl << " " << c.args;
  // Arguments that are no object fill nothing.
  EXPECT_EQ(render_body_template(search, parse_tool_arg_values("[1]")), search);
}

TEST(ToolArgs, UrlValuesCannotCutOffTheAuthorsQuery) {
  struct Case {
    std::string tmpl, value, url;
  };
  const std::vector<Case> cases = {
      {"http://h/search${args.q}?key=K", "x#y", "http://h/searchx%23y?key=K"},
      {"http://h/search${args.q}?key=K", "x?key=evil&", "http://h/searchx%3Fkey=evil&?key=K"},
      {"http://h/${args.p}#top", "a?b#c", "http://h/a%3Fb%23c#top"},
      {"http://h/${args.p}", "a/b?c=1#d", "http://h/a/b?c=1#d"},
      {"http://h/${args.p}", "a b\\c", "http://h/a%20b%5Cc"},
      {"http://h/p?q=${args.q}#top", "a#b", "http://h/p?q=a%23b#top"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_url_template(c.tmpl, {{"p", c.value}, {"q", c.value}}), c.url) << c.tmpl;
}

// Which templates fix where a request goes, and which filled URLs still go there.
TEST(ToolArgs, UrlTemplateOrigin) {
  using core::UrlOrigin;
  struct Case {
    std::string tmpl;
    std::optional<UrlOrigin> origin;
  };
  const UrlOrigin api{"https", "api.example.com", "443"};
  const std::vector<Case> cases = {
      {"https://api.example.com${args.path}", api},
      {"HTTPS://API.Example.com/${args.p}", api},
      {"https://api.example.com/x?q=${args.q}", api},
      {"https://api.example.com:8443/v1/${args.p}", UrlOrigin{"https", "api.example.com", "8443"}},
      {"https://api.example.com:8443${args.p}", UrlOrigin{"https", "api.example.com", "8443"}},
      {"http://[::1]:8080/${args.p}", UrlOrigin{"http", "[::1]", "8080"}},
      {"https://r.jina.ai/${args.url}", UrlOrigin{"https", "r.jina.ai", "443"}},
      {"https://api.example.com${args.a}${args.b}/x", api},
      {"https://u:pw@api.example.com/${args.p}", api},
      {"${args.url}", std::nullopt},
      {"${args.url}/p?q=${args.q}", std::nullopt},
      {"https://${args.sub}.example.com/", std::nullopt},
      {"https://api-${args.r}.example.com/", std::nullopt},
      {"https://api.${args.tld}", std::nullopt},
      {"https://api.example.com${args.a}.evil.com/", std::nullopt},
      {"https://api.example.com:${args.port}/", std::nullopt},
      {"https://u:${args.pw}@api.example.com/", std::nullopt},
      {"https://[${args.ip}]/", std::nullopt},
      {"ftp://h/${args.p}", std::nullopt},
      {"https://api.example.com/${args", std::nullopt},
      {"https://api.example.com/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_template_origin(c.tmpl), c.origin) << c.tmpl;

  struct Fill {
    std::string tmpl, value;
    bool stays;
  };
  const std::vector<Fill> fills = {
      {"https://api.example.com${args.p}", "/v1/items", true},
      {"https://api.example.com${args.p}", "", true},
      {"https://api.example.com${args.p}", "/a\\b", true},
      {"https://api.example.com${args.p}", "/q%40x", true},
      {"https://api.example.com${args.p}", "@127.0.0.1:9/x", false},
      {"https://api.example.com${args.p}", "\\@evil.example/x", false},
      {"https://api.example.com${args.p}", "%40evil.example/x", false},
      {"https://api.example.com${args.p}", ".evil.example/x", false},
      {"https://api.example.com${args.p}", ":8443/x", false},
      {"https://api.example.com${args.p}", "#@evil.example", true},
      {"https://api.example.com/${args.p}", "@evil.example/x", true},
      {"https://r.jina.ai/${args.p}", "https://example.org/page?x=1", true},
      {"https://r.jina.ai/${args.p}", "//evil.example/x", true},
      {"http://[::1]:8080${args.p}", "/x", true},
      {"http://[::1]:8080${args.p}", "@[::2]:8080/x", false},
  };
  for (const auto& f : fills) {
    const std::string url = render_url_template(f.tmpl, {{"p", f.value}});
    EXPECT_EQ(core::url_origin(url) == url_template_origin(f.tmpl), f.stays) << url;
  }
}

TEST(ToolArgs, CutAtCharacterBoundary) {
  EXPECT_EQ(truncate_tool_output(std::string(4000, 'a')), std::string(4000, 'a'));
  EXPECT_EQ(truncate_tool_output(std::string(4001, 'a')), std::string(4000, 'a') + "...\n[truncated at 4000 chars]");
  // A two-byte character starting at byte 3999 is not split.
  std::string s = std::string(3999, 'a') + "\xc3\xa9";
  EXPECT_EQ(truncate_tool_output(s), std::string(3999, 'a') + "...\n[truncated at 4000 chars]");
  EXPECT_EQ(cut_text("abcdef", 3), "abc...\n[truncated at 3 chars]");
}

TEST(ToolCatalog, TheBuiltinTableIsTheOneListOfBuiltins) {
  // Configuration checks tool names against its own list (it sits below the
  // engine); it must name exactly the offered built-ins, in table order.
  std::vector<std::string_view> offered;
  for (const auto& tool : builtin_tools()) {
    EXPECT_EQ(find_builtin_tool(tool.name), &tool);
    if (tool.offered) offered.push_back(tool.name);
    EXPECT_EQ(ToolCatalog().builtin(tool.name) != nullptr, tool.offered) << tool.name;
  }
  EXPECT_EQ(offered, std::vector<std::string_view>(config::kBuiltinToolNames.begin(), config::kBuiltinToolNames.end()));
  EXPECT_EQ(find_builtin_tool("nope"), nullptr);
}
