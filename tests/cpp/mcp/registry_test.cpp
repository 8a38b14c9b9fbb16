#include "mcp/registry.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/signals.hpp"
#include "events/store/factory.hpp"
#include "stand_in.hpp"

namespace velk::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::expect_no_children;
using testing::stand_in;
using testing::TempDir;

// An id is `mcp__<server>__<tool>`, and splitting it again works because neither segment may
// contain the separator. The pair "a_b" and "_x_" gives three underscores in a row: the split has
// to fall on the first two, giving back "_x_", since splitting at the last two would yield "a_b_"
// and "x_".
TEST(CatalogId, FormsChecksAndSplitsIds) {
  struct Case {
    std::string server, tool;
    std::string outcome;  // the id, or the segment message
  } cases[] = {
      {"fs", "read_file", "mcp__fs__read_file"},
      {"a_b", "_x_", "mcp__a_b___x_"},
      {"", "t", "empty segment"},
      {"s", "", "empty segment"},
      {"my__srv", "t", "segment 'my__srv' contains '__' (reserved separator)"},
      {"s", "bad__tool", "segment 'bad__tool' contains '__' (reserved separator)"},
      {"a__b", "c__d", "segment 'a__b' contains '__' (reserved separator)"},
  };
  for (const auto& c : cases) {
    auto id = catalog_id(c.server, c.tool);
    // Success and failure share one expected string, so a row that wrongly succeeds fails here by
    // showing its id. The row with two bad segments expects the server's message, which fixes the
    // order of the checks.
    EXPECT_EQ(id ? *id : id.error(), c.outcome);
    if (id) {
      EXPECT_EQ(parse_catalog_id(*id), (std::pair{c.server, c.tool}));
    }
  }
  // In turn: no prefix, no tool part, an empty server, an empty tool, one separator too many, and
  // a prefix in the wrong case. Parsing is thus as strict as forming an id.
  for (const char* not_id : {"read_file", "mcp__fs", "mcp____t", "mcp__fs__", "mcp__fs__a__b", "MCP__fs__t"})
    EXPECT_FALSE(parse_catalog_id(not_id)) << not_id;
}

