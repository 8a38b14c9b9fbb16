#include "runtime/shell_session.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "core/process.hpp"
#include "core/timer.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "events/event.hpp"

namespace velk::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Deadlines further away than this are treated as this far away, so that
// adding a huge timeout to the clock cannot overflow.
constexpr std::chrono::hours kMaxWait{24 * 365 * 10};

// How long a shell whose streams broke is given to finish exiting.
constexpr std::chrono::milliseconds kExitSettle{1000};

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

}  // namespace

std::string ShellSessionError::message() const {
  switch (kind) {
    case Kind::SpawnFailed: return fmt::format(fmt::runtime(kShellErrSpawnFailed), detail);
    case Kind::WriteFailed: return fmt::format(fmt::runtime(kShellErrWriteFailed), detail);
    case Kind::Died: return std::string(kShellErrDied);
    case Kind::Timeout: return fmt::format(fmt::runtime(kShellErrTimeout), format_seconds(timeout));
    case Kind::SentinelParse: return fmt::format(fmt::runtime(kShellErrSentinelParse), detail);
    case Kind::Interrupted: return std::string(kShellErrInterrupted);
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

std::string wrap_command(std::string_view command, std::string_view id) {
  return fmt::format("{{ {} ; }}; printf '\\n{}{}__%d\\n' \"$?\"; printf '\\n{}{}__\\n' >&2", command,
                     kEndMarkerPrefix, id, kEndMarkerPrefix, id);
}

std::vector<std::string> shell_arguments(std::string_view shell_path, bool interactive) {
  if (interactive) return {"-i"};
  std::string_view last = shell_path;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  if (last == "bash" || last == "zsh") return {"--norc", "--noprofile"};
  return {};
}

// ---- ShellSession ----

// What has been read of one command's output so far.
struct ShellSession::ReadState {
  std::string marker;  // "__VELK_END_<id>__"
  std::string out, err;
  bool out_done = false, err_done = false;
  std::string status_text;
  bool died = false;
};

ShellSession::~ShellSession() = default;

std::expected<std::unique_ptr<ShellSession>, ShellSessionError> ShellSession::spawn(const std::string& stream_id,
                                                                                   const std::string& working_dir,
                                                                                   const std::string& shell_path,
                                                                                   bool interactive) {
  core::SpawnOptions opts;
  opts.program = shell_path;
  opts.args = shell_arguments(shell_path, interactive);
  opts.cwd = working_dir;
  auto child = core::spawn(opts);
  if (!child) return std::unexpected(ShellSessionError{ShellSessionError::Kind::SpawnFailed, child.error().message(), {}});
  std::unique_ptr<ShellSession> s(new ShellSession());
  s->stream_id_ = stream_id;
  s->working_dir_ = working_dir;
  s->stdin_ = (*child)->take_stdin();
  s->stdout_ = (*child)->take_stdout();
  s->stderr_ = (*child)->take_stderr();
  s->child_ = std::move(*child);
  s->last_used_ = Clock::now();
  return s;
}

pid_t ShellSession::pid() const { return child_ ? child_->pid() : 0; }

bool ShellSession::running() { return child_ && !child_->try_wait().has_value(); }

void ShellSession::kill_and_wait() {
  if (!child_) return;
  child_->kill(SIGKILL);
  child_->wait();
}

namespace {

enum class ReadEnd { Done, Died, Deadline };

// Reads one stream up to the line starting with the marker; false when the
// stream ended or broke.
bool read_to_marker(core::LineReader& reader, const std::string& marker, std::string& collected, bool& done,
                    std::string* status_text, std::stop_token stop) {
  while (!done) {
    auto r = reader.read_line(stop);
    if (r.status == core::ReadStatus::Stopped) return true;
    if (r.status != core::ReadStatus::Line || !core::is_valid_utf8(r.line)) return false;
    std::string_view t = trim(r.line);
    if (t.starts_with(marker)) {
      if (status_text) *status_text = std::string(t.substr(marker.size()));
      done = true;
      return true;
    }
    collected += r.line;
    collected += '\n';
  }
  return true;
}

}  // namespace

std::expected<CommandOutput, ShellSessionError> ShellSession::execute(std::string_view command,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::stop_token outer) {
  const std::string id = core::Uuid::new_v4().to_string();
  std::string line = wrap_command(command, id);
  line += '\n';
  if (auto ok = stdin_->write_all(line); !ok) {
    if (child_) child_->wait_for(kExitSettle);
    return std::unexpected(ShellSessionError{ShellSessionError::Kind::WriteFailed, ok.error().message(), {}});
  }

  ReadState st;
  st.marker = fmt::format("{}{}__", kEndMarkerPrefix, id);

  // Reads both streams at once (a command may fill the error pipe before it
  // finishes) until both markers arrived, a stream broke, or the deadline.
  auto read_until = [&](Clock::time_point deadline, std::stop_token caller) -> ReadEnd {
    std::stop_source stop;
    std::stop_callback on_caller_stop(caller, [&stop] { stop.request_stop(); });
    std::jthread watchdog([&](std::stop_token own) {
      if (core::sleep_until(deadline, own)) stop.request_stop();
    });
    bool err_ok = true;
    std::jthread err_reader([&] {
      err_ok = read_to_marker(*stderr_, st.marker, st.err, st.err_done, nullptr, stop.get_token());
      if (!err_ok) stop.request_stop();
    });
    bool out_ok = read_to_marker(*stdout_, st.marker, st.out, st.out_done, &st.status_text, stop.get_token());
    if (!out_ok) stop.request_stop();
    err_reader.join();
    watchdog.request_stop();
    watchdog.join();
    if (!out_ok || !err_ok) return ReadEnd::Died;
    return st.out_done && st.err_done ? ReadEnd::Done : ReadEnd::Deadline;
  };

  // A broken stream almost always means the shell is exiting: give it a
  // moment, so that the pool sees it ended and does not reuse it.
  auto died_result = [&]() -> std::expected<CommandOutput, ShellSessionError> {
    if (child_) child_->wait_for(kExitSettle);
    return std::unexpected(ShellSessionError{ShellSessionError::Kind::Died, {}, {}});
  };
  auto output = [&](std::int32_t code, bool timed_out) {
    return CommandOutput{trim_end(std::move(st.out)), trim_end(std::move(st.err)), code, timed_out};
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
    case ReadEnd::Died: return died_result();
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
    if (auto pk = core::spawn(opts)) (*pk)->wait();
  }
  if (interrupted) {
    // The shell stays usable when the command ended; otherwise it goes.
    if (read_until(deadline_after(kInterruptGrace), {}) != ReadEnd::Done) kill_and_wait();
    return std::unexpected(ShellSessionError{ShellSessionError::Kind::Interrupted, {}, {}});
  }
  switch (read_until(deadline_after(kTimeoutGrace), {})) {
    case ReadEnd::Done: return output(kTimedOutExitCode, true);
    case ReadEnd::Died: return died_result();
    case ReadEnd::Deadline: break;
  }
  kill_and_wait();
  return std::unexpected(ShellSessionError{ShellSessionError::Kind::Timeout, {}, timeout});
}

// ---- ShellSessionPool ----

ShellSessionPool::ShellSessionPool(const config::ShellConfig& config, events::EventBusPtr bus)
    : shell_path_(config.shell_path),
      interactive_(config.interactive),
      max_sessions_(static_cast<std::size_t>(config.max_sessions)),
      bus_(std::move(bus)) {
  const auto max_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kMaxWait).count());
  idle_timeout_ = std::chrono::seconds(static_cast<std::int64_t>(std::min(config.idle_timeout_seconds, max_secs)));
}

