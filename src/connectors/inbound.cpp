/*
 * Turns standard input, or a regular file, into inbound messages. The build functions read a YAML
 * entry into a connector, and start hands spawn_plugin a task body that publishes a whole file or
 * runs a read loop. A loop feeds raw bytes to a LineReader, drains it with next() until it gives
 * none, and passes each line to a LineSink, which publishes it or says why it was skipped.
 * Publishing happens on the reading path, so a line the store refuses also holds back further
 * reading. Apart from the end of input, a loop ends on a read error or when the stop token fires.
 */
#include "connectors/inbound.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "connectors/entry.hpp"
#include "core/stdin_claim.hpp"
#include "core/text.hpp"
#include "core/timer.hpp"
#include "core/utf8.hpp"

namespace velk::connectors {
namespace {

namespace d = config::detail;

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kFileReadBuffer = 64 * 1024;
// The order matters: index 0 stands for Lines and index 1 for Whole, both when mode_field reads a
// value and when it writes one back.
constexpr std::string_view kModeNames[] = {"lines", "whole"};

// The definition is a function-local static, so it is built on the first call and the returned
// reference stays good for later ones.
const d::RecordDef<StdinConfig>& stdin_def() {
  using R = StdinConfig;
  static const d::RecordDef<R> def{"StdinConfig", {}, {
      entry::opt_text<R>("name", &R::name),
      entry::opt_text<R>("stream_id", &R::stream_id),
      entry::opt_text<R>("pipeline", &R::pipeline),
      entry::text<R>("pipeline_input", &R::pipeline_input),
      d::uint<R>("max_line_bytes", &R::max_line_bytes, d::IntKind::U64),
  }};
  return def;
}

// Maps the mode text to the enum and back. The names in `fragment` are spelled out apart from
// kModeNames, so a new mode has to be added there, in the array and in both lambdas.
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
      d::uint<R>("max_line_bytes", &R::max_line_bytes, d::IntKind::U64),
  }};
  return def;
}

// Removes a whole run of carriage returns, so "a\r\r" becomes "a" and "\r" alone becomes empty.
void strip_trailing_cr(std::string& line) {
  while (!line.empty() && line.back() == '\r') line.pop_back();
}

// The operating system's text for an error number.
std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// An open descriptor, closed with its last holder.
struct OwnedFd {
  // Copying is deleted because two owners would close the same number twice, and the second close
  // could hit a descriptor opened in between.
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a file_read source. Opening does not wait (a named pipe nobody
// writes to would hold it forever); what is not a regular file is refused.
std::expected<std::shared_ptr<OwnedFd>, std::string> open_regular_file(const std::filesystem::path& path) {
  // O_NOCTTY keeps a terminal opened by mistake from becoming the controlling one. The descriptor
  // is owned before any check, so each refusal below also closes it.
  auto file = std::make_shared<OwnedFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file->fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  // The check is made on the open descriptor and not on the path, so what is checked is what will
  // be read, even if the path is replaced meanwhile.
  if (::fstat(file->fd, &st) != 0) return std::unexpected(os_error(errno));
  // Opening a directory read-only succeeds, so it has to be turned away here; it gets the system's
  // own text instead of the general one.
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotARegularFile));
  return file;
}

// Reads what is left of `fd`; a read that fails is given by its error number.
std::expected<std::size_t, int> read_some(int fd, char* buf, std::size_t size) {
  // A read broken off by a signal is tried again. A result of 0 is the end of the file, and fewer
  // bytes than `size` is a normal result.
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::string, std::string> read_whole_file(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = read_some(fd, buf, sizeof buf);
    if (!n) return std::unexpected(os_error(n.error()));
    if (*n == 0) break;
    out.append(buf, *n);
  }
  // Checked over the joined text, not per chunk, because a multi-byte character may be split
  // between two reads.
  if (!core::is_valid_utf8(out)) return std::unexpected(std::string(kInvalidUtf8Text));
  return out;
}

// What a line-reading task does with each line: publishes a text line that
// is not empty, holding it while the store refuses its rows; says a skipped
// one.
struct LineSink {
  // The references are borrowed from the task's closure, so a sink must not outlive the task body
  // that made it.
  const std::string& name;
  std::string_view type;
  const ConnectorContext& ctx;
  const std::optional<std::string>& stream_id;
  const std::optional<std::string>& pipeline;
  const std::string& pipeline_input;
  std::uint64_t max_bytes;

