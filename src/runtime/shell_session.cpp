#include "runtime/shell_session.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>

#include "core/crypto.hpp"
#include "core/group_guard.hpp"
#include "core/process.hpp"
#include "core/timer.hpp"
#include "core/utf8.hpp"
#include "events/event.hpp"
#include "policy/shell_words.hpp"

namespace velk::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Deadlines further away than this are treated as this far away, so that
// adding a huge timeout to the clock cannot overflow.
constexpr std::chrono::hours kMaxWait{24 * 365 * 10};

Clock::time_point deadline_after(std::chrono::milliseconds d) {
  if (d > kMaxWait) d = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxWait);
  return Clock::now() + d;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim_end(std::string s) {
  while (!s.empty() && is_space(s.back())) s.pop_back();
  return s;
}

// The exit status text as a signed 32-bit decimal, or the parse failure's description.
std::expected<std::int32_t, std::string> parse_status(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (negative ? -(c - '0') : (c - '0'));
    if (value > INT32_MAX) return std::unexpected("number too large to fit in target type");
    if (value < INT32_MIN) return std::unexpected("number too small to fit in target type");
  }
  return static_cast<std::int32_t>(value);
}

std::string link_target(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string ShellSessionError::message() const {
  switch (kind) {
    case Kind::SpawnFailed:
      // Out of descriptors: the limit is named.
      return fmt::format(fmt::runtime(kShellErrSpawnFailed), os_code == EMFILE ? core::descriptor_limit_text() : detail);
    case Kind::WriteFailed: return fmt::format(fmt::runtime(kShellErrWriteFailed), detail);
    case Kind::Died: return std::string(kShellErrDied);
    case Kind::Timeout: return fmt::format(fmt::runtime(kShellErrTimeout), format_seconds(timeout));
    case Kind::SentinelParse: return fmt::format(fmt::runtime(kShellErrSentinelParse), detail);
    case Kind::Interrupted: return std::string(kShellErrInterrupted);
    case Kind::StateChanged: return std::string(kShellErrStateChanged);
  }
  return std::string(kShellErrDied);
}

std::string format_seconds(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

std::vector<std::string> shell_arguments(std::string_view shell_path, bool interactive) {
  if (interactive) return {"-i"};
  std::string_view last = shell_path;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  if (last == "bash" || last == "zsh") return {"--norc", "--noprofile"};
  return {};
}

// ---- ShellSession ----

namespace {

// The files process `pid` maps executable, sorted; none when unreadable.
std::vector<std::string> mapped_code(pid_t pid) {
  std::vector<std::string> out;
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset dev inode path
    const std::size_t perms = line.find(' ');
    const std::size_t path = line.find('/');
    if (perms == std::string::npos || perms + 4 >= line.size() || line[perms + 3] != 'x') continue;
    if (path != std::string::npos) out.push_back(line.substr(path));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Output bytes made readable as they come: every ill-formed sequence
// replaced by U+FFFD, as core::to_utf8_lossy does for the whole; a piece may
// end inside a character, whose start waits for the next piece.
class LossyUtf8 {
 public:
  std::string feed(std::string_view bytes) {
    std::string joined = std::move(pending_);
    pending_.clear();
    joined.append(bytes);
    // The start of a character the piece cut: at most 3 bytes back.
    std::size_t keep_from = joined.size();
    for (std::size_t back = 1; back <= 3 && back <= joined.size(); ++back) {
      const auto c = static_cast<unsigned char>(joined[joined.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      if (c >= 0xC0 && core::utf8_char_len(c) > back) keep_from = joined.size() - back;
      break;
    }
    pending_ = joined.substr(keep_from);
    joined.resize(keep_from);
    return core::is_valid_utf8(joined) ? joined : core::to_utf8_lossy(joined);
  }
  // What a line's end leaves of a cut character, replaced.
  std::string finish() {
    std::string rest = core::to_utf8_lossy(pending_);
    pending_.clear();
    return rest;
  }

 private:
  std::string pending_;
};

// What has been read of one output stream of a command so far.
struct StreamCollector {
  enum class LineEnd { Output, Marker, State };

  std::size_t keep = kDefaultKeptOutput;
  std::string kept;                // at most keep + 1 bytes
  bool dropped_non_space = false;  // anything but white space was not kept
  std::string line;                // the line under way, while it is short
  bool long_line = false;          // the line under way passed kMaxOutputLine
  LossyUtf8 long_utf8;             // a long line made readable, piece by piece
  bool done = false;

  void collect(std::string_view bytes) {
    const std::size_t cap = keep == SIZE_MAX ? SIZE_MAX : keep + 1;
    const std::size_t room = cap - std::min(kept.size(), cap);
    const std::size_t take = std::min(room, bytes.size());
    kept.append(bytes.substr(0, take));
    if (!dropped_non_space) {
      for (char c : bytes.substr(take)) {
        if (!is_space(c)) {
          dropped_non_space = true;
          break;
        }
      }
    }
  }

  // Adds bytes of the line under way.
  void add(std::string_view bytes) {
    if (!long_line) {
      if (line.size() + bytes.size() <= kMaxOutputLine) {
        line.append(bytes);
        return;
      }
      // Too long to be a marker line: output, made readable and kept as it comes.
      long_line = true;
      collect(long_utf8.feed(line));
      line.clear();
      line.shrink_to_fit();
    }
    collect(long_utf8.feed(bytes));
  }

  // The line under way ended with a line feed. A line starting with
  // `state_marker` (when not empty) goes to `state_lines`, at most
  // kMaxStateBytes of them; past that the report is marked cut.
  LineEnd end_line(const std::string& marker, std::string* status_text, const std::string& state_marker = {},
                   std::vector<std::string>* state_lines = nullptr, bool* state_cut = nullptr) {
    if (long_line) {
      collect(long_utf8.finish());
      long_line = false;
      collect("\n");
      return LineEnd::Output;
    }
    if (!core::is_valid_utf8(line)) line = core::to_utf8_lossy(line);
    std::string_view t = trim(line);
    if (t.starts_with(marker)) {
      if (status_text) *status_text = std::string(t.substr(marker.size()));
      done = true;
      return LineEnd::Marker;
    }
    if (state_lines && !state_marker.empty() && (in_traps_ || line.starts_with(state_marker))) {
      state_bytes_ += line.size();
      std::string entry = line.starts_with(state_marker) ? line.substr(state_marker.size()) : "trapline " + line;
      if (entry == kTrapsOpen) in_traps_ = true;
      if (entry == kTrapsClose) in_traps_ = false;
      if (state_bytes_ > kMaxStateBytes) {
        if (state_cut) *state_cut = true;
      } else {
        state_lines->push_back(std::move(entry));
      }
      line.clear();
      return LineEnd::State;
    }
    collect(line);
    collect("\n");
    line.clear();
    return LineEnd::Output;
  }

  // The stream ended for this command in the middle of a line: that much
  // of it is output too.
  void finish_line() {
    if (long_line) {
      collect(long_utf8.finish());
      long_line = false;
    } else if (!line.empty()) {
      collect(core::is_valid_utf8(line) ? line : core::to_utf8_lossy(line));
      line.clear();
    }
  }

  // The line under way ended with a line feed, in a stream without markers.
  void end_output_line() {
    finish_line();
    collect("\n");
  }

  // The stream's text as CommandOutput describes it.
  std::string text() && { return dropped_non_space ? std::move(kept) : trim_end(std::move(kept)); }

 private:
  std::size_t state_bytes_ = 0;
  // Between the report's trap lines: every line is the report's.
  bool in_traps_ = false;
};

}  // namespace

struct ShellSession::ReadState {
  std::string marker;        // "__VELK_END_<id>__"
  std::string state_marker;  // "__VELK_STATE_<id>__ "
  StreamCollector out, err;
  std::string status_text;
  std::vector<std::string> state_lines;
  bool state_cut = false;
};

void ShellRoom::reserve() {
  std::lock_guard lock(mu);
  ++live;
}

void ShellRoom::unreserve() {
  bool none_left = false;
  {
    std::lock_guard lock(mu);
    if (live > 0) --live;
    none_left = live == 0;
    if (none_left) ++changes;
  }
  if (none_left) changed.notify_all();
}

void ShellRoom::ended() {
  bool none_left = false;
  {
    std::lock_guard lock(mu);
    if (live > 0) --live;
    none_left = live == 0;
    ++changes;
  }
  if (none_left) {
    changed.notify_all();
  } else {
    changed.notify_one();
  }
}

void ShellRoom::returned() {
  {
    std::lock_guard lock(mu);
    ++changes;
  }
  changed.notify_one();
}

ShellSession::~ShellSession() {
  kill_and_wait();
  if (room_) {
    // Its descriptors are closed before the pool hears of the end, so a
    // call waiting for room finds it.
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    child_.reset();
    room_->ended();
  }
}

std::expected<std::unique_ptr<ShellSession>, ShellSessionError> ShellSession::spawn(const std::string& stream_id,
                                                                                   const std::string& working_dir,
                                                                                   const std::string& shell_path,
                                                                                   bool interactive,
                                                                                   std::vector<std::string> withheld_env) {
  core::SpawnOptions opts;
  opts.program = shell_path;
  opts.args = shell_arguments(shell_path, interactive);
  opts.cwd = working_dir;
  opts.own_process_group = true;
  opts.withheld_env = withheld_env;
  // What the session sends the shell cannot be added to by a command that
  // opens the shell's input again (/proc/$$/fd/N): a pipe could be.
  opts.stdin_mode = core::Stdio::Socket;
  auto child = core::spawn(opts);
  if (!child) {
    return std::unexpected(
        ShellSessionError{ShellSessionError::Kind::SpawnFailed, child.error().message(), {}, child.error().code});
  }
  std::unique_ptr<ShellSession> s(new ShellSession());
  s->stream_id_ = stream_id;
  s->working_dir_ = working_dir;
  s->withheld_env_ = std::move(withheld_env);
  s->interactive_ = interactive;
  s->stdin_ = (*child)->take_stdin();
  s->stdout_ = (*child)->take_stdout();
  s->stderr_ = (*child)->take_stderr();
  s->child_ = std::move(*child);
  // Should the engine die without ending it (kill -9), the shell's group
  // (the shell and its commands) ends with it.
  s->watched_ = core::watch_group(s->child_->pid());
  s->last_used_ = Clock::now();
  // The report function exists before the first command can define anything.
  if (auto ok = s->stdin_->write_all(report_definition() + "\n"); !ok) {
    return std::unexpected(ShellSessionError{ShellSessionError::Kind::WriteFailed, ok.error().message(), {}});
  }
  return s;
}

bool ShellSession::short_reports_allowed() const {
  if (interactive_ || redefined_ || !start_report_ || !last_report_ || start_code_.empty()) return false;
  return takes_short_reports(*last_report_, reading_) && mapped_code(pid()) == start_code_;
}

pid_t ShellSession::pid() const { return child_ ? child_->pid() : 0; }

bool ShellSession::running() { return child_ && !child_->try_wait().has_value(); }

void ShellSession::kill_and_wait() {
  if (!child_) return;
  child_->kill_group(SIGKILL);
  child_->wait();
  if (watched_) {
    core::unwatch_group(child_->pid());
    watched_ = false;
  }
}

bool ShellSession::runs_first_program() const {
  const std::string exe = link_target(fmt::format("/proc/{}/exe", pid()));
  return !exe.empty() && exe == exe_;
}

rezu::ShellStanding ShellSession::standing() const {
  const bool same_program = short_reports_ok_ ? same_program_ : runs_first_program();
  rezu::ShellStanding s = standing_from(reading_, link_target(fmt::format("/proc/{}/cwd", pid())), same_program);
  if (redefined_) s.view.unknown = true;
  return s;
}

std::expected<void, ShellSessionError> ShellSession::read_start(std::chrono::milliseconds timeout) {
  auto r = execute("", timeout);
  if (!r) return std::unexpected(r.error());
  start_report_ = last_report_;
  reading_ = read_reports(start_report_ ? &*start_report_ : nullptr, last_report_ ? &*last_report_ : nullptr);
  // The program the shell runs once it answered (a script may exec one).
  exe_ = link_target(fmt::format("/proc/{}/exe", pid()));
  start_code_ = mapped_code(pid());
  short_reports_ok_ = short_reports_allowed();
  same_program_ = !exe_.empty();
  return {};
}

namespace {

enum class ReadEnd { Done, Died, Deadline };

// Takes the bytes of a stream that has no marker: every line is output.
void take_all(std::string_view chunk, StreamCollector& c) {
  std::string_view rest = chunk;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    c.add(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
    c.end_output_line();
  }
}

// Takes the bytes of one stream up to the line starting with the marker,
// keeping what the collector keeps; the bytes past the marker line are left
// in `carry` for the next command. A line longer than kMaxOutputLine is
// output (a marker line is short) and is never held whole. Bytes that are
// not UTF-8 are output made readable (see LossyUtf8). State lines go to
// `state_lines`.
void take_to_marker(std::string_view chunk, std::string& carry, const std::string& marker, StreamCollector& c,
                    std::string* status_text, const std::string& state_marker = {},
                    std::vector<std::string>* state_lines = nullptr, bool* state_cut = nullptr) {
  std::string_view rest = chunk;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    c.add(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
    switch (c.end_line(marker, status_text, state_marker, state_lines, state_cut)) {
      case StreamCollector::LineEnd::Marker: carry.assign(rest); return;
      case StreamCollector::LineEnd::Output:
      case StreamCollector::LineEnd::State: break;
    }
  }
}

}  // namespace

std::expected<CommandOutput, ShellSessionError> ShellSession::execute(std::string_view command,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::stop_token outer,
                                                                     std::size_t kept_output) {
  // 64 random bits name the command's markers, so that no command can guess
  // them; written as eleven letters and digits, as bash reads each byte of
  // them apart.
  if (random_used_ + 8 > random_.size()) {
    core::random_bytes(random_.data(), random_.size());
    random_used_ = 0;
  }
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < 8; ++k) bits = bits << 8 | random_[random_used_ + k];
  // Used bytes are not kept.
  std::fill_n(random_.begin() + static_cast<std::ptrdiff_t>(random_used_), 8, std::uint8_t{0});
  random_used_ += 8;
  static constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string id(11, '0');
  for (char& c : id) {
    c = kDigits[bits % kDigits.size()];
    bits /= kDigits.size();
  }
  const bool short_report = short_reports_ok_ && keeps_shell_state(command);
  // Until this command's report is read, the next one takes the whole report.
  short_reports_ok_ = false;
  std::string line = wrap_command(command, id, short_report);
  line += '\n';
  if (auto ok = stdin_->write_all(line); !ok) {
    return std::unexpected(ShellSessionError{ShellSessionError::Kind::WriteFailed, ok.error().message(), {}});
  }

  ReadState st;
  st.marker = fmt::format("{}{}__", kEndMarkerPrefix, id);
  st.state_marker = fmt::format("{}{}__ ", kStateMarkerPrefix, id);
  st.out.keep = st.err.keep = kept_output;

  // Reads both streams at once in this thread (a command may fill the error
  // pipe before it finishes) until the end marker arrived, a stream broke,
  // the deadline passed or the caller stopped. Standard error has no marker
  // of its own: what the command wrote there was in the pipe before the
  // shell printed the end marker, so once the marker is read the error
  // pipe is drained of what it holds, without waiting.
  auto read_until = [&](Clock::time_point deadline, std::stop_token caller) -> ReadEnd {
    // What the last command left past its marker comes first.
    if (!out_carry_.empty()) {
      std::string chunk;
      chunk.swap(out_carry_);
      take_to_marker(chunk, out_carry_, st.marker, st.out, &st.status_text, st.state_marker, &st.state_lines,
                     &st.state_cut);
    }
    while (!st.out.done) {
      const std::vector<core::LineReader*> readers = {stdout_.get(), stderr_ended_ ? nullptr : stderr_.get()};
      const auto waited = core::LineReader::wait_any(readers, deadline, caller);
      switch (waited.end) {
        case core::LineReader::WaitEnd::Ready: break;
        case core::LineReader::WaitEnd::Error: return ReadEnd::Died;
        case core::LineReader::WaitEnd::Stopped:
        case core::LineReader::WaitEnd::Deadline: return ReadEnd::Deadline;
      }
      const bool from_out = waited.index == 0;
      auto r = (from_out ? *stdout_ : *stderr_).read_chunk(caller);
      if (r.status == core::ReadStatus::Stopped) return ReadEnd::Deadline;
      // A shell that sent its standard error elsewhere (exec 2>file) goes on
      // without it; its end is the end of its standard output.
      if (!from_out && r.status == core::ReadStatus::Eof) {
        stderr_ended_ = true;
        continue;
      }
      if (r.status != core::ReadStatus::Line) return ReadEnd::Died;
      if (from_out) {
        take_to_marker(r.line, out_carry_, st.marker, st.out, &st.status_text, st.state_marker, &st.state_lines,
                       &st.state_cut);
      } else {
        take_all(r.line, st.err);
      }
    }
    // Bounded, so that a job left writing to standard error cannot hold the
    // call: what it writes later goes with the next command.
    for (std::size_t drained = 0; !stderr_ended_ && drained < kMaxErrorDrain && stderr_->ready_now();) {
      auto r = stderr_->read_chunk();
      if (r.status == core::ReadStatus::Eof) {
        stderr_ended_ = true;
        break;
      }
      if (r.status != core::ReadStatus::Line) return ReadEnd::Died;
      drained += r.line.size();
      take_all(r.line, st.err);
    }
    st.err.finish_line();
    return ReadEnd::Done;
  };

  auto died = [] { return std::unexpected(ShellSessionError{ShellSessionError::Kind::Died, {}, {}}); };
  auto output = [&](std::int32_t code, bool timed_out) {
    if (short_report && last_report_) {
      // Only the hashed programs can have changed.
      take_short_report(*last_report_, reading_, st.state_lines, st.state_cut);
      ++short_reports_;
    } else {
      last_report_ = read_session_report(st.state_lines, st.state_cut);
      if (redefines_shell_words(start_report_ ? &*start_report_ : nullptr, *last_report_)) redefined_ = true;
      reading_ = read_reports(start_report_ ? &*start_report_ : nullptr, &*last_report_);
    }
    short_reports_ok_ = short_report ? last_report_->complete : short_reports_allowed();
    if (!short_report) same_program_ = runs_first_program();
    return CommandOutput{std::move(st.out).text(), std::move(st.err).text(), code, timed_out};
  };

  switch (read_until(deadline_after(timeout), outer)) {
    case ReadEnd::Done: {
      auto code = parse_status(st.status_text);
      if (!code) {
        return std::unexpected(ShellSessionError{
            ShellSessionError::Kind::SentinelParse,
            fmt::format("bad exit code '{}': {}", st.status_text, code.error()), {}});
      }
      return output(*code, false);
    }
    case ReadEnd::Died: return died();
    case ReadEnd::Deadline: break;
  }

  // Timed out or interrupted: end the shell's direct children and give the
  // command a moment to print its markers.
  const bool interrupted = outer.stop_requested();
  if (pid() > 0) {
    core::SpawnOptions opts;
    opts.program = "pkill";
    opts.args = {"-TERM", "-P", std::to_string(pid())};
    opts.stdin_mode = opts.stdout_mode = opts.stderr_mode = core::Stdio::Null;
    opts.withheld_env = withheld_env_;
    if (auto pk = core::spawn(opts)) (*pk)->wait();
  }
  if (interrupted) {
    // The shell stays usable when the command ended (its report read, as
    // the shell now stands); otherwise it goes.
    if (read_until(deadline_after(kInterruptGrace), {}) == ReadEnd::Done) {
      (void)output(0, false);
    } else {
      kill_and_wait();
    }
    return std::unexpected(ShellSessionError{ShellSessionError::Kind::Interrupted, {}, {}});
  }
  switch (read_until(deadline_after(kTimeoutGrace), {})) {
    case ReadEnd::Done: return output(kTimedOutExitCode, true);
    case ReadEnd::Died: return died();
    case ReadEnd::Deadline: break;
  }
  return std::unexpected(ShellSessionError{ShellSessionError::Kind::Timeout, {}, timeout});
}

// ---- ShellSessionPool ----

ShellSessionPool::ShellSessionPool(const config::ShellConfig& config, events::EventBusPtr bus,
                                   std::vector<std::string> withheld_env)
    : shell_path_(config.shell_path),
      interactive_(config.interactive),
      max_sessions_(static_cast<std::size_t>(config.max_sessions)),
      withheld_env_(std::move(withheld_env)),
      bus_(std::move(bus)) {
  const auto max_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kMaxWait).count());
  idle_timeout_ = std::chrono::seconds(static_cast<std::int64_t>(std::min(config.idle_timeout_seconds, max_secs)));
}

ShellSessionPool::~ShellSessionPool() = default;

events::StoreResult<void> ShellSessionPool::emit_started(const std::string& stream_id, pid_t pid) {
  if (!bus_) return {};
  auto ev = events::Event::create(
      stream_id, events::ShellSessionStarted{stream_id, static_cast<std::uint32_t>(pid > 0 ? pid : 0), shell_path_},
      std::string(kShellEventSource));
  return bus_->publish(std::move(ev));
}

void ShellSessionPool::emit_closed(const std::string& stream_id, std::string_view reason) {
  if (!bus_) return;
  auto ev = events::Event::create(stream_id, events::ShellSessionClosed{stream_id, std::string(reason)},
                                  std::string(kShellEventSource));
  // A refused record of a closing reaches the run it belongs to through the
  // bus's watch on the run's streams (the run then fails); the session is
  // gone either way, so there is nothing to hold back here.
  if (auto published = bus_->publish(std::move(ev)); !published) return;
}

// ---- holds ----

ShellLease::~ShellLease() {
  if (pool_) pool_->give_back(*this);
}

bool ShellLease::lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

std::optional<rezu::ShellStanding> ShellLease::standing() {
  std::lock_guard lock(mu_);
  lost_ = false;
  // A shell that exited by itself is dropped without an event; the command
  // is judged for a new one.
  if (session_ && !session_->running()) {
    session_.reset();
    ++dropped_;
    ended_before_ = true;
  }
  judged_at_ = dropped_;
  in_call_ = true;
  if (!session_) return std::nullopt;
  rezu::ShellStanding s = session_->standing();
  // A shell that is not interactive never shows PS0, PS1 or PS2.
  s.view.prompts_unused = !interactive_;
  return s;
}

void ShellLease::words_unread() {
  std::lock_guard lock(mu_);
  words_unread_ = true;
}

std::shared_ptr<ShellLease> ShellSessionPool::hold(const std::string& stream_id) {
  std::shared_ptr<ShellLease> lease(new ShellLease());
  lease->pool_ = weak_from_this().lock();
  lease->stream_id_ = stream_id;
  lease->interactive_ = interactive_;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(stream_id); it != sessions_.end()) {
      lease->session_ = std::move(it->second);
      sessions_.erase(it);
    }
    auto& holds = holds_[stream_id];
    ++holds.out;
    lease->closes_seen_ = holds.closes;
    lease->ended_before_ = ended_.erase(stream_id) > 0;
    if (lease->pool_) leases_.insert(lease.get());
  }
  return lease;
}

