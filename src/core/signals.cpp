#include "core/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <csignal>
#include <ctime>
#include <system_error>
#include <thread>

#include "core/prompt_line.hpp"

namespace velk::core {

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

// The signals a scope can take, in the order they are looked at.
constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// The write end of the active scope's pipe, for the handler; -1 when no scope
// is active. The handler counts itself in and out, so that a scope ending
// never closes the pipe under a handler still writing to it.
std::atomic<int> g_handler_fd{-1};
std::atomic<int> g_in_handler{0};

// Runs on whichever thread the kernel picked (one that does not block the
// signal: a thread the host started before the scope). It only hands the
// signal number to the scope's thread.
extern "C" void forward_signal(int sig) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  const int fd = g_handler_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

// The byte that tells the scope's thread to end (no signal has number 0).
constexpr unsigned char kWakeByte = 0;

bool host_ignores(int sig) {
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct InterruptScope::State {
  std::function<void()> on_stop;
  sigset_t taken{};
  sigset_t previous_mask{};
  bool active = false;
  int signal_fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  std::atomic<int> first_signal{0};
  std::thread thread;
  // The host's dispositions of the taken signals, given back at the end.
  struct sigaction previous_action[std::size(kStopSignals)] {};
  bool handlers_installed = false;
  int previous_handler_fd = -1;

  void taken_signal(int signo) {
    int none = 0;
    if (first_signal.compare_exchange_strong(none, signo)) {
      // The terminal echoed "^C" after an open prompt's question: that line
      // ends here, before anything the stop prints.
      cut_open_prompt();
      if (on_stop) on_stop();
    }
  }

  // The signal thread: waits for a taken signal (pending for the process, or
  // forwarded by the handler through the pipe) or the wake-up byte.
  void run() {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          taken_signal(static_cast<int>(info.ssi_signo));
      }
      if (fds[1].revents != 0) {
        unsigned char bytes[64];
        bool wake = false;
        for (ssize_t got; (got = ::read(wake_read, bytes, sizeof bytes)) > 0;) {
          for (ssize_t i = 0; i < got; ++i) {
            if (bytes[i] == kWakeByte) {
              wake = true;
            } else {
              taken_signal(bytes[i]);
            }
          }
        }
        if (wake || (fds[1].revents & (POLLHUP | POLLERR))) return;
      }
    }
  }

  // Every taken signal goes to forward_signal, whichever thread gets it.
  void install_handlers() {
    previous_handler_fd = g_handler_fd.exchange(wake_write);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      if (!sigismember(&taken, kStopSignals[i])) continue;
      struct sigaction sa {};
      sa.sa_handler = forward_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(kStopSignals[i], &sa, &previous_action[i]);
    }
    handlers_installed = true;
  }

  // The host's dispositions back; returns once no handler writes any more.
  void restore_handlers() {
    if (!handlers_installed) return;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      if (sigismember(&taken, kStopSignals[i])) sigaction(kStopSignals[i], &previous_action[i], nullptr);
    }
    g_handler_fd.store(previous_handler_fd);
    while (g_in_handler.load() != 0) std::this_thread::yield();
    handlers_installed = false;
  }

  void release_fds() {
    close_fd(signal_fd);
    close_fd(wake_read);
    close_fd(wake_write);
  }
};

InterruptScope::InterruptScope(std::function<void()> on_stop) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.on_stop = std::move(on_stop);
  sigemptyset(&s.taken);
  bool any = false;
  for (int sig : kStopSignals) {
    if (host_ignores(sig)) continue;
    sigaddset(&s.taken, sig);
    any = true;
  }
  if (!any) return;
  // Everything that can fail comes before the mask changes, so a failure
  // leaves each signal to its previous disposition.
  s.signal_fd = ::signalfd(-1, &s.taken, SFD_CLOEXEC | SFD_NONBLOCK);
  int wake[2];
  if (s.signal_fd < 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    s.release_fds();
    return;
  }
  s.wake_read = wake[0];
  s.wake_write = wake[1];
  if (pthread_sigmask(SIG_BLOCK, &s.taken, &s.previous_mask) != 0) {
    s.release_fds();
    return;
  }
  try {
    // Started after the block: it inherits the mask and reads the signals
    // from the descriptor only.
    s.thread = std::thread([&s] { s.run(); });
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &s.previous_mask, nullptr);
    s.release_fds();
    return;
  }
  s.install_handlers();
  s.active = true;
}

InterruptScope::~InterruptScope() {
  State& s = *state_;
  if (!s.active) return;
  s.restore_handlers();
  const unsigned char byte = kWakeByte;
  ssize_t ignored = ::write(s.wake_write, &byte, 1);
  (void)ignored;
  s.thread.join();
  s.release_fds();
  // Signals that arrived while the run was being stopped end here, so that
  // none reaches the host's handler once the mask is restored.
  const timespec zero{0, 0};
  while (sigtimedwait(&s.taken, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &s.previous_mask, nullptr);
}

bool InterruptScope::interrupted() const { return state_->first_signal.load() != 0; }

int InterruptScope::signal_number() const { return state_->first_signal.load(); }

}  // namespace velk::core