  // False when `stop` came while the line was held.
  bool operator()(const LineReader::Line& line, std::stop_token stop) const {
    // Skipped and empty lines give true as well, since false means one thing to the loops: stop,
    // with this line unpublished.
    switch (line.kind) {
      case LineReader::Line::Kind::Text:
        return line.text.empty() || publish(line, stop);
      case LineReader::Line::Kind::NotUtf8:
        ctx.say(fmt::format(fmt::runtime(kLineNotUtf8), core::one_line(name), type, line.number));
        return true;
      case LineReader::Line::Kind::TooLong:
        ctx.say(fmt::format(fmt::runtime(kLineTooLong), core::one_line(name), type, line.number, max_bytes));
        return true;
    }
    return true;
  }
  // Publishes one line and, if it is refused, tries the same message again until it is taken or
  // `stop` fires. Blocking here is what keeps the lines in order, as no later line can overtake
  // the held one. The refusal is said before the waiting begins, not on each try.
  bool publish(const LineReader::Line& line, std::stop_token stop) const {
    InboundMessage message{line.text};
    auto published = ctx.publish_inbound_rest(name, message, stream_id, pipeline, pipeline_input);
    if (published) return true;
    ctx.say(fmt::format(fmt::runtime(kLineNotStored), core::one_line(name), type, line.number,
                        core::one_line(published.error().message())));
    // The waits double up to the cap: 100, 200, 400, 800, 1600, then 2000 ms each time, as 3200 is
    // cut to 2000.
    auto wait = std::chrono::milliseconds(100);
    do {
      if (!core::sleep_for(wait, stop)) return false;
      wait = std::min(wait * 2, kHeldLineRetryMax);
      published = ctx.publish_inbound_rest(name, message, stream_id, pipeline, pipeline_input);
    } while (!published);
    ctx.say(fmt::format(fmt::runtime(kLineStoredAgain), core::one_line(name), type, line.number));
    return true;
  }
  // Stopped with a line held: it and the whole lines read behind it.
  void left_at_stop(LineReader& lines) const {
    // Starts at 1 for the held line, which has already left the reader. Skipped kinds and empty
    // lines are not counted, as they would not have been published anyway.
    std::uint64_t left = 1;
    while (auto line = lines.next()) {
      if (line->kind == LineReader::Line::Kind::Text && !line->text.empty()) ++left;
    }
    ctx.say(fmt::format(fmt::runtime(kLinesLeftAtStop), core::one_line(name), type, left));
  }
  void stopped(int err) const {
    ctx.say(fmt::format(fmt::runtime(kReadingStopped), core::one_line(name), type, os_error(err)));
  }
};

// A pipe written once when the stop token fires, so that poll wakes.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop) {
    // Without a pipe both ends stay -1, and stdin_loop falls back to polling with a timeout.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    // If stop was already requested, the callback runs right here inside emplace, so the pipe has
    // to exist first and mu_ must not be held.
    cb_.emplace(stop, [this] {
      std::lock_guard lock(mu_);
      // The byte is never read back, so the read end stays ready and later polls wake too.
      if (fds_[1] >= 0) (void)!::write(fds_[1], "x", 1);
    });
  }
  ~StopWake() {
    // Must come before the lock: reset waits for a callback running on another thread, and that
    // callback may itself be waiting for mu_.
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

// Waits for input or a stop, then reads once and hands on the lines that became whole. The
// descriptor is borrowed and stays open on return.
void stdin_loop(int fd, std::stop_token stop, const LineSink& sink) {
  StopWake wake(stop);
  LineReader lines(sink.max_bytes);
  char buf[kReadBuffer];
  for (;;) {
    if (stop.stop_requested()) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    // With a wake pipe the wait has no limit; without one it ends every 100 ms so that the stop
    // token is looked at.
    int r = ::poll(fds, wake.fd() >= 0 ? 2 : 1, wake.fd() >= 0 ? -1 : 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sink.stopped(errno);
    }
    // Looked at again before reading, so that input arriving together with a stop is left in the
    // descriptor.
    if (stop.stop_requested()) return;
    if (r == 0) continue;
    // Tests for any event, not just POLLIN: a hang-up or error must reach read, which then reports
    // the end of input or the error.
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return sink.stopped(errno);
    }
    if (n == 0) {
      // The last line may lack a line feed and so never came out of next(). If it is held at a
      // stop, the reader behind it is empty and the count said is 1.
      if (auto last = lines.finish(); last && !sink(*last, stop)) sink.left_at_stop(lines);
      return;
    }
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    // Each line is a wait of its own: a cancellation between two lines of
    // one read ends the task before the next.
    while (auto line = lines.next()) {
      if (stop.stop_requested()) return;
      if (!sink(*line, stop)) return sink.left_at_stop(lines);
    }
  }
}

