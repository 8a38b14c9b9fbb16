// The action executor on a temporary project: the pool shell, declarative
// shell and HTTP tools (stand-in server on 127.0.0.1), Python tools through
// their caller, and the built-in fallback.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "../support/stand_in_server.hpp"
#include "engine/tool_args.hpp"
#include "runtime/action_executor.hpp"
#include "tools_support.hpp"

using namespace velk;
using namespace velk::engine;
using namespace velk::runtime;
using nlohmann::json;

namespace {

// Tests fill the catalog first and then use `call`, which builds the executor on first use. The
// catalog is held as non-const so that tools can still be added to it.
struct ExecFixture : velk::testing::ToolsFixture {
  std::shared_ptr<ToolCatalog> catalog = std::make_shared<ToolCatalog>();
  ShellSessionPoolPtr pool;
  std::unique_ptr<StandardActionExecutor> exec;

  ExecFixture() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    pool = ShellSessionPool::create(config::ShellConfig{}, bus);
  }
  void ready() { exec = std::make_unique<StandardActionExecutor>(catalog, pool); }

  // The `ctx` of the fixture is the same for each call, so the calls of one test belong to one run
  // and share its shell.
  ToolOutcome call(std::string_view name, std::string_view args) {
    if (!exec) ready();
    return exec->execute(name, args, ctx);
  }

  // The name serves as catalog key, definition name and configuration name alike. Without
  // `timeout` the tool's configuration holds none.
  void add_shell(std::string name, std::string tmpl, std::optional<std::uint64_t> timeout = std::nullopt) {
    config::ToolConfig cfg;
    cfg.name = name;
    cfg.implementation.value = config::ShellImplementation{std::move(tmpl), timeout};
    catalog->insert_declarative(name, DeclarativeTool{llm::ToolDefinition{name, "", json::object()}, cfg});
  }
  // Works like `add_shell` but stores an HTTP implementation: method, URL template, header
  // templates and an optional body template.
  void add_http(std::string name, config::HttpImplementation http) {
    config::ToolConfig cfg;
    cfg.name = name;
    cfg.implementation.value = std::move(http);
    catalog->insert_declarative(name, DeclarativeTool{llm::ToolDefinition{name, "", json::object()}, cfg});
  }
};

}  // namespace

TEST(ExecutorShell, ResultShapes) {
  ExecFixture f;
  struct Case {
    std::string args;
    ToolOutcome out;
  };
  // A success returns the standard output without its final line break and leaves the error stream
  // out; a failure shows the exit code and both streams. The cap is 4000 characters on success and
  // 2000 for the error stream of a failure. "timeout_secs" may be a numeric string or a fraction.
  // Exit codes are set in a subshell, "(exit 4)", because a bare exit would end the shell that the
  // cases share. The raw strings with delimiter j need it, as their text contains the sequence
  // that would end a plain one.
  const std::vector<Case> cases = {
      {R"({"command":"echo hi"})", ToolOutcome::ok("hi")},
      {R"({"command":"true"})", ToolOutcome::ok("(no output)")},
      {R"({"command":"echo only-err >&2"})", ToolOutcome::ok("(no output)")},
      {R"({"command":"false"})", ToolOutcome::fail("exit code 1\nstdout: \nstderr: ")},
      {R"j({"command":"echo o; echo e >&2; (exit 4)","timeout_secs":"10"})j", ToolOutcome::fail("exit code 4\nstdout: o\nstderr: e")},
      {R"({"command":"head -c 5000 /dev/zero | tr '\\0' a"})",
       ToolOutcome::ok(std::string(4000, 'a') + "...\n[truncated at 4000 chars]")},
      {R"j({"command":"head -c 2500 /dev/zero | tr '\\0' b >&2; (exit 2)","timeout_secs":2.5})j",
       ToolOutcome::fail("exit code 2\nstdout: \nstderr: " + std::string(2000, 'b') + "...\n[truncated at 2000 chars]")},
      {"{", ToolOutcome::fail("invalid tool arguments JSON: EOF while parsing an object at line 1 column 1")},
      {"{}", ToolOutcome::fail("missing 'command' argument")},
      {R"({"command":5})", ToolOutcome::fail("missing 'command' argument")},
      {R"(["echo"])", ToolOutcome::fail("missing 'command' argument")},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call("execute_shell_command", c.args), c.out) << c.args;
}

