// MCP tools called through the catalog and the executor, against the
// stand-in tool server started as a real child process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../mcp/stand_in.hpp"
#include "mcp/registry.hpp"
#include "runtime/action_executor.hpp"
#include "runtime/catalog_assembly.hpp"
#include "runtime/mcp_startup.hpp"
#include "tools_support.hpp"

using namespace velk;
using namespace velk::engine;
using namespace velk::runtime;
using nlohmann::json;

namespace {

// Six tools are offered. The fixture's deny list takes out "hidden", which leaves the five that
// the announcement test counts.
const char* kTools = R"([{"name":"echo","inputSchema":{"type":"object"}},{"name":"result"},{"name":"error"},
                         {"name":"die_once"},{"name":"die"},{"name":"hidden"}])";

// Takes one server through the whole path: start the process, assemble the catalog from the tools
// it reports, then build an executor on that catalog and registry. Tests go through `call` and
// read the side effects from the event stream.
struct McpFixture : velk::testing::ToolsFixture {
  std::shared_ptr<mcp::McpRegistry> registry;
  std::shared_ptr<const ToolCatalog> catalog;
  std::unique_ptr<StandardActionExecutor> exec;

  // `restart` goes into the server's configuration unchanged, so a test chooses the restart budget
  // before the process starts.
  explicit McpFixture(std::optional<config::McpRestartConfig> restart = std::nullopt) {
    config::McpServerConfig srv;
    srv.name = "fs";
    srv.command = mcp::testing::stand_in({"--tools", kTools});
    // "hid" is the beginning of a tool's name but no tool itself. It must remove nothing, since
    // entries match whole names.
    srv.deny = std::vector<std::string>{"hidden", "hid"};
    srv.restart = restart;
    auto started = start_mcp_servers({srv}, root().string(), bus);
    EXPECT_TRUE(started.has_value());
    EXPECT_TRUE(started->failures.empty());
    registry = started->registry;
    auto cat = assemble_tool_catalog({}, started->server_tools, root(), nullptr);
    EXPECT_TRUE(cat.has_value()) << cat.error();
    catalog = std::make_shared<const ToolCatalog>(std::move(*cat));
    // The executor gets the same registry that started the server, so its calls reach that running
    // process.
    exec = std::make_unique<StandardActionExecutor>(catalog, ShellSessionPool::create({}, bus), registry);
  }
  // The server is a real child process, so it is shut down explicitly when the test ends.
  ~McpFixture() {
    if (registry) registry->shutdown_all();
  }

  ToolOutcome call(std::string_view name, std::string_view args) { return exec->execute(name, args, ctx); }

  // "reason" texts of McpServerDisconnected on the stream "system", in order.
  std::vector<std::string> disconnects() const {
    std::vector<std::string> out;
    for (const auto& e : stream("system"))
      if (const auto* d = e.kind.get_if<events::McpServerDisconnected>()) out.push_back(d->reason);
    return out;
  }
};

std::string result_args(const json& value) { return json{{"value", value}}.dump(); }

}  // namespace