// Reads a regular file to its end, line by line, until `stop`.
void file_lines_loop(int fd, std::stop_token stop, const LineSink& sink) {
  LineReader lines(sink.max_bytes);
  std::string buf(kFileReadBuffer, '\0');
  for (;;) {
    if (stop.stop_requested()) return;
    auto n = read_some(fd, buf.data(), buf.size());
    if (!n) return sink.stopped(n.error());
    if (*n == 0) {
      if (auto last = lines.finish(); last && !stop.stop_requested() && !sink(*last, stop)) sink.left_at_stop(lines);
      return;
    }
    lines.feed(std::string_view(buf.data(), *n));
    while (auto line = lines.next()) {
      if (stop.stop_requested()) return;
      if (!sink(*line, stop)) return sink.left_at_stop(lines);
    }
  }
}

}  // namespace

// Works on a complete text, with no length bound or UTF-8 check. For example, "a\r\n\nb" gives "a"
// and "b".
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

void LineReader::feed(std::string_view bytes) {
  // What was handed out goes; what is left is the start of one line.
  if (begin_ > 0) {
    // Both offsets move with the erased bytes. With "ab\ncd" drained, begin_ is 3 and scan_ is 5;
    // feeding "e\n" leaves "cde\n" with scan_ at 2, so "cd" is not searched again.
    buf_.erase(0, begin_);
    scan_ -= begin_;
    begin_ = 0;
  }
  // buf_ is empty while skipping, so what follows the line feed starts a fresh line at offset 0.
  // Without a line feed the whole piece is dropped.
  if (skipping_) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) return;
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
  buf_.append(bytes);
}

std::optional<LineReader::Line> LineReader::next() {
  const std::size_t nl = buf_.find('\n', scan_);
  if (nl == std::string::npos) {
    scan_ = buf_.size();
    // A "\r" at the end may be the first half of a "\r\n" terminator, which
    // the bound does not count.
    std::size_t pending = buf_.size() - begin_;
    // With a bound of 4, "abcd\r" counts as 4 and waits for more, while "abcde" counts as 5 and is
    // given up.
    if (pending > 0 && buf_.back() == '\r') --pending;
    if (pending <= max_) return std::nullopt;
    // Given up at once: the rest of the line is skipped as it arrives.
    buf_.clear();
    buf_.shrink_to_fit();
    begin_ = scan_ = 0;
    skipping_ = true;
    return Line{Line::Kind::TooLong, ++number_, {}};
  }
  // The view points into buf_, which stays valid because make copies the text and used bytes are
  // erased only by a later feed.
  const std::string_view raw(buf_.data() + begin_, nl - begin_);
  begin_ = scan_ = nl + 1;
  return make(raw);
}

std::optional<LineReader::Line> LineReader::finish() {
  // The line being skipped was already returned as TooLong, so it must not be given a second time.
  if (skipping_) {
    skipping_ = false;
    return std::nullopt;
  }
  // Input that ended in a line feed leaves nothing here, so no extra empty line is made.
  if (begin_ >= buf_.size()) return std::nullopt;
  Line line = make(std::string_view(buf_).substr(begin_));
  buf_.clear();
  begin_ = scan_ = 0;
  return line;
}

LineReader::Line LineReader::make(std::string_view raw) {
  ++number_;
  // The "\r" of a "\r\n" terminator is no part of the line's length.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // The bound is tested after removing one "\r" but before removing the rest: with a bound of 2,
  // "ab\r" passes as "ab" and "ab\r\r" is too long. Testing it before the UTF-8 check also spares
  // scanning a line that is dropped.
  if (raw.size() > max_) return Line{Line::Kind::TooLong, number_, {}};
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (!core::is_valid_utf8(raw)) return Line{Line::Kind::NotUtf8, number_, {}};
  return Line{Line::Kind::Text, number_, std::string(raw)};
}