void ShellSessionPool::give_back(ShellLease& lease) {
  std::unique_ptr<ShellSession> session;
  bool closed = false;
  bool alive = false;
  {
    std::lock_guard held(lease.mu_);
    session = std::move(lease.session_);
    // A shell that ended by itself (after its last report): the stream's
    // next command is told.
    alive = session && session->running();
    if (session && !alive) lease.ended_before_ = true;
    std::lock_guard lock(mu_);
    leases_.erase(&lease);
    auto it = holds_.find(lease.stream_id_);
    if (it != holds_.end()) {
      closed = it->second.closes != lease.closes_seen_;
      if (--it->second.out == 0) holds_.erase(it);
    }
    if (!closed) {
      if (alive) {
        // The last shell given back alive is the stream's.
        ended_.erase(lease.stream_id_);
      } else if (lease.ended_before_ && !lease.evicted_ && !sessions_.contains(lease.stream_id_)) {
        // Not told yet, and no other shell of the stream stands in its
        // place: the stream's next command tells it.
        ended_.insert(lease.stream_id_);
      }
    }
  }
  if (!session) return;
  // The stream was closed while its shell was held (its run ended): the
  // shell ends with it.
  if (closed || !alive) {
    session->kill_and_wait();
    return;
  }
  session->touch();
  std::unique_ptr<ShellSession> displaced;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = sessions_.try_emplace(lease.stream_id_, nullptr);
    if (!fresh) displaced = std::move(it->second);
    it->second = std::move(session);
  }
  // A call waiting for room may close this one now that it is idle.
  room_->returned();
  // Another step of this stream put its shell back earlier: the one given
  // back last stays.
  if (displaced) evict(std::move(displaced));
}

