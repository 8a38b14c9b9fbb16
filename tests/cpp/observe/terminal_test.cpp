// The terminal the browser takes comes back when the process ends on a real
// stack overflow: the fatal-signal handler has a stack of its own. The child
// process runs on a pseudo-terminal whose settings and output the test reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "cli/observe/mod.hpp"

namespace velk::cli::observe {
namespace {

volatile int g_never = -1;

// Recurses until the stack is gone; the frame outlives each call.
__attribute__((noinline)) int overflow(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth == g_never) return 0;
  return overflow(depth + 1) + pad[0];
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

TEST(ObserveTerminal, AStackOverflowGivesTheTerminalBack) {
#if defined(__SANITIZE_THREAD__)
  // Its own handler takes a fault first and needs the stack the overflow used up.
  GTEST_SKIP() << "the thread sanitizer handles fatal signals itself";
#endif
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const rlimit small_stack{1 << 20, 1 << 20};  // the overflow comes sooner
    setrlimit(RLIMIT_STACK, &small_stack);
    if (!take_terminal()) _exit(2);
    overflow(0);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own handler, put back by ours, reports the overflow and exits.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2 && WEXITSTATUS(status) != 3) << status;
#else
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
#endif

  // What the child wrote: the screen taken, then given back.
  const std::string taken = "\x1b[?1049h\x1b[?25l";
  const std::string given_back = "\x1b[?1049l\x1b[?25h";
  std::string out;
  pollfd fd{master, POLLIN, 0};
  while (out.find(given_back) == std::string::npos && poll(&fd, 1, 10000) == 1) {
    char buf[256];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(out.find(taken), 0u) << out;
  EXPECT_NE(out.find(given_back, taken.size()), std::string::npos) << out;
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_TRUE(same_modes(before, after));
  close(slave);
  close(master);
}

}  // namespace
}  // namespace velk::cli::observe
