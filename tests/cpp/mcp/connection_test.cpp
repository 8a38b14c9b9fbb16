#include "mcp/connection.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/signals.hpp"
#include "mcp/registry.hpp"
#include "stand_in.hpp"

namespace velk::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::expect_no_children;
using testing::stand_in;
using testing::TempDir;

McpSpawnParams params(std::vector<std::string> command, std::map<std::string, std::string> env = {}) {
  return McpSpawnParams{"srv", std::move(command), std::nullopt, std::move(env)};
}

// Returns null after recording the failure, because an ASSERT can't be used in a function that
// returns a value; callers assert the pointer before use. SIGPIPE is ignored first, since a write
// to a server that has gone would otherwise end the test program instead of failing with an error.
std::shared_ptr<McpConnection> start(std::vector<std::string> args, std::chrono::milliseconds call_timeout = 10s) {
  core::ignore_sigpipe();
  auto c = McpConnection::spawn(params(stand_in(std::move(args))), 10s, call_timeout);
  EXPECT_TRUE(c) << (c ? "" : c.error().display());
  return c ? *c : nullptr;
}

// Folds result and error into one string, so a test can compare either in one line; errors start
// with ERROR to keep them apart from a tool's text.
std::string call_text(McpConnection& c, const std::string& tool, const json& args = json::object()) {
  auto r = McpRegistry::call_tool(c, tool, args);
  if (!r) return "ERROR " + r.error().display();
  return r->to_text().first;
}

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(McpConnection, HandshakeListAndCallOnTheWire) {
  TempDir dir("mcp_wire");
  auto log = dir.path / "wire.log";
  {
    auto c = start({"--log", log.string()});
    ASSERT_TRUE(c);
    auto tools = c->list_tools();
    ASSERT_TRUE(tools) << tools.error().display();
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[0].name, "echo");
    EXPECT_EQ((*tools)[0].description, "echoes");
    EXPECT_EQ((*tools)[0].input_schema(), json::parse(R"({"type":"object"})"));
    EXPECT_EQ((*tools)[1].name, "add");
    EXPECT_FALSE((*tools)[1].description);
    // The arguments are sent with members sorted by name, so b, a comes back as a, b.
    EXPECT_EQ(call_text(*c, "echo", json{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
    c->shutdown(100ms);
  }
  // The log is read after shutdown, when the server has finished with it. Ids count requests from
  // 1 and the notification has none, which is why tools/list is 2 and not 3.
  EXPECT_EQ(read_lines(log), (std::vector<std::string>{
                                 R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"velk-core","version":"0.5.1"},"protocolVersion":"2024-11-05"}})",
                                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                 R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                                 R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"a":"x","b":1},"name":"echo"}})",
                             }));
  expect_no_children();
}

// The child doesn't inherit the environment: it gets the given variables, plus this process's PATH
// when they name none. The loop runs once for either source of PATH.
TEST(McpConnection, ChildSeesOnlyItsEnvironmentPathAndWorkingDirectory) {
  TempDir dir("mcp_env");
  for (bool own_path : {false, true}) {
    std::map<std::string, std::string> env{{"ONLY", "1"}};
    if (own_path) env["PATH"] = "/usr/bin:/bin";
    McpSpawnParams p = params(stand_in(), env);
    p.working_directory = dir.path.string();
    auto c = McpConnection::spawn(p, 10s, 10s);
    ASSERT_TRUE(c) << c.error().display();
    auto seen = json::parse(call_text(**c, "env"));
    json vars = seen["env"];
    vars.erase("LC_CTYPE");  // the interpreter may set it for itself
    EXPECT_EQ(vars, (json{{"ONLY", "1"}, {"PATH", own_path ? "/usr/bin:/bin" : std::getenv("PATH")}}));
    EXPECT_EQ(std::filesystem::path(seen["cwd"].get<std::string>()), std::filesystem::canonical(dir.path));
  }
  expect_no_children();
}