TEST(ExecutorShell, RunStreamSharesOneShellAndTimeoutsAreReported) {
  ExecFixture f;
  EXPECT_TRUE(f.call("execute_shell_command", R"({"command":"cd sub 2>/dev/null || mkdir sub && cd sub"})").success);
  // A separate call sees the directory set by the one before, which works because both run in one
  // shell process.
  EXPECT_EQ(f.call("execute_shell_command", R"({"command":"pwd"})"), ToolOutcome::ok((f.root() / "sub").string()));
  // The sleep is far longer than the limit of one second, so the timeout has to end it. What was
  // printed before that, "part", must still be reported.
  auto timed_out = f.call("execute_shell_command", R"({"command":"echo part; sleep 20","timeout_secs":1})");
  EXPECT_FALSE(timed_out.success);
  // The shell may report the terminated child on its error stream.
  EXPECT_EQ(timed_out.text.rfind("command timed out after 1s\nstdout: part\nstderr: ", 0), 0u) << timed_out.text;
  // The shell survived the timeout and kept its directory.
  EXPECT_EQ(f.call("execute_shell_command", R"({"command":"pwd"})"), ToolOutcome::ok((f.root() / "sub").string()));
}

TEST(ExecutorShell, DeclarativeShellToolRendersItsTemplate) {
  ExecFixture f;
  // The single quotes matter to the shell: a placeholder that stays in the text would otherwise be
  // a bad substitution in bash.
  f.add_shell("say", "printf '%s|%s|%s' '${args.word}' '${args.n}' '${args.missing}'");
  f.add_shell("fail", "(exit 3)", 5);
  // The number 3 is rendered as its text, an argument without a placeholder is ignored, and a
  // placeholder without an argument stays as written.
  EXPECT_EQ(f.call("say", R"({"word":"hello","n":3,"unused":"x"})"), ToolOutcome::ok("hello|3|${args.missing}"));
  // Unlike the pool shell tool, a declarative one does not reject broken JSON. It runs as if no
  // arguments were given, so the placeholders remain.
  EXPECT_EQ(f.call("say", "not json"), ToolOutcome::ok("${args.word}|${args.n}|${args.missing}"));
  EXPECT_EQ(f.call("fail", "{}"), ToolOutcome::fail("exit code 3\nstdout: \nstderr: "));
}

TEST(ExecutorHttp, RequestIsBuiltFromTheTemplates) {
  ExecFixture f;
  velk::testing::StandInServer server;
  // Answers are handed out in the order they were pushed, so the pushes have to match the order of
  // the calls below.
  server.push({200, "found it", "text/plain"});
  server.push({200, "posted", "text/plain"});
  f.add_http("get", {config::HttpMethod::Get, server.base_url() + "/search?q=${args.q}", {{"X-Key", "k-${args.id}"}}, {}});
  f.add_http("post", {config::HttpMethod::Post, server.base_url() + "/items", {}, R"({"name":"${args.name}"})"});

  EXPECT_EQ(f.call("get", R"({"q":"cats","id":7})"), ToolOutcome::ok("found it"));
  EXPECT_EQ(f.call("post", R"({"name":"x"})"), ToolOutcome::ok("posted"));
  auto reqs = server.received();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/search?q=cats");
  // The number 7 is rendered into the header as text, and the lookup finds the header in lower
  // case.
  EXPECT_EQ(reqs[0].header("x-key"), "k-7");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, R"({"name":"x"})");
  // A body does not bring a content type with it; a tool that needs one has to name it among its
  // headers.
  EXPECT_EQ(reqs[1].header("content-type"), std::nullopt);
}