TEST(CatalogId, KeptToolsBecomeCatalogEntriesOrFailTheBuild) {
  // By default a tool has no description and an empty schema text, the two gaps that the catalog
  // has to fill.
  auto tool = [](std::string name, std::string schema = {}) {
    return McpTool{std::move(name), std::nullopt, std::move(schema)};
  };
  // The map iterates in key order, so the "fs" entries come before "web", while tools within a
  // server keep their listed order. The indexes below depend on both.
  std::map<std::string, McpServerTools> ok{
      {"fs", {{tool("read", R"({"required": ["path"], "type": "object"})"), tool("list")}, true}},
      {"web", {{McpTool{"get", "fetches", {}}}, false}},
  };
  // The predicate says whether an id is already taken. A bare "read_file" blocks nothing here,
  // because the ids being built carry the `mcp__` prefix.
  auto entries = mcp_catalog_entries(ok, [](std::string_view id) { return id == "read_file"; });
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].id, "mcp__fs__read");
  // Parsed values are compared, so the order of members in the schema text does not matter.
  EXPECT_EQ((*entries)[0].input_schema, json::parse(R"({"type":"object","required":["path"]})"));
  EXPECT_TRUE((*entries)[0].requires_approval);
  EXPECT_EQ((*entries)[1].id, "mcp__fs__list");
  EXPECT_EQ((*entries)[1].description, "");
  // An empty schema becomes an object schema with no properties, so the entry still carries a
  // usable JSON schema.
  EXPECT_EQ((*entries)[1].input_schema, json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ((*entries)[2].server, "web");
  EXPECT_EQ((*entries)[2].tool, "get");
  EXPECT_EQ((*entries)[2].description, "fetches");
  EXPECT_FALSE((*entries)[2].requires_approval);

  // One bad tool fails the whole build instead of being dropped. The last row collides with no
  // existing id, as the predicate denies `mcp__fs__t`; the clash is between two tools of the same
  // build, and it gets the same message.
  struct Case {
    std::map<std::string, McpServerTools> tools;
    std::string message;
  } cases[] = {
      {{{"fs", {{tool("a__b")}, false}}}, "mcp catalog error: mcp tool 'a__b': segment 'a__b' contains '__' (reserved separator)"},
      {{{"fs", {{tool("")}, false}}}, "mcp catalog error: mcp tool '': empty segment"},
      {{{"", {{tool("t")}, false}}}, "mcp catalog error: mcp server name: empty segment"},
      {{{"fs", {{tool("taken")}, false}}}, "mcp catalog error: mcp tool id 'mcp__fs__taken' collides with existing entry"},
      {{{"fs", {{tool("t"), tool("t")}, false}}}, "mcp catalog error: mcp tool id 'mcp__fs__t' collides with existing entry"},
  };
  for (const auto& c : cases) {
    auto r = mcp_catalog_entries(c.tools, [](std::string_view id) { return id == "mcp__fs__taken"; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

// Items are joined by newlines. One is rendered as bare text only if its type is "text" and its
// text is a string; otherwise its JSON is printed, as for `{"type":"text","text":5}` or an item
// without a type. No items at all give "(no content)", whether the list is absent or empty.
TEST(McpCallResult, ReadAndRenderedAsText) {
  struct Case {
    const char* result;
    std::string text;  // or the error
    // Ignored for rows that expect a read error, since the loop moves on after comparing the
    // message.
    bool is_error;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"}]})", "a\n{\"data\":\"x\",\"type\":\"image\"}", false},
      {R"({})", "(no content)", false},
      {R"({"content":[],"isError":true})", "(no content)", true},
      {R"({"content":[{"type":"text","text":5},"s",{"text":"t"}],"isError":false,"other":1})",
       "{\"text\":5,\"type\":\"text\"}\n\"s\"\n{\"text\":\"t\"}", false},
      // Read where they lie, items come out as their JSON values did: escapes
      // decoded, the last of repeated names, members in sorted order.
      {R"({"content":[{"text":"a\nb\u00e9\ud83d\ude00","type":"te\u0078t"},{"type":"text","text":"x","text":"y"}]})",
       "a\nb\xC3\xA9\xF0\x9F\x98\x80\ny", false},
      {R"({"content":[{"type":"text","type":"image","text":"x"}],"isError":false,"isError":true})",
       R"({"text":"x","type":"image"})", true},
      {R"({"content":[{ "z" : [ 1e2 , -5, 0.5, true, null ], "a":"\u0001\/\"\\\t\u007f" }]})",
       R"({"a":"\u0001/\"\\\t)" "\x7f" R"(","z":[100.0,-5,0.5,true,null]})", false},
      {R"({"content":"a"})", "malformed server response: invalid type: string \"a\", expected a sequence", false},
      {R"({"isError":"yes"})", "malformed server response: invalid type: string \"yes\", expected a boolean", false},
      {R"([1])", "malformed server response: invalid type: sequence, expected struct McpCallResult", false},
      {R"(null)", "malformed server response: invalid type: null, expected struct McpCallResult", false},
  };
  for (const auto& c : cases) {
    auto r = read_call_result(c.result);
    if (!r) {
      EXPECT_EQ(r.error().display(), c.text) << c.result;
      continue;
    }
    auto [text, flag] = r->to_text();
    EXPECT_EQ(text, c.text) << c.result;
    EXPECT_EQ(flag, c.is_error) << c.result;
  }
}

// A bus over a fresh store, with a subscription that sees what is published.
struct BusFixture {
  // Declared first and so destroyed last: the subscription and the bus go before the directory
  // that holds their database.
  TempDir dir{"mcp_bus"};
  events::EventBusPtr bus;
  // Optional because it can be made only once the constructor body has created the bus.
  std::optional<events::Subscription> sub;

