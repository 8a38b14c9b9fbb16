#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "core/signals.hpp"

using namespace std::chrono_literals;

namespace {

bool sigint_blocked_here() {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, SIGINT) == 1;
}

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