TEST(ExecutorMcp, CallsAndResultTexts) {
  McpFixture f;
  ASSERT_NE(f.catalog->mcp("mcp__fs__echo"), nullptr);
  EXPECT_EQ(f.catalog->mcp("mcp__fs__hidden"), nullptr);  // denied by exact name
  // The intention carries the full catalog name, not the server's own "echo".
  EXPECT_EQ(f.catalog->intention_for("mcp__fs__echo", "{}").get_if<rezu::CallCustomTool>()->tool_name, "mcp__fs__echo");

  // The keys come back sorted because nlohmann::json keeps object members in key order; the array
  // keeps its own order.
  EXPECT_EQ(f.call("mcp__fs__echo", R"({"b":[1,2],"a":"x"})"), ToolOutcome::ok(R"({"a":"x","b":[1,2]})"));
  // Blank arguments count as an empty object, whereas broken JSON, as in the next call, is a
  // failure. Column 2 there is the "o" after the brace.
  EXPECT_EQ(f.call("mcp__fs__echo", "   "), ToolOutcome::ok("{}"));
  EXPECT_EQ(f.call("mcp__fs__echo", "{oops"),
            ToolOutcome::fail("mcp tool 'mcp__fs__echo' invalid arguments json: key must be a string at line 1 column 2"));

  // Text parts are taken as they are, any other part as its compact JSON, and the parts are joined
  // by line breaks.
  json mixed = {{"content",
                 {{{"type", "text"}, {"text", "one"}}, {{"type", "image"}, {"data", "AA"}}, {{"type", "text"}, {"text", "two"}}}}};
  EXPECT_EQ(f.call("mcp__fs__result", result_args(mixed)), ToolOutcome::ok("one\n{\"data\":\"AA\",\"type\":\"image\"}\ntwo"));
  // With "isError" set, the same kind of content becomes a failure, with no text put in front of
  // it.
  json flagged = {{"content", {{{"type", "text"}, {"text", "bad input"}}}}, {"isError", true}};
  EXPECT_EQ(f.call("mcp__fs__result", result_args(flagged)), ToolOutcome::fail("bad input"));
  EXPECT_EQ(f.call("mcp__fs__result", result_args(json{{"content", json::array()}})), ToolOutcome::ok("(no content)"));
  // An error object from the server is reported, never retried.
  EXPECT_EQ(f.call("mcp__fs__error", "{}"),
            ToolOutcome::fail("mcp tool 'mcp__fs__error' transport error: transport: rpc error -32001: boom"));
  // Neither a flagged result nor an error object means that the connection was lost, so no
  // disconnect is recorded.
  EXPECT_TRUE(f.disconnects().empty());
}

TEST(ExecutorMcp, StartedServersAreAnnouncedWithTheirToolCount) {
  McpFixture f;
  announce_mcp_servers(*f.registry, *f.catalog, f.bus);
  auto evs = f.stream("system");
  ASSERT_FALSE(evs.empty());
  const auto* c = evs.back().kind.get_if<events::McpServerConnected>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->server, "fs");
  // Six tools offered less the denied one: the count follows the catalog, not the server's own
  // list.
  EXPECT_EQ(c->tool_count, 5u);
  EXPECT_EQ(evs.back().source, "mcp");
}

TEST(ExecutorMcp, CrashedServerIsRestartedWithinItsBudget) {
  // The first value is the budget, one restart for this server.
  McpFixture f(config::McpRestartConfig{1, std::vector<std::uint64_t>{0}});
  const std::string marker = (f.root() / "died-once").string();
  // The caller sees a plain success although the server went down during the call. The crash shows
  // up solely in the event checked next.
  EXPECT_EQ(f.call("mcp__fs__die_once", json{{"marker", marker}}.dump()), ToolOutcome::ok("recovered"));
  EXPECT_EQ(f.disconnects(), std::vector<std::string>{"crash: transport closed"});
  // The budget of one restart is spent: the next crash is final.
  EXPECT_EQ(f.call("mcp__fs__die", "{}"),
            ToolOutcome::fail("mcp server 'fs' restart budget exhausted after 1 attempt(s)"));
  // The second crash adds a single event, and its reason begins with "restart_exhausted" in place
  // of "crash".
  EXPECT_EQ(f.disconnects(), (std::vector<std::string>{"crash: transport closed", "restart_exhausted: transport closed"}));
}

TEST(ExecutorMcp, WithoutRegistryOrServer) {
  velk::testing::ToolsFixture t;
  auto cat = std::make_shared<ToolCatalog>();
  // The entry maps the catalog name to the server "gone" and that server's own tool name "t". No
  // such server is ever started.
  cat->insert_mcp("mcp__gone__t", McpCatalogEntry{llm::ToolDefinition{"mcp__gone__t", "", json::object()}, "gone", "t"});
  StandardActionExecutor no_registry(cat, nullptr, nullptr);
  EXPECT_EQ(no_registry.execute("mcp__gone__t", "{}", t.ctx),
            ToolOutcome::fail("mcp tool 'mcp__gone__t' called but no registry configured"));
  StandardActionExecutor empty_registry(cat, nullptr, std::make_shared<mcp::McpRegistry>(t.bus));
  // An empty registry gives a different error from a null one: here the lookup by server name is
  // what fails.
  EXPECT_EQ(empty_registry.execute("mcp__gone__t", "{}", t.ctx), ToolOutcome::fail("unknown mcp server 'gone'"));
}
