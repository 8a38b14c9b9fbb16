#include "core/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <thread>

namespace velk::core {

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

struct InterruptScope::State {
  std::function<void()> on_interrupt;
  sigset_t previous_mask{};
  bool active = false;
  int signal_fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  std::atomic<bool> interrupted{false};
  std::thread thread;

  // The signal thread: waits for SIGINT or the wake-up byte.
  void run() {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          if (!interrupted.exchange(true) && on_interrupt) on_interrupt();
        }
      }
    }
  }
};

namespace {

bool host_ignores_sigint() {
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

InterruptScope::InterruptScope(std::function<void()> on_interrupt) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.on_interrupt = std::move(on_interrupt);
  if (host_ignores_sigint()) return;
  sigset_t only_int;
  sigemptyset(&only_int);
  sigaddset(&only_int, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &only_int, &s.previous_mask) != 0) return;
  s.active = true;
  s.signal_fd = ::signalfd(-1, &only_int, SFD_CLOEXEC | SFD_NONBLOCK);
  int wake[2];
  if (s.signal_fd >= 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    s.wake_read = wake[0];
    s.wake_write = wake[1];
    s.thread = std::thread([&s] { s.run(); });
  }
}

InterruptScope::~InterruptScope() {
  State& s = *state_;
  if (!s.active) return;
  if (s.thread.joinable()) {
    const char byte = 1;
    ssize_t ignored = ::write(s.wake_write, &byte, 1);
    (void)ignored;
    s.thread.join();
  }
  close_fd(s.signal_fd);
  close_fd(s.wake_read);
  close_fd(s.wake_write);
  // SIGINTs that arrived while the run was being stopped end here, so that
  // none reaches the host's handler once the mask is restored.
  sigset_t only_int;
  sigemptyset(&only_int);
  sigaddset(&only_int, SIGINT);
  const timespec zero{0, 0};
  while (sigtimedwait(&only_int, nullptr, &zero) == SIGINT) {
  }
  pthread_sigmask(SIG_SETMASK, &s.previous_mask, nullptr);
}

bool InterruptScope::interrupted() const { return state_->interrupted.load(); }

}  // namespace velk::core