  BusFixture() {
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default would end the
    // test process, and these tests make servers die on purpose.
    core::ignore_sigpipe();
    auto store = events::open_store(events::StoreBackend::sqlite(dir.path / "events.db"));
    EXPECT_TRUE(store);
    bus = events::EventBus::create(*store);
    // Subscribing before a registry exists lets the tests see failures published during start-up.
    sub.emplace(bus->subscribe());
  }

  // (kind name, server, reason or tool count) of every event published so far.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    // This takes what is already queued and does not wait, so the tests rely on events being
    // published before the registry call that causes them returns. Kinds other than the two below
    // are checked for stream and source but leave no entry in the result.
    while (auto ev = sub->try_recv()) {
      const events::Event& e = **ev;
      EXPECT_EQ(e.stream_id, "system");
      EXPECT_EQ(e.source, "mcp");
      EXPECT_FALSE(e.correlation_id);
      if (auto* d = e.kind.get_if<events::McpServerDisconnected>())
        out.push_back("disconnected " + d->server + " " + d->reason);
      else if (auto* c = e.kind.get_if<events::McpServerConnected>())
        out.push_back("connected " + c->server + " " + std::to_string(c->tool_count));
    }
    return out;
  }
};

// Settings not given here keep their configuration defaults, so a test spells out just those it
// depends on.
config::McpServerConfig server(std::string name, std::vector<std::string> command) {
  config::McpServerConfig s;
  s.name = std::move(name);
  s.command = std::move(command);
  return s;
}

// The whole list is validated before the first spawn: in several rows a valid server stands ahead
// of the faulty one, yet no event and no child may appear. Rows with two faults pin the
// precedence. A repeated name that also sets both lists reports the lists, a repeated name with an
// empty command reports the duplicate, and a bad name wins over an empty command.
TEST(McpStartup, ConfigurationIsCheckedBeforeAnythingStarts) {
  auto both = server("b", stand_in());
  // Both lists are empty but set, so the conflict depends on their presence, not on their content.
  both.allow = std::vector<std::string>{};
  both.deny = std::vector<std::string>{};
  struct Case {
    std::vector<config::McpServerConfig> servers;
    std::string message;
  } cases[] = {
      {{server("a", stand_in()), both}, "mcp server 'b': 'allow' and 'deny' are mutually exclusive"},
      {{server("b", stand_in()), both}, "mcp server 'b': 'allow' and 'deny' are mutually exclusive"},
      {{server("a", stand_in()), server("a", {})}, "duplicate mcp_servers entry 'a'"},
      {{server("x__y", {})}, "mcp server name 'x__y': segment 'x__y' contains '__' (reserved separator)"},
      {{server("", stand_in())}, "mcp server name '': empty segment"},
      {{server("a", stand_in()), server("e", {})}, "mcp server 'e': command is empty"},
  };
  for (const auto& c : cases) {
    // A fresh fixture per row keeps one row's events out of the next one's check.
    BusFixture f;
    auto r = McpRegistry::start_all(c.servers, f.dir.path.string(), f.bus);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_TRUE(f.drain().empty());
    expect_no_children();
  }
}

