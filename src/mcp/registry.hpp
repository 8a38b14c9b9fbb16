// The tool servers of one runtime: tool calls with a per-server restart
// policy, server life-cycle events on the stream "system", the start-up of a
// project's servers and the catalog ids of their tools.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/project.hpp"
#include "events/bus.hpp"
#include "mcp/connection.hpp"

namespace velk::mcp {

// Life-cycle events.
inline constexpr std::string_view kSystemStream = "system";
inline constexpr std::string_view kEventSource = "mcp";
inline constexpr std::string_view kReasonCrashFormat = "crash: {}";
inline constexpr std::string_view kReasonRestartFailedFormat = "restart_failed: {}";
inline constexpr std::string_view kReasonRestartExhaustedFormat = "restart_exhausted: {}";
inline constexpr std::string_view kReasonSpawnFailedFormat = "spawn_failed: {}";
inline constexpr std::string_view kReasonInitTimeout = "init_timeout";
inline constexpr std::string_view kReasonInitFailedFormat = "init_failed: {}";
inline constexpr std::string_view kReasonToolsListFailedFormat = "tools_list_failed: {}";
inline constexpr std::string_view kReasonShutdown = "shutdown";

// Call errors.
inline constexpr std::string_view kUnknownServerFormat = "unknown mcp server '{}'";
inline constexpr std::string_view kBudgetExhaustedFormat = "mcp server '{}' restart budget exhausted after {} attempt(s)";
inline constexpr std::string_view kNoContent = "(no content)";

// Start-up configuration errors.
inline constexpr std::string_view kAllowDenyExclusiveFormat = "mcp server '{}': 'allow' and 'deny' are mutually exclusive";
inline constexpr std::string_view kDuplicateServerFormat = "duplicate mcp_servers entry '{}'";
inline constexpr std::string_view kBadServerNameFormat = "mcp server name '{}': {}";
inline constexpr std::string_view kEmptyCommandFormat = "mcp server '{}': command is empty";

// Catalog ids.
inline constexpr std::string_view kCatalogPrefix = "mcp__";
inline constexpr std::string_view kCatalogSeparator = "__";
inline constexpr std::string_view kEmptySegment = "empty segment";
inline constexpr std::string_view kReservedSeparatorFormat = "segment '{}' contains '__' (reserved separator)";

// Catalog registration of the kept tools.
inline constexpr std::string_view kCatalogErrorFormat = "mcp catalog error: {}";
inline constexpr std::string_view kCatalogServerNameFormat = "mcp server name: {}";
inline constexpr std::string_view kCatalogToolNameFormat = "mcp tool '{}': {}";
inline constexpr std::string_view kCatalogCollisionFormat = "mcp tool id '{}' collides with existing entry";

// Grace periods of shut-downs.
inline constexpr std::chrono::milliseconds kStartupDropGrace{250};
inline constexpr std::chrono::milliseconds kCrashGrace{100};
inline constexpr std::chrono::milliseconds kRuntimeShutdownGrace{250};

// Checks one segment of a catalog id: the segment message on failure.
std::expected<void, std::string> validate_segment(std::string_view segment);
// "mcp__<server>__<tool>", or the message of the first bad segment (server first).
std::expected<std::string, std::string> catalog_id(std::string_view server, std::string_view tool);
// The server and tool of a catalog id (split at the first "__" after the
// prefix); none when `id` is not one.
std::optional<std::pair<std::string, std::string>> parse_catalog_id(std::string_view id);

// Publishes `kind` on the stream "system" with source "mcp", no correlation
// id; a failed publication (or a null bus) is ignored.
void emit_system_event(const events::EventBusPtr& bus, events::EventKind kind);

// The result of tools/call, as the text handed to the agent: its content
// items joined by line feeds, a {"type":"text","text":...} item giving its
// text and any other item its compact JSON; "(no content)" when there are
// none. The flag is the result's `isError`.
struct McpCallResult {
  std::string text;
  bool is_error = false;

