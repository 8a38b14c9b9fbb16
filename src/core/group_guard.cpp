#include "core/group_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace velk::core {

namespace {

// The most groups the guard keeps at once; past it a group is not watched.
constexpr std::size_t kMaxGroups = 1 << 16;
// How often the guard looks whether it was given a new parent.
constexpr int kParentCheckMs = 1000;

// The guard's table, in the guard process only (filled after the fork, so
// that nothing is allocated there).
pid_t g_groups[kMaxGroups];

std::mutex g_mu;
int g_write = -1;  // the pipe the guard reads; -1: not started
bool g_failed = false;

ssize_t read_fully(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The guard's body, in the forked child: async-signal-safe calls only.
[[noreturn]] void guard(int in, pid_t parent) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  // A hangup or Ctrl-C meant for the engine's terminal job is not for it.
  for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) ::sigaction(s, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Its own group: a signal to the engine's group leaves it.
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "velk-guard", 0, 0, 0);
  if (::dup2(in, 0) < 0) ::_exit(1);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Nothing of the engine's stays open here (its shells' pipes, its sockets).
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
  {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
  }
  std::size_t count = 0;
  for (;;) {
    pollfd p{0, POLLIN, 0};
    const int ready = ::poll(&p, 1, kParentCheckMs);
    if (ready < 0 && errno != EINTR) break;
    if (::getppid() != parent) break;
    if (ready <= 0) continue;
    std::int32_t v = 0;
    if (read_fully(0, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) break;  // the engine is gone
    if (v > 0) {
      if (count < kMaxGroups) g_groups[count++] = v;
    } else if (v < 0) {
      for (std::size_t i = 0; i < count; ++i) {
        if (g_groups[i] == -v) {
          g_groups[i] = g_groups[--count];
          break;
        }
      }
    }
  }
  // What is left of a closed pipe is read first (an unwatch sent before the
  // end), then every group still watched ends.
  for (;;) {
    std::int32_t v = 0;
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || read_fully(0, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) break;
    if (v > 0 && count < kMaxGroups) g_groups[count++] = v;
    if (v < 0) {
      for (std::size_t i = 0; i < count; ++i) {
        if (g_groups[i] == -v) {
          g_groups[i] = g_groups[--count];
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(-g_groups[i], SIGKILL);
  ::_exit(0);
}

// Starts the guard (g_mu held).
bool start_locked() {
  if (g_write >= 0) return true;
  if (g_failed) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    g_failed = true;
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) guard(fds[0], parent);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    g_failed = true;
    return false;
  }
  // A guard that stopped reading never holds up a shell's start: what it
  // cannot take is dropped (that group is then not watched).
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_write = fds[1];
  return true;
}

bool send(std::int32_t v) {
  const ssize_t n = ::write(g_write, &v, sizeof v);  // under PIPE_BUF: whole or not at all
  return n == static_cast<ssize_t>(sizeof v);
}

}  // namespace

bool watch_group(pid_t pgid) {
  if (pgid <= 0) return false;
  std::lock_guard lock(g_mu);
  if (!start_locked()) return false;
  return send(static_cast<std::int32_t>(pgid));
}

void unwatch_group(pid_t pgid) {
  if (pgid <= 0) return;
  std::lock_guard lock(g_mu);
  if (g_write >= 0) (void)send(-static_cast<std::int32_t>(pgid));
}

}  // namespace velk::core