// A server that fails to start does not fail the whole start: it is left out of the registry and
// recorded as an event, while the others carry on. Three of the seven fail here, at spawning, at
// the handshake and at listing tools.
TEST(McpStartup, StartsListsFiltersAndReportsFailures) {
  BusFixture f;
  auto none = server("none", stand_in());
  auto allow = server("allowed", stand_in());
  // An allowed name that the server does not offer is passed over without an error, leaving just
  // "add".
  allow.allow = std::vector<std::string>{"add", "missing_tool"};
  allow.requires_approval = true;
  auto deny = server("denied", stand_in());
  deny.deny = std::vector<std::string>{"ech", "ADD"};  // neither a prefix nor another case matches
  auto missing = server("missing", {"velk-no-such-server-xyz"});
  auto slow = server("slow", stand_in({"--init", "hang"}));
  slow.init_timeout_secs = 1;
  auto badlist = server("badlist", stand_in({"--list", "missing"}));
  auto cwd = server("cwd", stand_in());
  // An empty allow list keeps no tools. So does having neither list, as "none" shows; a deny list
  // keeps whatever it does not name.
  cwd.allow = std::vector<std::string>{};
  cwd.init_timeout_secs = UINT64_MAX;  // far beyond any clock: no limit in effect
  cwd.call_timeout_secs = UINT64_MAX;

  auto r = McpRegistry::start_all({none, allow, missing, deny, slow, badlist, cwd}, f.dir.path.string(), f.bus);
  ASSERT_TRUE(r) << r.error();
  // Names come back sorted, not in configuration order.
  EXPECT_EQ(r->registry->names(), (std::vector<std::string>{"allowed", "cwd", "denied", "none"}));

  auto names = [&](const std::string& s) {
    std::vector<std::string> out;
    for (const auto& t : r->server_tools.at(s).tools) out.push_back(t.name);
    return out;
  };
  EXPECT_EQ(names("none"), std::vector<std::string>{});
  EXPECT_EQ(names("allowed"), std::vector<std::string>{"add"});
  EXPECT_EQ(names("denied"), (std::vector<std::string>{"echo", "add"}));
  EXPECT_EQ(names("cwd"), std::vector<std::string>{});
  EXPECT_TRUE(r->server_tools.at("allowed").requires_approval);
  EXPECT_FALSE(r->server_tools.at("none").requires_approval);
  EXPECT_FALSE(r->registry->find("none")->restart);

  // Failures are recorded in configuration order. No connected event is among them, because
  // start-up leaves those to the separate call below.
  EXPECT_EQ(f.drain(), (std::vector<std::string>{
                           "disconnected missing spawn_failed: No such file or directory (os error 2)",
                           "disconnected slow init_timeout",
                           "disconnected badlist tools_list_failed: malformed server response: response missing `tools` field",
                       }));

  emit_connected_events(*r);
  // The counts are of tools left after filtering: "cwd" runs and is connected, yet counts 0.
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"connected allowed 1", "connected cwd 0", "connected denied 2",
                                                 "connected none 0"}));

  // Every server runs in the project root.
  auto text = r->registry->call_with_restart("cwd", "env", json::object());
  // The call succeeds although the filter kept none of this server's tools: filtering shapes the
  // tool lists, and the registry does not enforce it on calls.
  ASSERT_TRUE(text) << text.error().display();
  auto seen = json::parse(text->to_text().first);
  // The temporary directory may be reached through a symbolic link, while a process sees its
  // working directory resolved, hence the canonical path.
  EXPECT_EQ(std::filesystem::path(seen["cwd"].get<std::string>()), std::filesystem::canonical(f.dir.path));

  r->registry->shutdown_all();
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"disconnected allowed shutdown", "disconnected cwd shutdown",
                                                 "disconnected denied shutdown", "disconnected none shutdown"}));
  r->registry.reset();
  expect_no_children();
}

// Starting can succeed overall while the one server failed, which shows only as an event, so both
// are checked. Expectations do not leave the function; the null result is what lets a caller stop
// with its own assertion.
std::shared_ptr<McpRegistry> start_one(BusFixture& f, config::McpServerConfig s) {
  auto r = McpRegistry::start_all({std::move(s)}, f.dir.path.string(), f.bus);
  EXPECT_TRUE(r) << r.error();
  const auto recorded = f.drain();
  EXPECT_TRUE(recorded.empty()) << recorded.front();
  return r && recorded.empty() ? r->registry : nullptr;
}

// Targets the server named "s" and folds both outcomes into one string, with "ERROR " marking a
// failed call. The result's own error flag is dropped.
std::string call(McpRegistry& reg, const std::string& tool, const json& args = json::object()) {
  auto r = reg.call_with_restart("s", tool, args);
  if (!r) return "ERROR " + r.error().display();
  return r->to_text().first;
}