TEST(ExecutorHttp, UrlValuesAreEncodedForTheirPlace) {
  ExecFixture f;
  velk::testing::StandInServer server;
  // The fixed "key" parameter behind the value shows whether a value can spill over: a raw "&"
  // would start another parameter and a raw "#" would cut off the rest.
  f.add_http("search", {config::HttpMethod::Get, server.base_url() + "/s?q=${args.q}&key=AUTHOR", {}, {}});
  f.add_http("whole", {config::HttpMethod::Get, "${args.url}/p?q=${args.q}", {}, {}});
  struct Case {
    std::string q, sent;
  };
  // Within the query, all but letters, digits and "-._~" is percent-encoded byte by byte, so é
  // gives %C3%A9. A percent sign is encoded as well: "%20" is sent as "%2520", since a value
  // counts as plain text and not as already encoded.
  const std::vector<Case> cases = {
      {"weather in paris", "weather%20in%20paris"},
      {"a&key=evil#x", "a%26key%3Devil%23x"},
      {"already%20encoded", "already%2520encoded"},
      {"a+b/c?d", "a%2Bb%2Fc%3Fd"},
      {"\u00e9t\u00e9", "%C3%A9t%C3%A9"},
      {"safe-._~", "safe-._~"},
      {"", ""},
  };
  for (const auto& c : cases) {
    server.push({200, "ok", "text/plain"});
    EXPECT_EQ(f.call("search", json{{"q", c.q}}.dump()), ToolOutcome::ok("ok")) << c.q;
  }
  // Before the "?" a whole URL passes, with only what cannot stand in a URL encoded.
  server.push({200, "ok", "text/plain"});
  // The scheme, host and slashes of "url" survive while its space becomes %20. The same template
  // encodes "q" as a query value, because it stands after the question mark.
  EXPECT_EQ(f.call("whole", json{{"url", server.base_url() + "/a b"}, {"q", "x y"}}.dump()), ToolOutcome::ok("ok"));
  auto reqs = server.received();
  ASSERT_EQ(reqs.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reqs[i].path, "/s?q=" + cases[i].sent + "&key=AUTHOR") << cases[i].q;
  }
  EXPECT_EQ(reqs.back().path, "/a%20b/p?q=x%20y");

  // A "?" inside a path value becomes %3F and cannot open the query early. Rendering is a single
  // pass: the value "${args.p}" is encoded as text and not replaced by "x?y". A placeholder
  // without a value stays as it is.
  EXPECT_EQ(render_url_template("http://h/${args.p}?a=${args.v}&b=${args.none}", {{"p", "x?y"}, {"v", "${args.p}"}}),
            "http://h/x%3Fy?a=%24%7Bargs.p%7D&b=${args.none}");
}

TEST(ExecutorHttp, StatusAndBodyLimits) {
  ExecFixture f;
  velk::testing::StandInServer server;
  // The bodies exceed the two caps, which differ: 3000 characters are cut to 2000 for an error
  // status, 9000 to 8000 for a success.
  server.push({500, std::string(3000, 'e'), "text/plain"});
  server.push({204, "", "text/plain"});
  server.push({200, std::string(9000, 'o'), "text/plain"});
  server.push({404, "nope", "text/plain"});
  f.add_http("h", {config::HttpMethod::Get, server.base_url() + "/", {}, {}});
  EXPECT_EQ(f.call("h", "{}"),
            ToolOutcome::fail("HTTP 500 Internal Server Error: " + std::string(2000, 'e') + "...\n[truncated at 2000 chars]"));
  // An empty body stays an empty text, without the "(no output)" that the shell tool would give.
  EXPECT_EQ(f.call("h", "{}"), ToolOutcome::ok(""));
  EXPECT_EQ(f.call("h", "{}"), ToolOutcome::ok(std::string(8000, 'o') + "...\n[truncated at 8000 chars]"));
  EXPECT_EQ(f.call("h", "{}"), ToolOutcome::fail("HTTP 404 Not Found: nope"));
}

