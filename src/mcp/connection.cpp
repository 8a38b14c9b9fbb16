#include "mcp/connection.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/read_error.hpp"
#include "core/utf8.hpp"
#include "mcp/json_found.hpp"

namespace velk::mcp {

using nlohmann::json;

std::string McpError::display() const {
  switch (kind) {
    case Kind::Transport:
      return fmt::format(fmt::runtime(kErrTransportFormat), transport.display());
    case Kind::SpawnFailed:
      return fmt::format(fmt::runtime(kErrSpawnFailedFormat), text);
    case Kind::MissingStdio:
      return std::string(kErrMissingStdio);
    case Kind::InvalidConfig:
      return fmt::format(fmt::runtime(kErrInvalidConfigFormat), text);
    case Kind::MalformedResponse:
      return fmt::format(fmt::runtime(kErrMalformedFormat), text);
  }
  return {};
}

namespace {

constexpr std::string_view kExpectTool = "struct McpTool";

McpResult<McpTool> read_tool(const json& v) {
  if (!v.is_object()) return std::unexpected(McpError::malformed(core::ReadError::invalid_type(json_found(v), kExpectTool).message()));
  McpTool tool;
  bool have_name = false;
  // Members in the object's (sorted) order, then the missing required one.
  for (const auto& [key, value] : v.items()) {
    if (key == "name") {
      if (!value.is_string())
        return std::unexpected(McpError::malformed(core::ReadError::invalid_type(json_found(value), core::kExpectString).message()));
      tool.name = value.get<std::string>();
      have_name = true;
    } else if (key == "description") {
      if (value.is_null()) continue;
      if (!value.is_string())
        return std::unexpected(McpError::malformed(core::ReadError::invalid_type(json_found(value), core::kExpectString).message()));
      tool.description = value.get<std::string>();
    } else if (key == "inputSchema") {
      tool.input_schema = value;
    }
  }
  if (!have_name) return std::unexpected(McpError::malformed(core::ReadError::missing_field("name").message()));
  return tool;
}

}  // namespace

McpResult<std::vector<McpTool>> read_tools_list(const json& result) {
  if (!result.is_object() || !result.contains("tools"))
    return std::unexpected(McpError::malformed(std::string(kMissingToolsField)));
  const json& tools = result["tools"];
  if (!tools.is_array())
    return std::unexpected(McpError::malformed(core::ReadError::invalid_type(json_found(tools), core::kExpectSequence).message()));
  std::vector<McpTool> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    auto tool = read_tool(t);
    if (!tool) return std::unexpected(tool.error());
    out.push_back(std::move(*tool));
  }
  return out;
}

std::chrono::milliseconds timeout_from_secs(std::uint64_t secs) {
  constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kCentury)));
}

void StderrTail::append(std::string_view bytes) {
  std::lock_guard lock(mu_);
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (partial_.size() < kStderrTailLineBytes)
      partial_.append(piece.substr(0, kStderrTailLineBytes - partial_.size()));
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    lines_.push_back(std::move(partial_));
    partial_.clear();
    if (lines_.size() > kStderrTailLines) lines_.pop_front();
  }
}

void StderrTail::finish() {
  std::lock_guard lock(mu_);
  if (partial_.empty()) return;
  lines_.push_back(std::move(partial_));
  partial_.clear();
  if (lines_.size() > kStderrTailLines) lines_.pop_front();
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

namespace {

// How long a failed handshake waits for the rest of the server's standard
// error once its process group is gone.
constexpr std::chrono::milliseconds kStderrSettle{500};

}  // namespace

McpResult<std::shared_ptr<McpConnection>> McpConnection::spawn(const McpSpawnParams& params,
                                                              std::chrono::milliseconds init_timeout,
                                                              std::chrono::milliseconds call_timeout) {
  if (params.command.empty()) return std::unexpected(McpError::invalid_config(std::string(kEmptyCommand)));

  std::map<std::string, std::string> env = params.env;
  if (!env.contains("PATH")) {
    if (const char* path = std::getenv("PATH"); path && core::is_valid_utf8(path)) env.emplace("PATH", path);
  }
  core::SpawnOptions opts;
  opts.program = params.command[0];
  opts.args.assign(params.command.begin() + 1, params.command.end());
  opts.env = std::move(env);
  opts.cwd = params.working_directory;
  opts.own_process_group = true;

  auto child = core::spawn(opts);
  if (!child) return std::unexpected(McpError::spawn_failed(child.error()));

  std::shared_ptr<McpConnection> conn(new McpConnection());
  conn->name_ = params.name;
  conn->call_timeout_ = call_timeout;
  conn->child_ = std::move(*child);
  std::shared_ptr<core::PipeWriter> in = conn->child_->take_stdin();
  std::unique_ptr<core::LineReader> out = conn->child_->take_stdout(plugin::kMaxInboundLine);
  if (!in || !out) return std::unexpected(McpError::missing_stdio());
  conn->stderr_tail_ = std::make_shared<StderrTail>();
  if (auto err = conn->child_->take_stderr()) {
    // Every byte is read, whatever it is, until the stream ends, so that a
    // chatty server never blocks on a full pipe; only the last lines stay.
    conn->stderr_drain_ = core::Task([reader = std::shared_ptr<core::LineReader>(std::move(err)),
                                      tail = conn->stderr_tail_](std::stop_token stop) {
      for (;;) {
        auto chunk = reader->read_chunk(stop);
        if (chunk.status != core::ReadStatus::Line) break;
        tail->append(chunk.line);
      }
      tail->finish();
    });
  }
  conn->transport_ = std::make_unique<plugin::JsonRpcTransport>(std::move(in), std::move(out));

  // A failed handshake: the process group goes, and what the server said on
  // its standard error goes with the error.
  auto fail = [&](McpError e) -> McpResult<std::shared_ptr<McpConnection>> {
    conn->child_->kill_group(SIGKILL);
    conn->child_->wait();
    if (conn->stderr_drain_.valid() && !conn->stderr_drain_.join_for(kStderrSettle)) conn->stderr_drain_.request_stop();
    e.server_stderr = conn->stderr_tail_->lines();
    return std::unexpected(std::move(e));
  };

  const json init_params = {
      {"capabilities", json::object()},
      {"clientInfo", {{"name", std::string(kClientName)}, {"version", std::string(kClientVersion)}}},
      {"protocolVersion", std::string(kProtocolVersion)},
  };
  if (auto r = conn->transport_->request(kMethodInitialize, &init_params, init_timeout); !r)
    return fail(McpError::from_transport(r.error()));
  if (auto r = conn->transport_->notify(kMethodInitialized, nullptr); !r)
    return fail(McpError::from_transport(r.error()));
  return conn;
}

McpConnection::~McpConnection() = default;

std::optional<pid_t> McpConnection::pid() {
  std::lock_guard lock(child_mu_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

McpResult<std::vector<McpTool>> McpConnection::list_tools() {
  auto r = transport_->request(kMethodToolsList, nullptr, call_timeout_);
  if (!r) return std::unexpected(McpError::from_transport(r.error()));
  return read_tools_list(*r);
}

void McpConnection::shutdown(std::chrono::milliseconds grace) {
  std::lock_guard lock(child_mu_);
  if (!child_) return;
  // End of input first: a well-behaved server leaves by itself.
  transport_->close_writer();
  child_->exited_within(grace);
  // Whatever is left of the group (the server, or what it started) goes now;
  // the server itself is not reaped before this, so its group id is still ours.
  child_->kill_group(SIGKILL);
  child_->wait();
  child_.reset();
}

}  // namespace velk::mcp
