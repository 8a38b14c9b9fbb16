// One running tool server: a child process spoken to with JSON-RPC over its
// standard streams, after the protocol handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/task.hpp"
#include "plugin/transport.hpp"

namespace velk::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kClientName = "velk-core";
inline constexpr std::string_view kClientVersion = "0.5.1";

inline constexpr std::string_view kMethodInitialize = "initialize";
inline constexpr std::string_view kMethodInitialized = "notifications/initialized";
inline constexpr std::string_view kMethodToolsList = "tools/list";
inline constexpr std::string_view kMethodToolsCall = "tools/call";

inline constexpr std::string_view kErrTransportFormat = "transport: {}";
inline constexpr std::string_view kErrSpawnFailedFormat = "spawn failed: {}";
inline constexpr std::string_view kErrMissingStdio = "server missing stdio handles";
inline constexpr std::string_view kErrInvalidConfigFormat = "server config invalid: {}";
inline constexpr std::string_view kErrMalformedFormat = "malformed server response: {}";
inline constexpr std::string_view kEmptyCommand = "empty command";
inline constexpr std::string_view kMissingToolsField = "response missing `tools` field";

struct McpError {
  enum class Kind { Transport, SpawnFailed, MissingStdio, InvalidConfig, MalformedResponse };
  Kind kind = Kind::InvalidConfig;
  plugin::TransportError transport;  // Transport
  std::string text;                  // SpawnFailed: the OS error text; InvalidConfig, MalformedResponse: the text
  // A failed handshake: the last lines the server wrote to its standard
  // error (at most kStderrTailLines, each cut to kStderrTailLineBytes, not
  // escaped). Not part of the display text.
  std::vector<std::string> server_stderr;

  static McpError from_transport(plugin::TransportError e) { return {Kind::Transport, std::move(e), {}}; }
  static McpError spawn_failed(const core::OsError& e) { return {Kind::SpawnFailed, {}, e.message()}; }
  static McpError missing_stdio() { return {Kind::MissingStdio, {}, {}}; }
  static McpError invalid_config(std::string t) { return {Kind::InvalidConfig, {}, std::move(t)}; }
  static McpError malformed(std::string t) { return {Kind::MalformedResponse, {}, std::move(t)}; }

  bool is_transport(plugin::TransportError::Kind k) const {
    return kind == Kind::Transport && transport.kind == k;
  }
  std::string display() const;
};

template <class T> using McpResult = std::expected<T, McpError>;

// Configured seconds as a duration. Values beyond a century, which would
// overflow the clock arithmetic of a deadline, mean a century.
std::chrono::milliseconds timeout_from_secs(std::uint64_t secs);

// What is kept of a server's standard error for a failed handshake.
inline constexpr std::size_t kStderrTailLines = 20;
inline constexpr std::size_t kStderrTailLineBytes = 4096;

// The last lines of a byte stream, each cut to a byte limit; bytes of any
// kind are taken (the stream is never refused for its content).
class StderrTail {
 public:
  void append(std::string_view bytes);
  // The stream ended: a last line without a line feed counts too.
  void finish();
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;  // guards lines_ and partial_
  std::deque<std::string> lines_;
  std::string partial_;
};

// Everything needed to start (and restart) one server.
struct McpSpawnParams {
  std::string name;
  std::vector<std::string> command;  // program, then its arguments
  std::optional<std::string> working_directory;
  std::map<std::string, std::string> env;  // besides PATH (see McpConnection::spawn)
};

// Records are plain values: the copy shares nothing.
inline McpSpawnParams clone_mcp_spawn_params(const McpSpawnParams& p) { return p; }

// One entry of a tools/list result.
struct McpTool {
  std::string name;
  std::optional<std::string> description;
  // The tool's JSON Schema as the server wrote it (a JSON text that reads
  // without fail); empty when the server gives none or null. Kept as text so
  // that a long list costs its size, not that of a JSON value per schema;
  // `input_schema()` reads it.
  std::string input_schema_text;

  // The schema as a JSON value; null when there is none.
  nlohmann::json input_schema() const;
};

// Which listed tools are kept, by name; an empty filter keeps every tool.
using ToolFilter = std::function<bool(std::string_view name)>;

// What one server may list: a longer list fails as a malformed response,
// before anything of it is kept (a list is read only at start-up, and every
// kept tool is offered to a model on each of its turns).
inline constexpr std::size_t kMaxListedTools = 4096;
inline constexpr std::size_t kMaxToolListBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kTooManyToolsFormat = "tool list too long: more than {} tools, the most one server may list";
inline constexpr std::string_view kToolListTooLargeFormat = "tool list too large: {} bytes, more than the {} one server may list";

// Reads the result of tools/list (first page only) from its JSON text, which
// reads as JSON without fail (a reply's checked result). Every listed tool is
// checked; only those `keep` takes are copied out, in the server's order.
McpResult<std::vector<McpTool>> read_tools_list(std::string_view result, const ToolFilter& keep = {});

class McpConnection {
 public:
  // Starts the program of `params.command` with piped standard streams, in
  // `params.working_directory`, with exactly `params.env` plus the engine's
  // PATH when the map has none, as the leader of a process group of its
  // own; then performs the handshake (`initialize` within `init_timeout`,
  // then `notifications/initialized`). Standard error is read as bytes to
  // its end and dropped (its last lines go with a handshake failure). A
  // failure leaves no process of the group behind.
  static McpResult<std::shared_ptr<McpConnection>> spawn(const McpSpawnParams& params,
                                                        std::chrono::milliseconds init_timeout,
                                                        std::chrono::milliseconds call_timeout);
  ~McpConnection();
  McpConnection(const McpConnection&) = delete;
  McpConnection& operator=(const McpConnection&) = delete;

  const std::string& name() const { return name_; }
  std::chrono::milliseconds call_timeout() const { return call_timeout_; }
  plugin::JsonRpcTransport& transport() { return *transport_; }
  // The child's process id; none once shut down.
  std::optional<pid_t> pid();

  // `tools/list` under the call timeout: the tools `keep` takes (all when
  // empty), as `read_tools_list` reads them.
  McpResult<std::vector<McpTool>> list_tools(const ToolFilter& keep = {});

  // Closes the server's standard input, waits up to `grace` for the process
  // to exit, then kills its whole process group (whatever the server started
  // goes with it) and reaps it. A second call returns at once. Never fails.
  void shutdown(std::chrono::milliseconds grace);

  // After `shutdown`: the last lines the server wrote to its standard error
  // (as a failed handshake keeps them), once the stream has ended or after a
  // short wait for its end.
  std::vector<std::string> stderr_after_shutdown();

 private:
  McpConnection() = default;

  std::string name_;
  std::chrono::milliseconds call_timeout_{0};
  std::mutex child_mu_;  // guards child_: held for a whole shutdown
  std::unique_ptr<core::Child> child_;
  std::unique_ptr<plugin::JsonRpcTransport> transport_;
  std::shared_ptr<StderrTail> stderr_tail_;
  core::Task stderr_drain_;  // last: stopped first
};

}  // namespace velk::mcp