std::unique_ptr<ShellSession> ShellSessionPool::take_oldest_idle_locked() {
  if (sessions_.empty()) return nullptr;
  auto oldest = sessions_.begin();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second->last_used() < oldest->second->last_used()) oldest = it;
  }
  auto session = std::move(oldest->second);
  sessions_.erase(oldest);
  return session;
}

std::unique_ptr<ShellSession> ShellSessionPool::take_oldest_held_idle(const ShellLease* except) {
  std::lock_guard lock(mu_);
  ShellLease* oldest = nullptr;
  std::unique_lock<std::mutex> oldest_lock;
  for (ShellLease* lease : leases_) {
    if (lease == except) continue;
    // A hold whose lock is taken is running a command (or being given back).
    std::unique_lock held(lease->mu_, std::try_to_lock);
    if (!held || !lease->session_ || lease->in_call_) continue;
    if (oldest && lease->session_->last_used() >= oldest->session_->last_used()) continue;
    oldest = lease;
    oldest_lock = std::move(held);
  }
  if (!oldest) return nullptr;
  auto session = std::move(oldest->session_);
  ++oldest->dropped_;
  oldest->ended_before_ = true;
  oldest->evicted_ = true;
  return session;
}

void ShellSessionPool::evict(std::unique_ptr<ShellSession> session) {
  session->kill_and_wait();
  const std::string stream = session->stream_id();
  session.reset();
  emit_closed(stream, kReasonLruEvict);
}