  std::pair<std::string, bool> to_text() const&;
  std::pair<std::string, bool> to_text() &&;
};

// Reads a tools/call result from its JSON text, which reads as JSON without
// fail (a reply's checked result), item by item: no JSON value of the result
// or of its content is made.
McpResult<McpCallResult> read_call_result(std::string_view result);

struct McpRestartPolicy {
  McpSpawnParams spawn;
  std::vector<std::uint64_t> backoff_secs;  // [1] when not configured
  std::chrono::milliseconds init_timeout{0};
  std::chrono::milliseconds call_timeout{0};
  std::uint32_t max_restarts = 0;
};

// One started server, shared between the registry and calls in flight.
struct McpServerEntry {
  std::optional<McpRestartPolicy> restart;
  std::mutex connection_mu;  // guards connection: held briefly to read, and through a whole restart
  std::shared_ptr<McpConnection> connection;
  std::atomic<std::uint32_t> restarts{0};

  std::shared_ptr<McpConnection> current() {
    std::lock_guard lock(connection_mu);
    return connection;
  }
};

class McpRegistry;

// The kept tools of one started server.
struct McpServerTools {
  std::vector<McpTool> tools;  // in the server's order
  bool requires_approval = false;
};

struct McpServerFailure {
  std::string server;
  std::string reason;
  // The last lines the server wrote to its standard error (at most
  // kStderrTailLines, not escaped); empty when it wrote none or never ran.
  std::vector<std::string> server_stderr;
};

struct McpStartResult {
  std::shared_ptr<McpRegistry> registry;
  std::map<std::string, McpServerTools> server_tools;
  std::vector<McpServerFailure> failures;  // in declaration order
};

// What the tool catalog records for one kept tool of a server.
struct McpCatalogEntry {
  std::string id;  // mcp__<server>__<tool>
  std::string server;
  std::string tool;         // the name the server knows
  std::string description;  // empty when the server gave none
  nlohmann::json input_schema;  // {"type":"object","properties":{}} when the server gave none
  bool requires_approval = false;
};

// The catalog entries of every kept tool, server by server in map order and
// tools in the server's order. `taken(id)` says whether an id is used
// already (a built-in or declared tool). A bad server or tool name, or an id
// used twice, fails with the whole message ("mcp catalog error: ...").
std::expected<std::vector<McpCatalogEntry>, std::string> mcp_catalog_entries(
    const std::map<std::string, McpServerTools>& server_tools, const std::function<bool(std::string_view)>& taken);

// Publishes McpServerConnected for every server of the registry (map order)
// with the number of its kept tools.
void emit_connected_events(const McpStartResult& started);

class McpRegistry {
 public:
  // `bus` may be null: then no event is published.
  explicit McpRegistry(events::EventBusPtr bus) : bus_(std::move(bus)) {}

  // Checks every entry, then starts the servers one after another (spawn,
  // handshake, tools/list, allow/deny filter) with `project_root` as their
  // working directory, and publishes McpServerDisconnected for each server
  // that failed. A configuration error (nothing started) is returned as its
  // message.
  static std::expected<McpStartResult, std::string> start_all(const std::vector<config::McpServerConfig>& servers,
                                                              const std::string& project_root,
                                                              events::EventBusPtr bus);

  void insert(std::string name, std::shared_ptr<McpServerEntry> entry);
  std::shared_ptr<McpServerEntry> find(std::string_view name) const;
  // Server names in the registry's order.
  std::vector<std::string> names() const;
  const events::EventBusPtr& bus() const { return bus_; }

  // One tools/call on `conn` under its call timeout; no restart.
  static McpResult<McpCallResult> call_tool(McpConnection& conn, std::string_view tool, const nlohmann::json& arguments);
  // The executor's call: `call_tool` on the server's current connection,
  // re-spawning a crashed server (and retrying once) under its restart policy.
  McpResult<McpCallResult> call_with_restart(std::string_view server, std::string_view tool,
                                             const nlohmann::json& arguments);

  void emit_disconnected(std::string_view server, std::string_view reason);

  // Ends every restart's back-off wait at once (no server is started any
  // more), shuts every server's current connection down (grace 250 ms), one
  // after another, then publishes McpServerDisconnected "shutdown" for each.
  // Only the first call does anything.
  void shutdown_all();
  bool stopping() const;

 private:
  // Waits `wait` unless the registry stops first: true when the wait ran out.
  bool wait_backoff(std::chrono::milliseconds wait);

  events::EventBusPtr bus_;
  std::stop_source stop_;
  std::mutex stop_mu_;  // guards nothing: backoff waits on stop_cv_ need one
  std::condition_variable_any stop_cv_;
  mutable std::mutex mu_;  // guards servers_
  std::map<std::string, std::shared_ptr<McpServerEntry>, std::less<>> servers_;
};

}  // namespace velk::mcp
