/*
 * Starts a child program and gives the parent its streams, its exit status and ways to signal it.
 * spawn fills a Plan with the path, argument and environment arrays and stream ends, passes it to
 * one of two launchers, and moves the parent's ends into a Child, from which the take methods turn
 * them into a PipeWriter or LineReaders. A LineReader collects reads in one buffer that read_line
 * and read_chunk cut up, and an eventfd lets a stop token end its poll. In Child, one mutex covers
 * both reaping and signalling, so a signal goes out only while the process id is still held.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
// glibc has posix_spawn_file_actions_addclosefrom_np from 2.34 on; this switch decides which of
// the two launchers spawn calls.
#define VELK_HAVE_SPAWN_CLOSEFROM 1
#else
#define VELK_HAVE_SPAWN_CLOSEFROM 0
#endif

extern char** environ;

namespace velk::core {

std::string OsError::message() const {
  char buf[256];
  // The GNU variant may return a pointer to a fixed text and leave buf untouched, so only the
  // returned pointer is used.
  const char* text = strerror_r(code, buf, sizeof buf);  // GNU variant
  return fmt::format("{} (os error {})", text, code);
}

// Call it straight after the failing call: a later library call, a close included, may overwrite
// errno.
OsError last_os_error() { return OsError{errno}; }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// Closes the descriptor held, if there is one, then takes over fd; -1 leaves the object empty.
// Don't pass the descriptor already held: it would be closed and its number kept.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---------------------------------------------------------------------------
// PipeWriter

std::expected<void, OsError> PipeWriter::write_all(std::string_view data) {
  // Held for the whole loop, so the bytes of one call stay together even when they take several
  // writes. It also means that close() waits for a write blocked on a full pipe.
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return std::unexpected(OsError{EBADF});
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(OsError{EIO});
    // A short write only moves the view on: if 4 of 10 bytes were accepted, the next round offers
    // the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void PipeWriter::close() {
  std::lock_guard lock(mu_);
  fd_.reset();
}

// ---------------------------------------------------------------------------
// LineReader

LineReader::LineReader(UniqueFd fd, std::optional<std::size_t> max_line)
    : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), max_line_(max_line) {}

LineReader::~LineReader() = default;

// Line here means only that the caller should look again: either bytes were appended or eof_ was
// set. Both callers loop and check the buffer and eof_ themselves.
ReadStatus LineReader::fill(std::stop_token stop, OsError& error) {
  for (;;) {
    if (stop.stop_requested()) return ReadStatus::Stopped;
    // wait_any saw the descriptor readable (or at its end) and nothing has
    // read it since: the read returns at once.
    if (readable_) {
      readable_ = false;
    } else {
      // Registered before the poll, so a stop that fires at any point from here on leaves the
      // eventfd readable and the poll returns. If the stop came just before, the constructor runs
      // the callback at once. The destructor waits for a callback running in another thread, so
      // `this` outlives its use.
      std::stop_callback wake(stop, [this] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
      });
      // Without a valid eventfd only the stream is polled, and a stop is then noticed only when
      // the stream itself becomes ready.
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, wake_.valid() ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = last_os_error();
        return ReadStatus::Error;
      }
      // Empties the counter, which would otherwise keep every later poll from waiting. A value
      // left by an earlier stop costs just one extra round.
      if (wake_.valid() && (fds[1].revents & POLLIN)) {
        std::uint64_t drained;
        [[maybe_unused]] auto r = ::read(wake_.get(), &drained, sizeof drained);
      }
      if (stop.stop_requested()) return ReadStatus::Stopped;
      // Any event counts, not just POLLIN: a hang-up or an error is picked up by the read below,
      // as end of stream or as errno.
      if (fds[0].revents == 0) continue;
    }

    char chunk[kBufferSize];
    ssize_t got = ::read(fd_.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = last_os_error();
      return ReadStatus::Error;
    }
    if (got == 0) {
      eof_ = true;
      return ReadStatus::Line;
    }
    if (max_line_) {
      // Grow no further than one line may need, so that a line at the limit
      // does not double the buffer past it.
      const std::size_t need = buf_.size() + static_cast<std::size_t>(got);
      // Doubling is kept for small buffers but capped near the limit. With start_ 0, a limit of
      // 100000, a capacity of 65536 and a need of 70000, the request is 108192 bytes (the limit
      // plus one read) instead of 131072.
      if (need > buf_.capacity())
        buf_.reserve(std::max(need, std::min(buf_.capacity() * 2, start_ + *max_line_ + kBufferSize)));
    }
    buf_.append(chunk, static_cast<std::size_t>(got));
    return ReadStatus::Line;
  }
}

// Bytes in hand, a seen end or an earlier readiness mark are answered at once, before the stop
// token and the deadline are looked at. Otherwise one poll covers all the readers, and each one
// found ready is marked, so that the next call can report it without polling.
LineReader::WaitResult LineReader::wait_any(const std::vector<LineReader*>& readers,
                                            std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // One eventfd is enough to break the shared poll, so the first valid one is borrowed from its
  // reader.
  LineReader* waker = nullptr;
  std::vector<pollfd> fds;
  // Null readers are skipped, so positions in fds differ from those in readers; this maps the
  // first back to the second.
  std::vector<std::size_t> index;
  for (std::size_t k = 0; k < readers.size(); ++k) {
    LineReader* r = readers[k];
    if (!r) continue;
    if (r->start_ < r->buf_.size() || r->eof_ || r->readable_) return {WaitEnd::Ready, k, {}};
    if (!waker && r->wake_.valid()) waker = r;
    fds.push_back({r->fd_.get(), POLLIN, 0});
    index.push_back(k);
  }
  // With no reader to watch, the poll could end only by the deadline, so the call reports Stopped
  // straight away.
  if (fds.empty()) return {WaitEnd::Stopped, 0, {}};
  // Also the position of the wake entry, which is pushed after all the streams.
  const std::size_t watched = fds.size();
  if (waker) fds.push_back({waker->wake_.get(), POLLIN, 0});
  for (;;) {
    if (stop.stop_requested()) return {WaitEnd::Stopped, 0, {}};
    const auto now = Clock::now();
    if (now >= deadline) return {WaitEnd::Deadline, 0, {}};
    // Rounded up, so that the wait never ends before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // poll takes an int; a longer wait is cut to INT_MAX milliseconds, and the loop then works out
    // what is left.
    const int timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    int n;
    {
      std::stop_callback wake(stop, [waker] {
        if (!waker) return;
        std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(waker->wake_.get(), &one, sizeof one);
      });
      for (auto& f : fds) f.revents = 0;
      n = ::poll(fds.data(), fds.size(), timeout);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return {WaitEnd::Error, 0, last_os_error()};
    }
    if (waker && (fds[watched].revents & POLLIN)) {
      std::uint64_t drained;
      [[maybe_unused]] auto r = ::read(waker->wake_.get(), &drained, sizeof drained);
    }
    if (stop.stop_requested()) return {WaitEnd::Stopped, 0, {}};
    std::optional<std::size_t> first;
    for (std::size_t k = 0; k < watched; ++k) {
      if (fds[k].revents == 0) continue;
      // Every ready reader is marked though only the first is returned. The mark lets fill read
      // without polling, which holds only as long as nobody else reads the descriptor in between.
      readers[index[k]]->readable_ = true;
      if (!first) first = index[k];
    }
    if (first) return {WaitEnd::Ready, *first, {}};
  }
}

// A positive answer is stored in readable_, so the next fill skips its own poll. A poll that fails
// for a reason other than EINTR counts as not ready.
bool LineReader::ready_now() {
  if (start_ < buf_.size() || eof_ || readable_) return true;
  pollfd f{fd_.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&f, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && f.revents != 0) readable_ = true;
  return readable_;
}

// From this length on a line is handed over in the buffer that holds it
// rather than copied: a line of many megabytes then costs its size once, and
// the reader does not keep a buffer of that size for the lines after it.
constexpr std::size_t kHandOverLine = 16 * LineReader::kBufferSize;

std::string LineReader::take_line(std::size_t end, std::size_t next) {
  std::string line;
  // Long lines: the bytes after the line are copied out first, then the buffer is trimmed to the
  // line and moved away. The order matters, since resize discards everything from `end` on.
  if (end - start_ >= kHandOverLine) {
    std::string rest = buf_.substr(next);
    buf_.resize(end);
    buf_.erase(0, start_);
    line = std::move(buf_);
    buf_ = std::move(rest);
    start_ = 0;
    return line;
  }
  // Short lines are copied and only start_ moves. With "ab\ncd" buffered, end is 2 and next is 3:
  // "ab" is returned and start_ becomes 3, leaving "cd" in place.
  line = buf_.substr(start_, end - start_);
  start_ = next;
  if (start_ >= buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return line;
}

LineReader::Result LineReader::read_line(std::stop_token stop) {
  // Marks how far the search for a line feed has come, so a long line arriving in many reads is
  // not searched from its start each time.
  std::size_t scanned = start_;
  for (;;) {
    if (auto nl = buf_.find('\n', scanned); nl != std::string::npos) {
      // A line of exactly max_line_ bytes still passes; the line feed is not counted.
      if (max_line_ && nl - start_ > *max_line_) return {ReadStatus::TooLong, {}, {}};
      return {ReadStatus::Line, take_line(nl, nl + 1), {}};
    }
    scanned = buf_.size();
    if (max_line_ && buf_.size() - start_ > *max_line_) {
      // The line under way is already too long: stop holding it.
      buf_.clear();
      buf_.shrink_to_fit();
      start_ = 0;
      return {ReadStatus::TooLong, {}, {}};
    }
    if (eof_) {
      // A last line without a line feed is handed over as a normal line; the buffer is then empty,
      // and the next call returns Eof.
      if (start_ < buf_.size()) return {ReadStatus::Line, take_line(buf_.size(), buf_.size()), {}};
      return {ReadStatus::Eof, {}, {}};
    }
    // Checked after the buffer, so complete lines already read are still delivered once a stop has
    // fired.
    if (stop.stop_requested()) return {ReadStatus::Stopped, {}, {}};
    // Used-up bytes are dropped only when they make up at least half the buffer, so an erase never
    // moves more bytes than it frees. With start_ 3 of 5 bytes, 2 bytes move down, and scanned
    // goes from 5 to 2 to match.
    if (start_ > 0 && start_ * 2 >= buf_.size()) {
      buf_.erase(0, start_);
      scanned -= start_;
      start_ = 0;
    }
    OsError error;
    if (auto st = fill(stop, error); st != ReadStatus::Line) return {st, {}, error};
  }
}

LineReader::Result LineReader::read_chunk(std::stop_token stop) {
  for (;;) {
    if (start_ < buf_.size()) {
      Result r{ReadStatus::Line, buf_.substr(start_), {}};
      buf_.clear();
      start_ = 0;
      return r;
    }
    if (eof_) return {ReadStatus::Eof, {}, {}};
    OsError error;
    if (auto st = fill(stop, error); st != ReadStatus::Line) return {st, {}, error};
  }
}

// ---------------------------------------------------------------------------
// Child

namespace {

// A normal exit fills code, a death by signal fills signal: exit 3 gives code 3, SIGKILL gives
// signal 9. The other field stays empty, so success() is false after a signal.
ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

}  // namespace

Child::~Child() {
  std::lock_guard lock(mu_);
  // Once the child has been reaped nothing is signalled, because its number may belong to another
  // process by now.
  if (status_ || pid_ <= 0) return;
  // Not reaped yet, so the process id (and the group id) is still ours.
  if (own_group_) ::kill(-pid_, SIGKILL);
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  // Still running, or not yet gone after the group kill. SIGKILL can't be caught, so the blocking
  // wait that follows ends with the child.
  if (r == 0) {
    ::kill(pid_, SIGKILL);
    do r = ::waitpid(pid_, &st, 0);
    while (r < 0 && errno == EINTR);
  }
}

std::unique_ptr<PipeWriter> Child::take_stdin() {
  if (!stdin_.valid()) return nullptr;
  return std::make_unique<PipeWriter>(std::move(stdin_));
}

std::unique_ptr<LineReader> Child::take_stdout(std::optional<std::size_t> max_line) {
  if (!stdout_.valid()) return nullptr;
  return std::make_unique<LineReader>(std::move(stdout_), max_line);
}

std::unique_ptr<LineReader> Child::take_stderr() {
  if (!stderr_.valid()) return nullptr;
  return std::make_unique<LineReader>(std::move(stderr_));
}

// Reaping and storing the status happen under one lock, so kill and kill_group never see a reaped
// child without a status. Later calls return the stored value.
std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode_status(st);
  } else if (r < 0) {
    // An empty status has neither code nor signal, so success() is false, but waiting callers do
    // get an answer and stop.
    status_ = ExitStatus{};  // not our child any more (ECHILD): nothing left to reap
  }
  return status_;
}

// Polls try_wait with pauses that double from 200 microseconds to a ceiling of 20 milliseconds,
// the last one cut to the time left. The lock is free during the pauses, so other threads can
// signal the child. A limit of zero still checks once.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  auto step = std::chrono::microseconds(200);
  for (;;) {
    if (auto s = try_wait()) return s;
    auto now = clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(step, left));
    step = std::min(step * 2, std::chrono::microseconds(20'000));
  }
}

ExitStatus Child::wait() {
  for (;;) {
    if (auto s = wait_for(std::chrono::hours(1))) return *s;
  }
}

void Child::kill(int sig) {
  std::lock_guard lock(mu_);
  // The lock keeps another thread from reaping between the check and the signal, which could
  // otherwise hit a stranger that was given the same number.
  if (!status_) ::kill(pid_, sig);
}

void Child::kill_group(int sig) {
  std::lock_guard lock(mu_);
  // A negative number addresses a process group; the child leads its own, so the group id equals
  // its process id.
  if (!status_) ::kill(own_group_ ? -pid_ : pid_, sig);
}

bool Child::exited_within(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  auto step = std::chrono::microseconds(200);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (status_) return true;
      // Zeroed because waitid also returns 0 when the child is still running; si_pid then stays 0
      // and tells the two cases apart.
      siginfo_t info{};
      int r;
      // WNOWAIT leaves the exited child unreaped, so a kill_group after this call still reaches
      // the members of its group that live on.
      do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      while (r < 0 && errno == EINTR);
      if (r < 0) return true;  // not our child any more
      if (info.si_pid == pid_) return true;
    }
    auto now = clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(step, left));
    step = std::min(step * 2, std::chrono::microseconds(20'000));
  }
}

// ---------------------------------------------------------------------------
// spawn

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st;
  // The regular-file test is needed because directories commonly carry the execute bit too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path to execute, or the error execvp would give.
std::expected<std::string, OsError> resolve_program(const SpawnOptions& opts) {
  const std::string& prog = opts.program;
  if (prog.empty()) return std::unexpected(OsError{ENOENT});
  // A name with a slash is not checked here; a bad one shows up as the launcher's error.
  if (prog.find('/') != std::string::npos) return prog;
  std::string path;
  bool have_path = false;
  if (opts.env) {
    if (auto it = opts.env->find("PATH"); it != opts.env->end()) {
      path = it->second;
      have_path = true;
    }
  }
  if (!have_path) {
    const char* p = std::getenv("PATH");
    path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  // Becomes EACCES once a candidate exists but can't be executed; the search goes on, and a later
  // match still wins.
  int err = ENOENT;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = path.find(':', pos);
    // An empty entry means the current directory. For PATH "/a::/b" and program x the candidates
    // are "/a/x", "./x" and "/b/x".
    std::string dir = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + prog;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) err = EACCES;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return std::unexpected(OsError{err});
}

// The two descriptors, each moved above 2 (close-on-exec), so that moving
// one onto a standard descriptor in the child always makes a fresh,
// inheritable copy.
std::expected<std::pair<UniqueFd, UniqueFd>, OsError> lifted_above_stdio(int r_fd, int w_fd) {
  // Both descriptors are owned from here on, so an early return closes them.
  UniqueFd r(r_fd), w(w_fd);
  for (UniqueFd* f : {&r, &w}) {
    // A pipe gets a number from 0 to 2 when the engine runs with a standard stream closed. Left
    // there, it could be overwritten while the child's streams are being set up.
    if (f->get() <= 2) {
      int moved = ::fcntl(f->get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return std::unexpected(last_os_error());
      f->reset(moved);
    }
  }
  return std::pair{std::move(r), std::move(w)};
}

// A close-on-exec pipe whose ends are above 2.
std::expected<std::pair<UniqueFd, UniqueFd>, OsError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  return lifted_above_stdio(fds[0], fds[1]);
}

// A close-on-exec stream socket pair as a one-way channel, ends above 2:
// the first end only reads, the second only writes.
std::expected<std::pair<UniqueFd, UniqueFd>, OsError> make_input_socket() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(last_os_error());
  auto ends = lifted_above_stdio(fds[0], fds[1]);
  if (!ends) return ends;
  if (::shutdown(ends->first.get(), SHUT_WR) != 0 || ::shutdown(ends->second.get(), SHUT_RD) != 0) {
    return std::unexpected(last_os_error());
  }
  return ends;
}

// The pointer arrays refer to strings in the stores, or in environ, so the stores must not change
// once the pointers are taken. Its descriptors close when it is destroyed at the end of spawn; the
// parent must lose its copies of the child's ends, or its readers would never see the end of the
// output.
struct Plan {
  std::string path;
  std::vector<std::string> argv_store, envp_store;
  std::vector<char*> argv, envp;
  // Per standard descriptor: the child's end (-1: /dev/null or inherit).
  UniqueFd child_end[3];
  UniqueFd parent_end[3];
  Stdio mode[3];
};

[[maybe_unused]] std::expected<pid_t, OsError> spawn_with_posix_spawn(Plan& plan, const SpawnOptions& opts) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&fa); e != 0) return std::unexpected(OsError{e});
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return std::unexpected(OsError{e});
  }
  int err = 0;
  // Keeps the first error and lets the setup run on, so both objects are destroyed in one place
  // below.
  auto check = [&](int e) {
    if (err == 0 && e != 0) err = e;
  };
  for (int i = 0; i < 3; ++i) {
    if (plan.mode[i] == Stdio::Pipe || plan.mode[i] == Stdio::Socket) {
      check(posix_spawn_file_actions_adddup2(&fa, plan.child_end[i].get(), i));
    }
    if (plan.mode[i] == Stdio::Null)
      check(posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0));
  }
  if (opts.cwd) check(posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str()));
#if VELK_HAVE_SPAWN_CLOSEFROM
  // File actions run in the order they were added: this one has to follow the dup2 actions, since
  // it closes the originals they copy from.
  check(posix_spawn_file_actions_addclosefrom_np(&fa, 3));
#endif
  // The engine ignores SIGPIPE and may block signals in its threads; the
  // child starts with default dispositions and an empty mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  check(posix_spawnattr_setsigdefault(&attr, &all));
  check(posix_spawnattr_setsigmask(&attr, &none));
  // The attributes set above take effect only when their flags are set as well.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.own_process_group) {
    check(posix_spawnattr_setpgroup(&attr, 0));
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  check(posix_spawnattr_setflags(&attr, flags));
  pid_t pid = -1;
  // The error comes back as the return value, not through errno.
  if (err == 0) err = posix_spawn(&pid, plan.path.c_str(), &fa, &attr, plan.argv.data(), plan.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(OsError{err});
  return pid;
}

// For C libraries without the close-from spawn action: fork and exec by hand,
// closing inherited descriptors in the child and reporting an exec failure
// through a close-on-exec pipe.
[[maybe_unused]] std::expected<pid_t, OsError> spawn_with_fork(Plan& plan, const SpawnOptions& opts) {
  auto status_pipe = make_pipe();
  if (!status_pipe) return std::unexpected(status_pipe.error());
  auto& [status_r, status_w] = *status_pipe;
  // Whatever the child needs is worked out before the fork: afterwards it may not allocate, as
  // another thread may have held the allocator's lock at that moment.
  const char* cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
  const int report = status_w.get();
  int child_fds[3] = {plan.child_end[0].get(), plan.child_end[1].get(), plan.child_end[2].get()};
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0) max_fd = 1024;
  const bool own_group = opts.own_process_group;

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(last_os_error());
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // The calls for SIGKILL and SIGSTOP fail, which does no harm, as those two can't be changed
    // anyway.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (own_group) ::setpgid(0, 0);
    auto fail = [&] {
      // Saved first, since the write may change errno.
      int e = errno;
      [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
      ::_exit(127);
    };
    for (int i = 0; i < 3; ++i) {
      if ((plan.mode[i] == Stdio::Pipe || plan.mode[i] == Stdio::Socket) && ::dup2(child_fds[i], i) < 0) fail();
      if (plan.mode[i] == Stdio::Null) {
        int nfd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (nfd < 0 || ::dup2(nfd, i) < 0) fail();
        // If open landed on a standard number because that slot was free, it is the stream itself
        // and must stay open.
        if (nfd > 2) ::close(nfd);
      }
    }
    if (cwd && ::chdir(cwd) != 0) fail();
    // The report pipe is spared so that an exec failure can still be sent; a successful exec
    // closes it.
    for (long fd = 3; fd < max_fd; ++fd)
      if (fd != report) ::close(static_cast<int>(fd));
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    fail();
  }
  if (own_group) ::setpgid(pid, pid);  // also here, so the group exists before spawn returns
  // The parent's write end must go first, or the read below would never see the end of the pipe
  // after a successful exec.
  status_w.reset();
  int e = 0;
  ssize_t n;
  do n = ::read(status_r.get(), &e, sizeof e);
  while (n < 0 && errno == EINTR);
  // A full int is the child's errno, and the child is reaped here so that no zombie remains. An
  // end of stream without bytes means the exec closed the pipe.
  if (n == static_cast<ssize_t>(sizeof e)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(OsError{e});
  }
  return pid;
}

}  // namespace

std::string descriptor_limit_text() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return "too many open files: the steps running at once need more descriptors than the process may open "
           "(ulimit -n)";
  }
  return fmt::format("too many open files: the steps running at once need more descriptors than the limit of {} "
                     "(ulimit -n) allows",
                     static_cast<unsigned long long>(lim.rlim_cur));
}

std::expected<std::unique_ptr<Child>, OsError> spawn(const SpawnOptions& opts) {
  Plan plan;
  auto path = resolve_program(opts);
  if (!path) return std::unexpected(path.error());
  plan.path = std::move(*path);

  // The program sees its name as the caller gave it, not the resolved path.
  plan.argv_store.push_back(opts.program);
  for (const auto& a : opts.args) plan.argv_store.push_back(a);
  // Taken only after the store is complete: a push_back may move the strings and leave earlier
  // pointers dangling.
  for (auto& a : plan.argv_store) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  if (opts.env) {
    for (const auto& [k, v] : *opts.env) plan.envp_store.push_back(k + "=" + v);
    for (auto& e : plan.envp_store) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
  } else {
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      // Whole names are compared: "PATH=/bin" gives PATH, which a withheld "PA" does not match. An
      // entry without '=' counts as a name in full.
      const std::string_view name = entry.substr(0, entry.find('='));
      if (std::find(opts.withheld_env.begin(), opts.withheld_env.end(), name) != opts.withheld_env.end()) continue;
      plan.envp.push_back(*e);
    }
    plan.envp.push_back(nullptr);
  }

  const Stdio modes[3] = {opts.stdin_mode, opts.stdout_mode, opts.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    plan.mode[i] = modes[i];
    if (modes[i] == Stdio::Socket && i == 0) {
      auto p = make_input_socket();
      if (!p) return std::unexpected(p.error());
      plan.child_end[i] = std::move(p->first);
      plan.parent_end[i] = std::move(p->second);
      continue;
    }
    // Sockets are for standard input only; on the two output streams the mode falls back to a
    // pipe.
    if (modes[i] == Stdio::Socket) plan.mode[i] = Stdio::Pipe;
    if (plan.mode[i] != Stdio::Pipe) continue;
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    // In both pairs the first end reads. The child reads its standard input and writes the other
    // two, so the ends swap sides.
    if (i == 0) {
      plan.child_end[i] = std::move(p->first);
      plan.parent_end[i] = std::move(p->second);
    } else {
      plan.child_end[i] = std::move(p->second);
      plan.parent_end[i] = std::move(p->first);
    }
  }

#if VELK_HAVE_SPAWN_CLOSEFROM
  auto pid = spawn_with_posix_spawn(plan, opts);
#else
  auto pid = spawn_with_fork(plan, opts);
#endif
  // Returning here destroys the plan, which closes the ends of every stream made so far.
  if (!pid) return std::unexpected(pid.error());

  // Plain new, because the constructor is private and open to this friend but not to make_unique.
  std::unique_ptr<Child> child(new Child());
  child->pid_ = *pid;
  child->own_group_ = opts.own_process_group;
  child->stdin_ = std::move(plan.parent_end[0]);
  child->stdout_ = std::move(plan.parent_end[1]);
  child->stderr_ = std::move(plan.parent_end[2]);
  return child;
}

}  // namespace velk::core