ShellSessionPool::~ShellSessionPool() = default;

void ShellSessionPool::emit_started(const std::string& stream_id, pid_t pid) {
  if (!bus_) return;
  auto ev = events::Event::create(
      stream_id, events::ShellSessionStarted{stream_id, static_cast<std::uint32_t>(pid > 0 ? pid : 0), shell_path_},
      std::string(kShellEventSource));
  (void)bus_->publish(std::move(ev));
}

void ShellSessionPool::emit_closed(const std::string& stream_id, std::string_view reason) {
  if (!bus_) return;
  auto ev = events::Event::create(stream_id, events::ShellSessionClosed{stream_id, std::string(reason)},
                                  std::string(kShellEventSource));
  (void)bus_->publish(std::move(ev));
}

std::expected<CommandOutput, ShellSessionError> ShellSessionPool::execute(const std::string& stream_id,
                                                                         std::string_view command,
                                                                         std::chrono::milliseconds timeout,
                                                                         const std::string& working_dir,
                                                                         std::stop_token stop) {
  std::unique_ptr<ShellSession> session;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(stream_id); it != sessions_.end()) {
      session = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (session && !session->running()) session.reset();  // exited by itself: no event

  if (!session) {
    auto spawned = ShellSession::spawn(stream_id, working_dir, shell_path_, interactive_);
    if (!spawned) return std::unexpected(spawned.error());
    session = std::move(*spawned);
    std::unique_ptr<ShellSession> evicted;
    {
      std::lock_guard lock(mu_);
      if (!sessions_.empty() && sessions_.size() >= max_sessions_) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
          if (it->second->last_used() < oldest->second->last_used()) oldest = it;
        }
        evicted = std::move(oldest->second);
        sessions_.erase(oldest);
      }
    }
    if (evicted) {
      evicted->kill_and_wait();
      std::string evicted_stream = evicted->stream_id();
      evicted.reset();
      emit_closed(evicted_stream, kReasonLruEvict);
    }
    emit_started(stream_id, session->pid());
  }

  auto result = session->execute(command, timeout, stop);

  if (session->running()) {
    session->touch();
    std::lock_guard lock(mu_);
    sessions_.insert_or_assign(stream_id, std::move(session));
  } else if (!result && result.error().kind == ShellSessionError::Kind::Interrupted) {
    emit_closed(stream_id, kReasonInterrupted);
  }
  return result;
}

void ShellSessionPool::close_session(const std::string& stream_id, std::string_view reason) {
  std::unique_ptr<ShellSession> session;
  {
    std::lock_guard lock(mu_);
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
