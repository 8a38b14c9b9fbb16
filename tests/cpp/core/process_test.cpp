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
#include <vector>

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
  // Long enough to be handed over in the buffer itself, in the middle and at the end.
  std::string huge(300000, 'h');
  // Written while the lines are read: more than the pipes hold.
  std::thread writer([&] {
    EXPECT_TRUE(in->write_all("one\n\n" + long_line + "\n" + huge + "\nafter\nlast without feed"));
    in->close();
  });
  std::vector<std::string> lines;
  for (;;) {
    auto r = out->read_line();
    if (r.status != ReadStatus::Line) {
      EXPECT_EQ(r.status, ReadStatus::Eof);
      break;
    }
    lines.push_back(r.line);
  }
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", long_line, huge, "after", "last without feed"}));
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(in->write_all("late\n").error().code, EBADF) << "closed by us";
}

TEST(Process, LinesOverTheLimitAreRefusedAndChunksTakeAnyBytes) {
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd w(fds[1]);
  LineReader r{UniqueFd(fds[0]), 10};
  const std::string data = "0123456789\n" + std::string(30000, 'y') + "\nz\n";
  std::thread writer([&] { ASSERT_EQ(::write(w.get(), data.data(), data.size()), (ssize_t)data.size()); });
  EXPECT_EQ(r.read_line().line, "0123456789") << "exactly at the limit";
  EXPECT_EQ(r.read_line().status, ReadStatus::TooLong);
  writer.join();

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd w2(fds[1]);
  LineReader raw{UniqueFd(fds[0])};
  const std::string bytes = "a\xff\n\xfe";
  ASSERT_EQ(::write(w2.get(), bytes.data(), bytes.size()), (ssize_t)bytes.size());
  w2.reset();
  std::string got;
  for (auto c = raw.read_chunk(); c.status == ReadStatus::Line; c = raw.read_chunk()) got += c.line;
  EXPECT_EQ(got, bytes);

  // A long last line without a line feed.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd w3(fds[1]);
  LineReader tail{UniqueFd(fds[0])};
  const std::string huge_last(200000, 'l');
  std::thread tail_writer([&] {
    ASSERT_EQ(::write(w3.get(), huge_last.data(), huge_last.size()), (ssize_t)huge_last.size());
    w3.reset();
  });
  EXPECT_EQ(tail.read_line().line, huge_last);
  EXPECT_EQ(tail.read_line().status, ReadStatus::Eof);
  tail_writer.join();
}

TEST(Process, AChildInItsOwnGroupTakesItsChildrenWhenKilled) {
  SpawnOptions o = sh("sleep 300 & echo $!; wait");
  o.own_process_group = true;
  auto child = must_spawn(o);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  const pid_t grandchild = std::stoi(out->read_line().line);
  EXPECT_EQ(::getpgid(grandchild), child->pid());
  EXPECT_FALSE(child->exited_within(50ms));
  child->kill_group(SIGKILL);
  EXPECT_TRUE(child->exited_within(10s));
  EXPECT_EQ(child->wait().signal, SIGKILL);
  // The grandchild was killed too (it may linger as a zombie of its new parent).
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty() || text[text.rfind(')') + 2] == 'Z') return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the grandchild still runs";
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

// One wait over both output pipes: it names the pipe that has bytes (also
// bytes already buffered, and a pipe at its end), and otherwise ends at the
// deadline or when the stop fires, whichever comes first.
TEST(Process, AWaitOverSeveralReadersNamesTheReadyOneOrEndsAtDeadlineOrStop) {
  using WaitEnd = LineReader::WaitEnd;
  auto child = must_spawn(sh("read go; printf 'e1\\ne2\\n' >&2; read go; exit 0"));
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  const std::vector<LineReader*> both = {out.get(), err.get()};
  const auto soon = [] { return std::chrono::steady_clock::now() + 30ms; };

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(LineReader::wait_any(both, soon()).end, WaitEnd::Deadline);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  EXPECT_EQ(LineReader::wait_any(both, std::chrono::steady_clock::now() + 60s, stop.get_token()).end, WaitEnd::Stopped);
  stopper.join();

  ASSERT_TRUE(in->write_all("go\n"));
  auto ready = LineReader::wait_any(both, std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(ready.end, WaitEnd::Ready);
  EXPECT_EQ(ready.index, 1u);
  // A line read leaves the next one buffered: ready without a poll.
  EXPECT_EQ(err->read_line().line, "e1");
  ready = LineReader::wait_any({nullptr, err.get()}, soon());
  EXPECT_EQ(ready.end, WaitEnd::Ready);
  EXPECT_EQ(ready.index, 1u);
  EXPECT_EQ(err->read_line().line, "e2");

  // The shell ends: a pipe at its end is named, and reads as the end.
  ASSERT_TRUE(in->write_all("go\n"));
  ready = LineReader::wait_any(both, std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(ready.end, WaitEnd::Ready);
  EXPECT_EQ(both[ready.index]->read_chunk().status, ReadStatus::Eof);
  EXPECT_TRUE(child->wait().success());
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
