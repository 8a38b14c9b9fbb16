#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/signals.hpp"

namespace velk::core {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Child> must_spawn(SpawnOptions opts) {
  auto c = spawn(opts);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

SpawnOptions sh(std::string script) { return SpawnOptions{.program = "sh", .args = {"-c", std::move(script)}}; }

TEST(Process, PipesRoundTripThroughAFilterAndReapsItsExit) {
  ignore_sigpipe();
  auto child = must_spawn(SpawnOptions{.program = "cat"});
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(child->take_stdin()) << "each stream is taken once";

  std::string long_line(20000, 'x');  // longer than the read buffer
  ASSERT_TRUE(in->write_all("one\n\n" + long_line + "\nlast without feed"));
  in->close();
  std::vector<std::string> lines;
  for (;;) {
    auto r = out->read_line();
    if (r.status != ReadStatus::Line) {
      EXPECT_EQ(r.status, ReadStatus::Eof);
      break;
    }
    lines.push_back(r.line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", long_line, "last without feed"}));
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(in->write_all("late\n").error().code, EBADF) << "closed by us";
}

TEST(Process, EnvironmentIsReplacedAndWorkingDirectoryApplied) {
  auto dir = std::filesystem::temp_directory_path() / ("velk_proc_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SpawnOptions o = sh("echo \"$ONLY\"; env | wc -l; pwd");
  o.program = "/bin/sh";
  o.env = std::map<std::string, std::string>{{"ONLY", "here"}};
  o.cwd = dir.string();
  auto child = must_spawn(o);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  EXPECT_EQ(out->read_line().line, "here");
  // The shell itself may add PWD, SHLVL and _; nothing of ours beyond ONLY.
  EXPECT_LE(std::stoi(out->read_line().line), 4);
  EXPECT_EQ(std::filesystem::path(out->read_line().line), std::filesystem::canonical(dir));
  child->wait();
  std::filesystem::remove_all(dir);
}

TEST(Process, StartFailuresAreClearErrors) {
  auto not_executable = std::filesystem::temp_directory_path() / ("velk_noexec_" + std::to_string(::getpid()));
  { std::ofstream(not_executable) << "data\n"; }
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    SpawnOptions opts;
    int code;
  } cases[] = {
      {SpawnOptions{.program = "velk-no-such-program-xyz"}, ENOENT},
      {SpawnOptions{.program = "/nonexistent/dir/prog"}, ENOENT},
      {SpawnOptions{.program = ""}, ENOENT},
      {SpawnOptions{.program = "true", .cwd = "/nonexistent-velk-dir"}, ENOENT},
      {SpawnOptions{.program = not_executable.string()}, EACCES},
  };
  for (const auto& c : cases) {
    auto r = spawn(c.opts);
    ASSERT_FALSE(r) << c.opts.program;
    EXPECT_EQ(r.error().code, c.code) << c.opts.program;
  }
  EXPECT_EQ(OsError{ENOENT}.message(), "No such file or directory (os error 2)");
  std::filesystem::remove(not_executable);
}

TEST(Process, StopTokenEndsAWaitingReadAndDroppingKillsAndReaps) {
  auto child = must_spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  auto out = child->take_stdout();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_EQ(out->read_line(stop.get_token()).status, ReadStatus::Stopped);
  EXPECT_FALSE(child->wait_for(20ms)) << "still running";
  child.reset();
  // Reaped: the process id no longer names a process (not even a zombie).
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, KillReportsTheSignal) {
  ignore_sigpipe();
  auto child = must_spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  child->kill(SIGTERM);
  auto st = child->wait();
  EXPECT_EQ(st.signal, SIGTERM);
  EXPECT_FALSE(st.code);
  child->kill(SIGKILL);  // after reaping: no effect
  // Writing to a child that has gone fails with EPIPE instead of ending us.
  EXPECT_EQ(in->write_all("late\n").error().code, EPIPE);
}

TEST(Process, NoInheritedDescriptorReachesTheChild) {
  // A descriptor opened without close-on-exec, as some libraries leave them.
  int opened = ::open("/dev/null", O_RDONLY);
  int leaked = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(leaked, 100);
  auto child = must_spawn(sh("for fd in /proc/self/fd/*; do echo ${fd##*/}; done"));
  ::close(leaked);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  std::vector<int> fds;
  for (auto r = out->read_line(); r.status == ReadStatus::Line; r = out->read_line()) fds.push_back(std::stoi(r.line));
  child->wait();
  // 0, 1, 2 and at most the descriptor the shell uses to read the directory.
  EXPECT_LE(fds.size(), 4u);
  for (int fd : fds) EXPECT_NE(fd, leaked);
  for (int fd : {0, 1, 2}) EXPECT_NE(std::find(fds.begin(), fds.end(), fd), fds.end());
}

}  // namespace
}  // namespace velk::core