namespace {

// The process cannot open more descriptors or start more processes now;
// shells ending make room.
bool out_of_room(int os_code) {
  return os_code == EMFILE || os_code == ENFILE || os_code == EAGAIN || os_code == ENOMEM;
}

}  // namespace

std::expected<std::unique_ptr<ShellSession>, ShellSessionError> ShellSessionPool::start_shell(
    const ShellLease& asking, const std::string& working_dir, std::chrono::milliseconds timeout,
    std::stop_token stop) {
  const std::string& stream_id = asking.stream_id_;
  const auto deadline = deadline_after(timeout);
  for (;;) {
    // A shell being started counts as live, so that a sibling refused
    // meanwhile waits for it rather than giving up.
    room_->reserve();
    auto spawned = ShellSession::spawn(stream_id, working_dir, shell_path_, interactive_, withheld_env_);
    if (spawned) {
      (*spawned)->room_ = room_;
      return spawned;
    }
    room_->unreserve();
    if (!out_of_room(spawned.error().os_code)) return spawned;
    // What ends or comes back from here on makes room.
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(room_->mu);
      seen = room_->changes;
    }
    std::unique_ptr<ShellSession> idle;
    {
      std::lock_guard lock(mu_);
      idle = take_oldest_idle_locked();
    }
    if (!idle) idle = take_oldest_held_idle(&asking);
    if (idle) {
      evict(std::move(idle));
      continue;
    }
    std::unique_lock lock(room_->mu);
    if (room_->live == 0 || Clock::now() >= deadline || stop.stop_requested()) return spawned;
    room_->changed.wait_until(lock, stop, std::min(deadline, Clock::now() + kRoomRecheck),
                              [&] { return room_->changes != seen; });
  }
}