TEST(McpRegistry, CallsWithoutRestartPolicy) {
  BusFixture f;
  auto s = server("s", stand_in());
  s.restart = config::McpRestartConfig{0, std::vector<std::uint64_t>{0}};  // max_restarts 0: no policy
  s.call_timeout_secs = 2;
  auto reg = start_one(f, s);
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->find("s")->restart);
  EXPECT_EQ(call(*reg, "echo", {{"x", 1}}), R"({"x":1})");
  EXPECT_EQ(reg->call_with_restart("nope", "echo", json::object()).error().display(),
            "server config invalid: unknown mcp server 'nope'");
  // Neither an RPC error nor a malformed result ends the connection, even though the former is
  // displayed as a transport error: the calls that follow still reach the server, until "die"
  // closes it.
  EXPECT_EQ(call(*reg, "error"), "ERROR transport: rpc error -32001: boom");
  EXPECT_EQ(call(*reg, "result", {{"value", {{"content", 3}}}}),
            "ERROR malformed server response: invalid type: integer `3`, expected a sequence");
  EXPECT_EQ(call(*reg, "die"), "ERROR transport: transport closed");
  EXPECT_EQ(call(*reg, "echo"), "ERROR transport: transport closed") << "a dead server stays dead";
  // Without a restart policy a crash is returned to the caller but not recorded on the bus.
  EXPECT_TRUE(f.drain().empty());
}


// With a budget of 2, the first "die" uses one restart, the "pid" call uses the second, and the
// next "die" finds nothing left. The back-off of 0 keeps the test from waiting.
TEST(McpRegistry, CrashedServerIsRestartedWithinItsBudget) {
  BusFixture f;
  auto s = server("s", stand_in());
  s.restart = config::McpRestartConfig{2, std::vector<std::uint64_t>{0}};
  s.call_timeout_secs = 2;
  auto reg = start_one(f, s);
  ASSERT_TRUE(reg);
  const std::string pid0 = call(*reg, "pid");

  // The retried call kills the fresh process too: no second restart within one call.
  EXPECT_EQ(call(*reg, "die"), "ERROR transport: transport closed");
  // Two processes have died by now but one event is recorded; the second death is noticed and
  // recorded by the next call.
  EXPECT_EQ(f.drain(), std::vector<std::string>{"disconnected s crash: transport closed"});
  // The next call finds the server dead (at once: its reader has stopped),
  // restarts it and succeeds.
  const std::string pid2 = call(*reg, "pid");
  EXPECT_EQ(f.drain(), std::vector<std::string>{"disconnected s crash: transport closed"});
  EXPECT_NE(pid2, pid0);
  // An error text would also differ from the first pid, so the check above is not enough by
  // itself.
  EXPECT_NE(pid2.rfind("ERROR", 0), 0u) << pid2;
  EXPECT_EQ(reg->find("s")->restarts.load(), 2u);

  // Budget used up: the dead connection stays and every call says so.
  for (int i = 0; i < 2; ++i) {
    // Run twice because exhaustion is not a one-time report: a later call returns the same error
    // and records the event again.
    EXPECT_EQ(call(*reg, "die"),
              "ERROR server config invalid: mcp server 's' restart budget exhausted after 2 attempt(s)");
    EXPECT_EQ(f.drain(), std::vector<std::string>{"disconnected s restart_exhausted: transport closed"});
  }
  reg.reset();
  expect_no_children();
}

TEST(McpRegistry, RestartThatCannotHandshakeIsReported) {
  BusFixture f;
  // The server's program vanishes after start-up, so the re-spawn fails its handshake.
  auto copy = f.dir.path / "server.py";
  // Working from a copy lets the script be deleted without touching the shared one. The
  // interpreter still starts afterwards, so the restart fails when the connection closes during
  // the handshake, not at the spawn.
  std::filesystem::copy_file(testing::stand_in_script(), copy);
  auto s = server("s", {testing::python(), copy.string()});
  s.restart = config::McpRestartConfig{3, std::vector<std::uint64_t>{}};  // empty list: 1 s
  auto reg = start_one(f, s);
  ASSERT_TRUE(reg);
  std::filesystem::remove(copy);
  EXPECT_EQ(call(*reg, "die"), "ERROR transport: transport closed");
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"disconnected s crash: transport closed",
                                                 "disconnected s restart_failed: transport: transport closed"}));
  reg.reset();
  expect_no_children();
}