TEST(McpConnection, HandshakeFailures) {
  core::ignore_sigpipe();
  struct Case {
    std::vector<std::string> command;
    std::string text;
  } cases[] = {
      {stand_in({"--init", "hang"}), "transport: request timed out"},
      {stand_in({"--init", "error"}), "transport: rpc error -32600: no thanks"},
      {stand_in({"--init", "exit"}), "transport: transport closed"},
      {{"velk-no-such-server-xyz"}, "spawn failed: No such file or directory (os error 2)"},
      {{}, "server config invalid: empty command"},
  };
  for (const auto& c : cases) {
    // The 500 ms limit is what ends the server that hangs; in the other cases an error, an exit or
    // a failed start ends the handshake sooner.
    auto r = McpConnection::spawn(params(c.command), 500ms, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
    expect_no_children();  // a failed handshake leaves no process behind
  }
  EXPECT_TRUE(McpConnection::spawn(params(stand_in({"--init", "empty"})), 10s, 10s)) << "any result is accepted";
  expect_no_children();
}

TEST(McpConnection, ToolListsAreReadStrictly) {
  struct Case {
    std::vector<std::string> args;
    std::string outcome;  // tool names joined, or the error
  } cases[] = {
      {{"--tools", "[]"}, ""},
      {{"--tools", R"([{"name":"x","description":null,"extra":1}])"}, "x"},
      {{"--list", "missing"}, "malformed server response: response missing `tools` field"},
      {{"--list", "bad"}, "malformed server response: invalid type: integer `5`, expected a string"},
      {{"--tools", R"({"name":"x"})"}, "malformed server response: invalid type: map, expected a sequence"},
      {{"--tools", R"([{"name":"x"},7])"}, "malformed server response: invalid type: integer `7`, expected struct McpTool"},
      {{"--tools", R"([{"description":"d"}])"}, "malformed server response: missing field `name`"},
      {{"--tools", R"([{"name":"x","description":1}])"}, "malformed server response: invalid type: integer `1`, expected a string"},
      {{"--list", "error"}, "transport: rpc error -32603: cannot list"},
  };
  for (const auto& c : cases) {
    auto conn = start(c.args);
    ASSERT_TRUE(conn);
    auto tools = conn->list_tools();
    std::string outcome;
    if (!tools) {
      outcome = tools.error().display();
    } else {
      for (const auto& t : *tools) {
        outcome += t.name;
        // The accepted tool has a null description and no inputSchema; both must read as absent.
        EXPECT_FALSE(t.description);
        EXPECT_TRUE(t.input_schema().is_null());
      }
    }
    EXPECT_EQ(outcome, c.outcome) << c.args.back();
  }
}

TEST(McpConnection, ToolListTextsAreReadAsTheirJsonValues) {
  // Read straight from the text, a list gives what its JSON value gave:
  // the last of repeated names, members judged in the order of their names,
  // the schema as written.
  struct Case {
    std::string result;
    std::string outcome;  // name|description|schema per tool, or the error
  } cases[] = {
      {R"({"tools":[{"name":"a","inputSchema":{ "type" : "object" },"description":"d"}]})",
       R"(a|d|{ "type" : "object" };)"},
      {R"({"tools":[{"name":5}],"tools":[{"name":"b","name":"c","inputSchema":null}],"nextCursor":"x"})", "c||;"},
      {R"({"tools":[{"name":5,"description":true}]})",
       "malformed server response: invalid type: boolean `true`, expected a string"},
      {R"({"tools":[{"name":null}]})", "malformed server response: invalid type: null, expected a string"},
      {R"({"tools":[["a"]]})", "malformed server response: invalid type: sequence, expected struct McpTool"},
      {R"({"tools":"all"})", R"(malformed server response: invalid type: string "all", expected a sequence)"},
      {R"({"tool":[]})", "malformed server response: response missing `tools` field"},
      {R"([{"tools":[]}])", "malformed server response: response missing `tools` field"},
      {"null", "malformed server response: response missing `tools` field"},
  };
  // In the case with two tools members, the first list would fail on its name 5 but the later one
  // replaces it, and name c replaces b. In the case after it, description is judged before name,
  // so the boolean is reported and not the 5.
  for (const auto& c : cases) {
    auto tools = read_tools_list(c.result);
    std::string outcome;
    if (!tools) outcome = tools.error().display();
    for (const auto& t : tools.value_or(std::vector<McpTool>{}))
      outcome += t.name + "|" + t.description.value_or("") + "|" + t.input_schema_text + ";";
    EXPECT_EQ(outcome, c.outcome) << c.result;
  }
}

TEST(McpConnection, ToolListsKeepWhatTheFilterTakesWithinTheirBounds) {
  const ToolFilter only_b = [](std::string_view name) { return name == "b"; };
  auto kept = read_tools_list(
      R"({"tools":[{"name":"a","description":"da","inputSchema":{"x":1}},{"name":"b","description":"db","inputSchema":{}},{"name":"c"}]})",
      only_b);
  ASSERT_TRUE(kept) << kept.error().display();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].name, "b");
  EXPECT_EQ((*kept)[0].description, "db");
  EXPECT_EQ((*kept)[0].input_schema_text, "{}");
  // A tool that is not kept is checked all the same: the whole list fails.
  auto bad = read_tools_list(R"({"tools":[{"name":"a","description":5},{"name":"b"}]})", only_b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "malformed server response: invalid type: integer `5`, expected a string");

  auto list_of = [](std::size_t n) {
    std::string text = R"({"tools":[)";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + fmt::format(R"({{"name":"t{}"}})", i);
    return text + "]}";
  };
  // The count limit applies to listed tools, not kept ones: a list at the limit passes with
  // nothing kept, and one more fails although the filter would still take none.
  auto full = read_tools_list(list_of(kMaxListedTools), only_b);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->empty());
  auto too_many = read_tools_list(list_of(kMaxListedTools + 1), only_b);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().display(), fmt::format("malformed server response: tool list too long: more than {} "
                                                    "tools, the most one server may list",
                                                    kMaxListedTools));
  // The bytes of the whole result count, whatever holds them.
  const std::string padded = R"({"pad":")" + std::string(kMaxToolListBytes, 'x') + R"(","tools":[{"name":"b"}]})";
  // The filler alone is as long as the limit, so the members around it push the text over, with
  // just one tool in the list.
  auto too_large = read_tools_list(padded, only_b);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().display(),
            fmt::format("malformed server response: tool list too large: {} bytes, more than the {} one server "
                        "may list",
                        padded.size(), kMaxToolListBytes));
}