StartResult StdinConnector::start(std::string name, ConnectorContext ctx) {
  // Lines are data from now on: the terminal prompt asks on the terminal.
  if (fd_ == STDIN_FILENO) core::claim_standard_input();
  // The closure holds its own copies of the settings, so the task does not reach back into the
  // connector. `name` is copied here because the original is moved into spawn_plugin below.
  auto body = [fd = fd_, name, ctx = std::move(ctx), stream_id = config_.stream_id, pipeline = config_.pipeline,
               pipeline_input = config_.pipeline_input, max = config_.max_line_bytes](std::stop_token stop) {
    stdin_loop(fd, stop, LineSink{name, kStdinType, ctx, stream_id, pipeline, pipeline_input, max});
  };
  return spawn_plugin(std::move(name), kStdinType, std::move(body));
}

std::expected<std::unique_ptr<Connector>, std::string> build_stdin(const config::YamlValue& value, int fd) {
  auto cfg = entry::read(value, stdin_def());
  if (!cfg) return std::unexpected(cfg.error());
  // With a bound of 0 no line with text could pass.
  if (cfg->max_line_bytes == 0) return std::unexpected(ConnectorError::invalid_config(std::string(kMaxLineBytesZero)).message());
  return std::make_unique<StdinConnector>(std::move(*cfg), fd);
}

// Opening happens here and not in the task, so an unreadable source fails the start itself. In
// mode whole the content is read and checked here too, and only publishing is left to the task.
StartResult FileReadConnector::start(std::string name, ConnectorContext ctx) {
  const std::filesystem::path path = ctx.resolve(config_.path);
  // Holds `name` by reference, so it may be used only before `name` is moved into spawn_plugin.
  auto refuse = [&](const std::string& why) {
    return std::unexpected(ConnectorError::invalid_config(
        fmt::format(fmt::runtime(kFileReadFailedFormat), name, path.string(), why)));
  };
  auto file = open_regular_file(path);
  if (!file) return refuse(file.error());
  if (config_.mode == FileReadMode::Whole) {
    auto content = read_whole_file((*file)->fd);
    if (!content) return refuse(content.error());
    // Mutable because the text is moved out when the task runs, which makes this body good for one
    // run.
    auto body = [text = std::move(*content), name, ctx = std::move(ctx), stream_id = config_.stream_id,
                 pipeline = config_.pipeline, pipeline_input = config_.pipeline_input](std::stop_token stop) mutable {
      if (stop.stop_requested()) return;
      // The whole file is line 1: held like a line while the store refuses it.
      const LineSink sink{name, kFileReadType, ctx, stream_id, pipeline, pipeline_input, 0};
      LineReader::Line whole{LineReader::Line::Kind::Text, 1, std::move(text)};
      if (!sink.publish(whole, stop)) {
        // An empty reader has no lines behind the held one, so the count said is 1.
        LineReader none(1);
        sink.left_at_stop(none);
      }
    };
    return spawn_plugin(std::move(name), kFileReadType, std::move(body));
  }
  // The closure takes over the descriptor's holder, which keeps the file open for as long as the
  // task body exists.
  auto body = [file = std::move(*file), name, ctx = std::move(ctx), stream_id = config_.stream_id,
               pipeline = config_.pipeline, pipeline_input = config_.pipeline_input,
               max = config_.max_line_bytes](std::stop_token stop) {
    file_lines_loop(file->fd, stop, LineSink{name, kFileReadType, ctx, stream_id, pipeline, pipeline_input, max});
  };
  return spawn_plugin(std::move(name), kFileReadType, std::move(body));
}

std::expected<std::unique_ptr<Connector>, std::string> build_file_read(const config::YamlValue& value) {
  auto cfg = entry::read(value, file_read_def());
  if (!cfg) return std::unexpected(cfg.error());
  // Applies in both modes, although mode whole does not use the bound.
  if (cfg->max_line_bytes == 0) return std::unexpected(ConnectorError::invalid_config(std::string(kMaxLineBytesZero)).message());
  return std::make_unique<FileReadConnector>(std::move(*cfg));
}

}  // namespace velk::connectors