TEST(McpRegistry, RestartWorksWithoutABusAndRecoversTheCall) {
  TempDir dir("mcp_nobus");
  core::ignore_sigpipe();
  auto s = server("s", stand_in());
  // Leaving the back-off unset gives the same single step of 1 second as an empty list.
  s.restart = config::McpRestartConfig{1, std::nullopt};
  auto r = McpRegistry::start_all({s}, dir.path.string(), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->registry->find("s")->restart->backoff_secs, std::vector<std::uint64_t>{1});
  auto marker = dir.path / "died";
  // The marker is a file so that it outlasts the process that dies. The caller sees only the
  // retried call's answer; the restart count is what proves that a crash took place.
  EXPECT_EQ(call(*r->registry, "die_once", {{"marker", marker.string()}}), "recovered");
  EXPECT_EQ(r->registry->find("s")->restarts.load(), 1u);
}

TEST(McpRegistry, ConcurrentCallsMeetingOneCrashRestartTheServerOnce) {
  // The SDK server: `slow` is in flight when `crash` ends the process; both
  // calls fail on the same connection and only one restart happens.
  BusFixture f;
  auto s = server("s", testing::sdk_server());
  // The marker directory lets the retried "crash" return "survived" instead of ending the fresh
  // process as well.
  s.env = {{"SDK_MARKER_DIR", f.dir.path.string()}};
  s.restart = config::McpRestartConfig{3, std::vector<std::uint64_t>{0}};
  auto reg = start_one(f, s);
  ASSERT_TRUE(reg);
  auto slow = std::async(std::launch::async, [&] { return call(*reg, "slow", {{"seconds", 3}}); });
  // Gives the slow call time to reach the server, so that it is in flight when the crash comes.
  std::this_thread::sleep_for(500ms);
  auto crash = std::async(std::launch::async, [&] { return call(*reg, "crash"); });
  EXPECT_EQ(crash.get(), "survived");
  // The slow call was cut off with the old process, so this answer comes from a full second run on
  // the new one.
  EXPECT_EQ(slow.get(), "slept 3");
  EXPECT_EQ(f.drain(), std::vector<std::string>{"disconnected s crash: transport closed"});
  EXPECT_EQ(reg->find("s")->restarts.load(), 1u);
  reg->shutdown_all();
  reg.reset();
  expect_no_children();
}

TEST(McpRegistry, StoppingTheServersEndsARestartBackOffAtOnce) {
  BusFixture f;
  auto s = server("s", testing::sdk_server());
  // Ten minutes is far longer than the test should take, so a shutdown that failed to interrupt
  // the wait would be plain to see.
  s.restart = config::McpRestartConfig{1, std::vector<std::uint64_t>{600}};
  auto reg = start_one(f, s);
  ASSERT_TRUE(reg);
  auto crash = std::async(std::launch::async, [&] { return call(*reg, "crash"); });
  // Wait for the crash to be recorded: the call is then in its back-off.
  for (int i = 0; i < 400 && reg->find("s")->restarts.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  // The count goes up before the back-off starts, which makes it usable as the signal. The polling
  // gives up after about 20 seconds (400 × 50 ms), and this check catches that case.
  ASSERT_EQ(reg->find("s")->restarts.load(), 1u);
  reg->shutdown_all();
  // Had the wait run its course, the server would be started again and the
  // call would fail on the crash tool's second exit only after ten minutes.
  EXPECT_EQ(crash.get(), "ERROR transport: transport closed");
  // The shutdown is recorded even though the process had already crashed, and the interrupted
  // restart adds no failure event of its own.
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"disconnected s crash: transport closed",
                                                 "disconnected s shutdown"}));
  reg->shutdown_all();
  EXPECT_TRUE(f.drain().empty()) << "a second shut-down records nothing";
  reg.reset();
  expect_no_children();
}

}  // namespace
}  // namespace velk::mcp