TEST(McpConnection, CallsRunConcurrentlyAndSurviveNoiseOnTheLine) {
  auto c = start({"--stderr-chatter"});
  ASSERT_TRUE(c);
  // The slow call is sent first and answered last.
  auto slow = std::async(std::launch::async, [&] { return call_text(*c, "slow", {{"seconds", 0.5}, {"text", "A"}}); });
  // Gives the slow call time to go out first. Its half second still has about 400 ms left, so the
  // fast reply overtakes it, and replies must be matched by id and not by order.
  std::this_thread::sleep_for(100ms);
  auto fast = std::async(std::launch::async, [&] { return call_text(*c, "slow", {{"seconds", 0}, {"text", "B"}}); });
  EXPECT_EQ(fast.get(), "B");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the fast reply came first";
  EXPECT_EQ(slow.get(), "A");

  // Lines sent ahead of the real reply that the reader must pass over: text that isn't JSON, a
  // reply to an id no call used, an empty line, a notification, and a request from the server,
  // which has an id as well as a method and so must not be taken for a reply.
  json noise = {{"lines",
                 {"garbage\n", "{\"id\":999,\"result\":1}\n", "\n", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\"}\n",
                  "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"sampling/createMessage\"}\n"}},
                {"then", {{"content", {{{"type", "text"}, {"text", "still fine"}}}}}}};
  EXPECT_EQ(call_text(*c, "raw", noise), "still fine");
}

TEST(McpConnection, CrashedHungAndErroringServers) {
  // A short call limit makes the hung call fail soon. The timeout belongs to that call alone: the
  // same connection then delivers an rpc error and an echo.
  auto hung = start({}, 300ms);
  ASSERT_TRUE(hung);
  EXPECT_EQ(call_text(*hung, "hang"), "ERROR transport: request timed out");
  EXPECT_EQ(call_text(*hung, "error"), "ERROR transport: rpc error -32001: boom");
  EXPECT_EQ(call_text(*hung, "echo", json{{"k", 1}}), R"({"k":1})") << "still usable";

  // The 60 s call limit and the 30 s bound below tell two ways to fail apart: an end noticed at
  // once passes, one found at the deadline doesn't.
  auto crashed = start({}, 60s);
  ASSERT_TRUE(crashed);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call_text(*crashed, "die"), "ERROR transport: transport closed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "not at the call deadline";
  // The reader has stopped: later requests fail at once, without a write.
  auto after = crashed->transport().request("tools/list", nullptr, 60s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "transport closed");
}

TEST(McpConnection, AServerThatClosesItsOutputFailsLaterRequestsAtOnce) {
  // The stand-in closes its standard output after listing and keeps running;
  // a request that waited for its deadline would read "request timed out".
  auto c = start({"--close-stdout-after-list", "--ignore-eof"}, 60s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->list_tools());
  EXPECT_EQ(call_text(*c, "echo"), "ERROR transport: transport closed");
  // The server ignores end of input, so shutdown has to kill it after 100 ms.
  c->shutdown(100ms);
  expect_no_children();
}