std::size_t ShellSessionPool::held_count() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [stream, holds] : holds_) n += holds.out;
  return n;
}

std::expected<CommandOutput, ShellSessionError> ShellSessionPool::execute(const std::string& stream_id,
                                                                         std::string_view command,
                                                                         std::chrono::milliseconds timeout,
                                                                         const std::string& working_dir,
                                                                         std::stop_token stop,
                                                                         std::size_t kept_output) {
  auto lease = hold(stream_id);
  return execute(*lease, command, timeout, working_dir, stop, kept_output);
}

std::expected<CommandOutput, ShellSessionError> ShellSessionPool::execute(ShellLease& lease, std::string_view command,
                                                                         std::chrono::milliseconds timeout,
                                                                         const std::string& working_dir,
                                                                         std::stop_token stop,
                                                                         std::size_t kept_output) {
  std::lock_guard held(lease.mu_);
  // Once the command ran (or did not), the held shell is idle again.
  struct CallEnd {
    bool& in_call;
    ~CallEnd() { in_call = false; }
  } call_end{lease.in_call_};
  const std::string& stream_id = lease.stream_id_;
  auto& session = lease.session_;
  const auto drop = [&] {
    session.reset();
    ++lease.dropped_;
    // The step's next command, in a new shell, is told.
    lease.ended_before_ = true;
  };
  if (session && !session->running()) drop();
  if (lease.dropped_ != lease.judged_at_) {
    // The shell the command was judged in died (or was evicted) meanwhile:
    // a new one stands elsewhere. Nothing runs; the caller judges again.
    lease.lost_ = true;
    return std::unexpected(ShellSessionError{ShellSessionError::Kind::StateChanged, {}, {}});
  }

  const bool fresh = !session;
  if (fresh) {
    auto spawned = start_shell(lease, working_dir, timeout, stop);
    if (!spawned) return std::unexpected(spawned.error());
    session = std::move(*spawned);
    lease.evicted_ = false;
    std::unique_ptr<ShellSession> evicted;
    {
      std::lock_guard lock(mu_);
      if (sessions_.size() >= max_sessions_) evicted = take_oldest_idle_locked();
    }
    if (evicted) evict(std::move(evicted));
    // No command runs in a session whose start the store did not take.
    if (auto started = emit_started(stream_id, session->pid()); !started) {
      session->kill_and_wait();
      session.reset();
      return std::unexpected(ShellSessionError{ShellSessionError::Kind::SpawnFailed,
                                               fmt::format(fmt::runtime(kErrSessionUnrecorded),
                                                           started.error().message())});
    }
    // What the shell holds before any command: later reports are judged
    // against it.
    if (auto read = session->read_start(timeout); !read) {
      session->kill_and_wait();
      session.reset();
      return std::unexpected(read.error());
    }
  }

  // What a command the judge could not read leaves in the shell is unknown,
  // whatever its reports say, until the shell ends.
  if (lease.words_unread_) {
    session->redefined_ = true;
    session->short_reports_ok_ = false;
    // The shell keeps the mark; a later shell of the step starts known.
    lease.words_unread_ = false;
  }
  auto result = session->execute(command, timeout, stop, kept_output);

  // A shell whose command broke it, or that outlived the grace, may hold
  // anything in its pipes: it is never used again. An interrupted command's
  // shell that settled stays usable.
  const bool interrupted = !result && result.error().kind == ShellSessionError::Kind::Interrupted;
  if (!result && !interrupted) {
    // A shell the command ended, or that was ended for it (it outlived its
    // time): the next command, in a new shell, is told.
    session->kill_and_wait();
    drop();
    return result;
  }
  // A shell that ended after its report is found with the next command or
  // when it is given back.
  if (interrupted && !session->running()) {
    drop();
    emit_closed(stream_id, kReasonInterrupted);
  }
  if (session) session->touch();
  if (result && fresh && lease.ended_before_) {
    result->notice = fmt::format(fmt::runtime(kShellEndedNotice), working_dir);
    lease.ended_before_ = false;
  }
  return result;
}

