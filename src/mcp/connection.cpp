#include "mcp/connection.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/read_error.hpp"
#include "core/utf8.hpp"
#include "mcp/json_text.hpp"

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

using core::json::JsonReader;
using detail::Span;
using detail::found_here;

McpError malformed(const core::ReadError& e) { return McpError::malformed(e.message()); }

McpError invalid_type(JsonReader& r, std::string_view expect) {
  return McpError::malformed(core::ReadError::invalid_type(found_here(r), expect).message());
}

// One tool object at the reader's position; none when `keep` does not take
// its name (it is checked all the same, but nothing of it is copied). Its
// members are judged in the order of their names, as they were when a tool
// was read as a JSON object.
McpResult<std::optional<McpTool>> read_tool(JsonReader& r, const ToolFilter& keep) {
  if (r.peek() != '{') return std::unexpected(invalid_type(r, kExpectTool));
  enum { kDescription, kInputSchema, kName };
  auto spans = detail::member_spans<3>(r, {"description", "inputSchema", "name"});
  if (!spans) return std::unexpected(malformed(spans.error()));
  const std::string_view text = r.text();
  auto value = [&](const Span& s) { return text.substr(s.offset, s.size); };
  // A text member: null, or a string (checked where it lies).
  auto check_text = [&](const Span& s) -> McpResult<bool> {
    JsonReader v(value(s));
    const int c = v.peek();
    if (c == 'n') return false;
    if (c != '"') return std::unexpected(invalid_type(v, core::kExpectString));
    return true;
  };
  const Span& description = (*spans)[kDescription];
  bool has_description = false;
  if (description.present) {
    auto is_text = check_text(description);
    if (!is_text) return std::unexpected(is_text.error());
    has_description = *is_text;
  }
  const Span& name = (*spans)[kName];
  if (!name.present) return std::unexpected(McpError::malformed(core::ReadError::missing_field("name").message()));
  auto name_is_text = check_text(name);
  if (!name_is_text) return std::unexpected(name_is_text.error());
  if (!*name_is_text)
    return std::unexpected(
        McpError::malformed(core::ReadError::invalid_type(core::found_null(), core::kExpectString).message()));
  McpTool tool;
  JsonReader name_reader(value(name));
  if (auto ok = name_reader.read_string_into(tool.name); !ok) return std::unexpected(malformed(ok.error()));
  if (keep && !keep(tool.name)) return std::nullopt;
  if (has_description) {
    JsonReader d(value(description));
    tool.description.emplace();
    if (auto ok = d.read_string_into(*tool.description); !ok) return std::unexpected(malformed(ok.error()));
  }
  if (const Span& s = (*spans)[kInputSchema]; s.present && value(s) != "null") tool.input_schema_text = value(s);
  return tool;
}

}  // namespace

json McpTool::input_schema() const {
  if (input_schema_text.empty()) return nullptr;
  json out;
  JsonReader r(input_schema_text);
  if (!r.read_json(out)) return nullptr;  // not a server's checked text: no schema
  return out;
}

McpResult<std::vector<McpTool>> read_tools_list(std::string_view result, const ToolFilter& keep) {
  if (result.size() > kMaxToolListBytes)
    return std::unexpected(
        McpError::malformed(fmt::format(fmt::runtime(kToolListTooLargeFormat), result.size(), kMaxToolListBytes)));
  JsonReader r(result);
  if (r.peek() != '{') return std::unexpected(McpError::malformed(std::string(kMissingToolsField)));
  auto spans = detail::member_spans<1>(r, {"tools"});
  if (!spans) return std::unexpected(malformed(spans.error()));
  const Span& tools = (*spans)[0];
  if (!tools.present) return std::unexpected(McpError::malformed(std::string(kMissingToolsField)));
  JsonReader list(result.substr(tools.offset, tools.size));
  if (list.peek() != '[') return std::unexpected(invalid_type(list, core::kExpectSequence));
  std::vector<McpTool> out;
  if (auto ok = list.begin_array(); !ok) return std::unexpected(malformed(ok.error()));
  bool first = true;
  for (std::size_t listed = 0;; ++listed) {
    auto more = list.has_element(first);
    if (!more) return std::unexpected(malformed(more.error()));
    if (!*more) break;
    if (listed == kMaxListedTools)
      return std::unexpected(McpError::malformed(fmt::format(fmt::runtime(kTooManyToolsFormat), kMaxListedTools)));
    auto tool = read_tool(list, keep);
    if (!tool) return std::unexpected(tool.error());
    if (*tool) out.push_back(std::move(**tool));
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
    e.server_stderr = conn->stderr_after_shutdown();
    return std::unexpected(std::move(e));
  };

  const json init_params = {
      {"capabilities", json::object()},
      {"clientInfo", {{"name", std::string(kClientName)}, {"version", std::string(kClientVersion)}}},
      {"protocolVersion", std::string(kProtocolVersion)},
  };
  // The result is not examined: taken as its text, it is never made into a value.
  if (auto r = conn->transport_->request_text(kMethodInitialize, &init_params, init_timeout); !r)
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

McpResult<std::vector<McpTool>> McpConnection::list_tools(const ToolFilter& keep) {
  // The list is read from the reply line itself: no JSON value of the whole
  // result is made, and the line goes as soon as the tools are read.
  auto r = transport_->request_text(kMethodToolsList, nullptr, call_timeout_);
  if (!r) return std::unexpected(McpError::from_transport(r.error()));
  return read_tools_list(r->text(), keep);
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

std::vector<std::string> McpConnection::stderr_after_shutdown() {
  if (stderr_drain_.valid() && !stderr_drain_.join_for(kStderrSettle)) stderr_drain_.request_stop();
  return stderr_tail_ ? stderr_tail_->lines() : std::vector<std::string>{};
}

}  // namespace velk::mcp