TEST(McpConnection, StandardErrorIsDrainedWhateverItsBytes) {
  // A line that is not UTF-8 first, then ~150 KB of diagnostics before every
  // reply: more than the pipe holds, so the server stalls unless every byte
  // is read.
  auto c = start({"--stderr-bytes", "--stderr-chatter"});
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call_text(*c, "echo", json{{"i", i}}), fmt::format(R"({{"i":{}}})", i));
}

TEST(McpConnection, AFailedHandshakeCarriesTheLastLinesOfStandardError) {
  core::ignore_sigpipe();
  std::vector<std::string> args{"--stderr-bytes"};
  for (int i = 0; i < 25; ++i) args.insert(args.end(), {"--stderr-text", fmt::format("line {}", i)});
  args.insert(args.end(), {"--init", "error"});
  auto r = McpConnection::spawn(params(stand_in(args)), 10s, 10s);
  ASSERT_FALSE(r);
  std::vector<std::string> expected;
  for (int i = 5; i < 25; ++i) expected.push_back(fmt::format("line {}", i));
  EXPECT_EQ(r.error().server_stderr, expected) << "the last 20 lines, as bytes";
  EXPECT_EQ(r.error().display(), "transport: rpc error -32600: no thanks");
  expect_no_children();
}

TEST(McpConnection, AnEndlessLineFailsTheTransport) {
  core::ignore_sigpipe();
  // With a 60 s handshake limit, "transport closed" rather than "request timed out" shows that the
  // line ended the transport, not the deadline.
  auto r = McpConnection::spawn(params(stand_in({"--endless-line"})), 60s, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "transport: transport closed");
  expect_no_children();
}

// Whether `pid` still runs (a zombie waiting for its parent does not).
bool running(pid_t pid) {
  // Reads an empty text when the process has no /proc entry, which then counts as not running.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The stat line is pid, (name), state. The name may itself hold blanks and parentheses, so the
  // last closing one is the mark: in "12 (a) b) S 1" it is the one after b, and the state S is two
  // characters on.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whether `pid` stops running within a few seconds (a kill is delivered
// asynchronously).
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(McpConnection, ShutdownClosesInputFirstThenKillsTheWholeGroup) {
  TempDir dir("mcp_shutdown");
  // A server that leaves at end of input does so by itself.
  auto polite = start({"--exit-marker", (dir.path / "left").string()});
  ASSERT_TRUE(polite);
  // The server is expected to leave within the 10 s grace; the marker it writes on leaving shows
  // that it was not killed.
  polite->shutdown(10s);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "left"));

  // One that ignores it is killed at the end of the grace, with its child.
  auto stubborn = start({"--fork-child", (dir.path / "child.pid").string(), "--ignore-eof"});
  ASSERT_TRUE(stubborn);
  ASSERT_TRUE(stubborn->list_tools());  // the child's pid is written by now
  const pid_t child = std::stoi(read_lines(dir.path / "child.pid").at(0));
  EXPECT_TRUE(running(child));
  stubborn->shutdown(100ms);
  // The child belongs to the server, so this process can't wait for it and has to watch /proc; a
  // kill of the server alone would leave it running.
  EXPECT_TRUE(ends_soon(child));
  polite.reset();
  stubborn.reset();
  expect_no_children();
}

TEST(McpConnection, ShutdownKillsAfterTheGraceAndIsIdempotent) {
  auto c = start({"--ignore-eof"});
  ASSERT_TRUE(c);
  // Taken now, since pid() is empty after shutdown.
  const pid_t pid = *c->pid();
  // The stand-in does not leave at end of input.
  const auto t0 = std::chrono::steady_clock::now();
  c->shutdown(200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  // Signal 0 sends nothing and just asks whether the pid exists. A zombie still exists, so -1
  // shows more than that the process has stopped.
  EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped";
  EXPECT_FALSE(c->pid());
  // A second shutdown has nothing left to wait for: it returns without
  // spending its grace, however slow the machine.
  const auto t1 = std::chrono::steady_clock::now();
  c->shutdown(120s);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 120s) << "second shutdown returns at once";
  EXPECT_FALSE(McpRegistry::call_tool(*c, "echo", json::object()));
  c.reset();
  expect_no_children();
}

TEST(McpConnection, DroppingAConnectionKillsItsProcess) {
  auto c = start({});
  ASSERT_TRUE(c);
  const pid_t pid = *c->pid();
  // Without a shutdown call, giving up the pointer must itself kill and reap the server before it
  // returns, as the next line checks the pid at once.
  c.reset();
  EXPECT_EQ(::kill(pid, 0), -1);
  expect_no_children();
}

}  // namespace
}  // namespace velk::mcp