TEST(ExecutorHttp, RequestFailuresKeepTheUrlOut) {
  ExecFixture f;
  int port = 0;
  {
    // The server lives just for this block, which yields a port number where nothing listens any
    // more.
    velk::testing::StandInServer gone;
    port = gone.port();
  }
  f.add_http("down", {config::HttpMethod::Get, fmt::format("http://127.0.0.1:{}/?token=s3cret", port), {}, {}});
  f.add_http("badheader", {config::HttpMethod::Get, "http://127.0.0.1:1/", {{"X-V", "${args.v}"}}, {}});
  auto down = f.call("down", "{}");
  EXPECT_FALSE(down.success);
  EXPECT_EQ(down.text.rfind("HTTP request failed: ", 0), 0u) << down.text;
  // The query of the URL can carry a token, so the error text, which goes back as the tool's
  // result, must not repeat it.
  EXPECT_EQ(down.text.find("s3cret"), std::string::npos);
  // The JSON escape turns into a real line break, which cannot stand in a header value, so the
  // request has to fail.
  auto bad = f.call("badheader", R"({"v":"a\nb"})");
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.text.rfind("HTTP request failed: ", 0), 0u) << bad.text;
}

TEST(ExecutorPython, ArgumentsAndFailures) {
  ExecFixture f;
  std::vector<json> seen;
  PythonTool ok_tool;
  ok_tool.name = "py";
  // `seen` is captured by reference and records the parsed arguments as the tool receives them.
  ok_tool.call = [&](const json& a) {
    seen.push_back(a);
    return ToolOutcome::ok("called");
  };
  PythonTool throwing;
  throwing.name = "boom";
  // The exception must not leave `execute`. It comes back as a failure that names the tool and
  // holds the exception's text.
  throwing.call = [](const json&) -> ToolOutcome { throw std::runtime_error("worker lost"); };
  f.catalog->insert_python("py", ok_tool);
  f.catalog->insert_python("boom", throwing);

  EXPECT_EQ(f.call("py", "  \n "), ToolOutcome::ok("called"));
  EXPECT_EQ(f.call("py", "[1,2]"), ToolOutcome::ok("called"));
  // Blank arguments arrive as an empty object, and an array arrives unchanged: the arguments need
  // not be an object.
  EXPECT_EQ(seen, (std::vector<json>{json::object(), json::array({1, 2})}));
  EXPECT_EQ(f.call("py", "{x"), ToolOutcome::fail("python tool 'py' invalid arguments json: key must be a string at line 1 column 2"));
  EXPECT_EQ(f.call("boom", "{}"), ToolOutcome::fail("python tool 'boom' join: worker lost"));
}

TEST(ExecutorDispatch, OtherNamesReachTheBuiltinCode) {
  ExecFixture f;
  f.write("notes.txt", "hello");
  EXPECT_EQ(f.call("read_file", R"({"path":"notes.txt"})"), ToolOutcome::ok("hello"));
  // The built-in code does not run this name and answers as it does for an invented one.
  EXPECT_EQ(f.call("spawn_sub_agent", R"({"name":"n","task":"t"})"), ToolOutcome::fail("unknown built-in tool: spawn_sub_agent"));
  EXPECT_EQ(f.call("made_up", "{}"), ToolOutcome::fail("unknown built-in tool: made_up"));
  // The "mcp__" prefix alone does not select the MCP path. The catalog has no entry for this name,
  // so it falls through to the built-in code.
  EXPECT_EQ(f.call("mcp__fs__list", "{}"), ToolOutcome::fail("unknown built-in tool: mcp__fs__list"));
}