std::optional<rezu::ShellStanding> ShellSessionPool::standing(const std::string& stream_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(stream_id);
  if (it == sessions_.end()) return std::nullopt;
  rezu::ShellStanding s = it->second->standing();
  // A shell that is not interactive never shows PS0, PS1 or PS2.
  s.view.prompts_unused = !interactive_;
  return s;
}

void ShellSessionPool::close_session(const std::string& stream_id, std::string_view reason) {
  std::unique_ptr<ShellSession> session;
  {
    std::lock_guard lock(mu_);
    ended_.erase(stream_id);
    // A shell of the stream held now ends when it is given back.
    if (auto h = holds_.find(stream_id); h != holds_.end()) ++h->second.closes;
    auto it = sessions_.find(stream_id);
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->kill_and_wait();
  session.reset();
  emit_closed(stream_id, reason);
}

std::size_t ShellSessionPool::reap_idle_once() {
  std::vector<std::string> collected;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->last_used() > idle_timeout_) {
        it->second->kill_and_wait();
        collected.push_back(it->first);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : collected) emit_closed(s, kReasonIdle);
  return collected.size();
}

void ShellSessionPool::reap_idle(std::weak_ptr<ShellSessionPool> pool, std::stop_token stop,
                                 std::chrono::milliseconds interval) {
  core::Interval ticks(interval, core::MissedTicks::Skip);
  while (ticks.tick(stop)) {
    auto p = pool.lock();
    if (!p) return;
    p->reap_idle_once();
  }
}

core::Task ShellSessionPool::spawn_reaper(const std::shared_ptr<ShellSessionPool>& pool,
                                          std::chrono::milliseconds interval) {
  std::weak_ptr<ShellSessionPool> weak = pool;
  return core::Task::spawn([weak, interval](std::stop_token stop) { reap_idle(weak, stop, interval); });
}

std::vector<std::string> ShellSessionPool::idle_streams() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : sessions_) out.push_back(k);
  return out;
}

}  // namespace velk::runtime
