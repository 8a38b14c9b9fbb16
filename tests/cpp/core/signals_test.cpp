#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "core/signals.hpp"

using namespace std::chrono_literals;

namespace {

bool blocked_here(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

bool sigint_blocked_here() { return blocked_here(SIGINT); }

bool pending_here(int sig) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, sig) == 1;
}

std::atomic<int> g_handled{0};
void count_signal(int) { ++g_handled; }

// Installs `handler` for `sig` for the life of the object.
struct Disposition {
  Disposition(int sig, void (*handler)(int)) : sig(sig) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &previous);
  }
  ~Disposition() { sigaction(sig, &previous, nullptr); }
  int sig;
  struct sigaction previous {};
};

bool wait_until(const std::atomic<int>& n, int value) {
  for (int i = 0; i < 500 && n.load() < value; ++i) std::this_thread::sleep_for(10ms);
  return n.load() >= value;
}

}  // namespace

// Ctrl-C during the scope reaches the callback once, on the signal thread,
// and never the process's own handling (the default would end this test).
TEST(InterruptScope, TurnsSigintIntoOneCallbackAndRestoresTheMask) {
  ASSERT_FALSE(sigint_blocked_here());
  std::atomic<int> calls{0};
  {
    velk::core::InterruptScope scope([&] { ++calls; });
    EXPECT_TRUE(sigint_blocked_here());
    bool child_blocked = false;
    std::thread([&] { child_blocked = sigint_blocked_here(); }).join();
    EXPECT_TRUE(child_blocked);  // threads started inside the scope keep it blocked

    EXPECT_FALSE(scope.interrupted());
    kill(getpid(), SIGINT);
    ASSERT_TRUE(wait_until(calls, 1));
    EXPECT_TRUE(scope.interrupted());
    kill(getpid(), SIGINT);  // consumed, no second call
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 1);
  }
  EXPECT_FALSE(sigint_blocked_here());
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGINT), 0);
}

// A host that ignores SIGINT (a background job) keeps doing so.
TEST(InterruptScope, LeavesAnIgnoredSigintAlone) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &previous);
  {
    velk::core::InterruptScope scope([] {});
    EXPECT_FALSE(sigint_blocked_here());
    kill(getpid(), SIGINT);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(scope.interrupted());
  }
  sigaction(SIGINT, &previous, nullptr);
}

// Ctrl-C or SIGTERM, whichever comes first, is the one named; a later one of
// either kind is consumed, and neither is left blocked or pending.
TEST(InterruptScope, NamesTheFirstOfSigintAndSigterm) {
  for (int first : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(first);
    std::atomic<int> calls{0};
    {
      velk::core::InterruptScope scope([&] { ++calls; });
      EXPECT_TRUE(blocked_here(SIGINT) && blocked_here(SIGTERM));
      EXPECT_EQ(scope.signal_number(), 0);
      kill(getpid(), first);
      ASSERT_TRUE(wait_until(calls, 1));
      EXPECT_EQ(scope.signal_number(), first);
      kill(getpid(), first == SIGINT ? SIGTERM : SIGINT);
      kill(getpid(), first);
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(blocked_here(SIGINT) || blocked_here(SIGTERM));
    EXPECT_FALSE(pending_here(SIGINT) || pending_here(SIGTERM));
  }
}

// An ignored SIGTERM stays ignored; SIGINT is taken all the same.
TEST(InterruptScope, LeavesAnIgnoredSigtermAlone) {
  Disposition ignore(SIGTERM, SIG_IGN);
  std::atomic<int> calls{0};
  velk::core::InterruptScope scope([&] { ++calls; });
  EXPECT_FALSE(blocked_here(SIGTERM));
  EXPECT_TRUE(blocked_here(SIGINT));
  kill(getpid(), SIGTERM);  // ignored by the process: nothing reaches the scope
  kill(getpid(), SIGINT);
  ASSERT_TRUE(wait_until(calls, 1));
  EXPECT_EQ(scope.signal_number(), SIGINT);
}

// With no descriptor for the signal (none free) or for the wake-up pipe (one
// free), the scope takes nothing: the mask stays as it was and a signal
// reaches its previous handler at once.
TEST(InterruptScope, ASetUpThatFailsLeavesTheSignalsAlone) {
  for (int free_fds : {0, 1}) {
    SCOPED_TRACE(free_fds);
    Disposition int_handler(SIGINT, count_signal);
    Disposition term_handler(SIGTERM, count_signal);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) held.push_back(fd);
    for (int i = 0; i < free_fds && !held.empty(); ++i) {
      close(held.back());
      held.pop_back();
    }
    g_handled = 0;
    std::atomic<int> calls{0};
    {
      velk::core::InterruptScope scope([&] { ++calls; });
      EXPECT_FALSE(blocked_here(SIGINT) || blocked_here(SIGTERM));
      raise(SIGINT);  // handled before raise returns
      raise(SIGTERM);
      EXPECT_EQ(g_handled.load(), 2);
      EXPECT_FALSE(scope.interrupted());
    }
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(blocked_here(SIGINT) || blocked_here(SIGTERM));
  }
}

// A thread the host started before the scope does not block the signals; a
// signal the kernel hands to it reaches the scope, not the host's handler,
// and the host's handler is back once the scope ends.
TEST(InterruptScope, ASignalToAThreadStartedBeforeReachesTheScope) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Disposition host(sig, count_signal);
    g_handled = 0;
    std::atomic<bool> done{false};
    std::thread host_thread([&] {
      while (!done.load()) std::this_thread::sleep_for(1ms);
    });
    std::atomic<int> calls{0};
    {
      velk::core::InterruptScope scope([&] { ++calls; });
      pthread_kill(host_thread.native_handle(), sig);
      EXPECT_TRUE(wait_until(calls, 1));
      EXPECT_EQ(scope.signal_number(), sig);
      EXPECT_EQ(g_handled.load(), 0);
    }
    raise(sig);  // the host's own handling again
    EXPECT_EQ(g_handled.load(), 1);
    done = true;
    host_thread.join();
  }
}
