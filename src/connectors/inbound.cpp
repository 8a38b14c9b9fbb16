#include "connectors/inbound.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "connectors/entry.hpp"
#include "core/stdin_claim.hpp"
#include "core/utf8.hpp"

namespace velk::connectors {
namespace {

namespace d = config::detail;

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::string_view kModeNames[] = {"lines", "whole"};

const d::RecordDef<StdinConfig>& stdin_def() {
  using R = StdinConfig;
  static const d::RecordDef<R> def{"StdinConfig", {}, {
      entry::opt_text<R>("name", &R::name),
      entry::opt_text<R>("stream_id", &R::stream_id),
      entry::opt_text<R>("pipeline", &R::pipeline),
      entry::text<R>("pipeline_input", &R::pipeline_input),
  }};
  return def;
}

d::Field<FileReadConfig> mode_field() {
  using R = FileReadConfig;
  d::Field<R> f;
  f.key = "mode";
  f.read = [](const config::YamlValue& v, R& r, const d::ReadCtx& ctx) -> d::ReadResult {
    auto t = entry::strict_text(v, ctx);
    if (!t) return std::unexpected(t.error());
    if (*t == kModeNames[0]) {
      r.mode = FileReadMode::Lines;
    } else if (*t == kModeNames[1]) {
      r.mode = FileReadMode::Whole;
    } else {
      return d::fail_at(core::ReadError::unknown_variant(*t, kModeNames), v, ctx);
    }
    return {};
  };
  f.value = [](const R& r) { return d::Json(kModeNames[r.mode == FileReadMode::Lines ? 0 : 1]); };
  f.fragment = [](d::SchemaGen&) { return d::Json{{"enum", {"lines", "whole"}}}; };
  return f;
}

const d::RecordDef<FileReadConfig>& file_read_def() {
  using R = FileReadConfig;
  static const d::RecordDef<R> def{"FileReadConfig", {}, {
      entry::opt_text<R>("name", &R::name),
      entry::text<R>("path", &R::path, true),
      mode_field(),
      entry::opt_text<R>("stream_id", &R::stream_id),
      entry::opt_text<R>("pipeline", &R::pipeline),
      entry::text<R>("pipeline_input", &R::pipeline_input),
  }};
  return def;
}

void strip_trailing_cr(std::string& line) {
  while (!line.empty() && line.back() == '\r') line.pop_back();
}

// The operating system's text for an error number.
std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!core::is_valid_utf8(out)) return std::unexpected(std::string(kInvalidUtf8Text));
  return out;
}

// A pipe written once when the stop token fires, so that poll wakes.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    cb_.emplace(stop, [this] {
      std::lock_guard lock(mu_);
      if (fds_[1] >= 0) (void)!::write(fds_[1], "x", 1);
    });
  }
  ~StopWake() {
    cb_.reset();
    std::lock_guard lock(mu_);
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  int fd() const { return fds_[0]; }

 private:
  std::mutex mu_;  // guards fds_ between the stop callback and the destructor
  int fds_[2] = {-1, -1};
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

void stdin_loop(int fd, std::stop_token stop, const std::string& name, const ConnectorContext& ctx,
                const std::optional<std::string>& stream_id, const std::optional<std::string>& pipeline,
                const std::string& pipeline_input) {
  StopWake wake(stop);
  std::string pending;
  char buf[kReadBuffer];
  auto publish = [&](std::string line) -> bool {
    strip_trailing_cr(line);
    if (!core::is_valid_utf8(line)) return false;
    if (!line.empty()) ctx.publish_inbound(name, line, stream_id, pipeline, pipeline_input);
    return true;
  };
  for (;;) {
    if (stop.stop_requested()) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int r = ::poll(fds, wake.fd() >= 0 ? 2 : 1, wake.fd() >= 0 ? -1 : 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop.stop_requested()) return;
    if (r == 0) continue;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) {
      if (!pending.empty()) publish(std::move(pending));
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      // Each line is a wait of its own: a cancellation between two lines of
      // one read ends the task before the next.
      if (stop.stop_requested()) return;
      if (!publish(pending.substr(start, nl - start))) return;
      start = nl + 1;
    }
    pending.erase(0, start);
  }
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string line(text.substr(start, end - start));
    strip_trailing_cr(line);
    if (!line.empty()) out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

StartResult StdinConnector::start(std::string name, ConnectorContext ctx) {
  // Lines are data from now on: the terminal prompt asks on the terminal.
  if (fd_ == STDIN_FILENO) core::claim_standard_input();
  auto body = [fd = fd_, name, ctx = std::move(ctx), stream_id = config_.stream_id, pipeline = config_.pipeline,
               pipeline_input = config_.pipeline_input](std::stop_token stop) {
    stdin_loop(fd, stop, name, ctx, stream_id, pipeline, pipeline_input);
  };
  return spawn_plugin(std::move(name), kStdinType, std::move(body));
}

std::expected<std::unique_ptr<Connector>, std::string> build_stdin(const config::YamlValue& value, int fd) {
  auto cfg = entry::read(value, stdin_def());
  if (!cfg) return std::unexpected(cfg.error());
  return std::make_unique<StdinConnector>(std::move(*cfg), fd);
}

StartResult FileReadConnector::start(std::string name, ConnectorContext ctx) {
  const std::filesystem::path path = ctx.resolve(config_.path);
  auto content = read_whole_file(path);
  if (!content) {
    return std::unexpected(ConnectorError::invalid_config(
        fmt::format(fmt::runtime(kFileReadFailedFormat), name, path.string(), content.error())));
  }
  auto body = [text = std::move(*content), name, ctx = std::move(ctx), mode = config_.mode,
               stream_id = config_.stream_id, pipeline = config_.pipeline,
               pipeline_input = config_.pipeline_input](std::stop_token stop) {
    if (mode == FileReadMode::Whole) {
      if (!stop.stop_requested()) ctx.publish_inbound(name, text, stream_id, pipeline, pipeline_input);
      return;
    }
    for (const auto& line : split_lines(text)) {
      if (stop.stop_requested()) return;
      ctx.publish_inbound(name, line, stream_id, pipeline, pipeline_input);
    }
  };
  return spawn_plugin(std::move(name), kFileReadType, std::move(body));
}

std::expected<std::unique_ptr<Connector>, std::string> build_file_read(const config::YamlValue& value) {
  auto cfg = entry::read(value, file_read_def());
  if (!cfg) return std::unexpected(cfg.error());
  return std::make_unique<FileReadConnector>(std::move(*cfg));
}

}  // namespace velk::connectors
