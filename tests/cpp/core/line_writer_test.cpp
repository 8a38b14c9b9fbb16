// Lines written in front of a pipe of one page that the test reads, or does
// not: writes never wait for it, what does not fit is counted and said once
// the pipe takes bytes again, and close returns while nobody reads.
#include "core/line_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>

namespace velk::core {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Reads until `until` has been seen (or the bounded wait gives up).
  std::string read_until(std::string_view until) {
    std::string got;
    for (int i = 0; i < 200 && got.find(until) == std::string::npos; ++i) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // What the pipe holds now.
  std::string drain() {
    std::string got;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 50) > 0) {
      char buf[8192];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  int fds[2];
};

std::string line(int i) { return fmt::format("line {:04}: {}\n", i, std::string(40, 'x')); }

TEST(LineWriter, ANobodyReadsPipeDropsWholeLinesCountsThemAndSaysSoOnceItMoves) {
  Pipe pipe;
  LineWriter writer(pipe.fds[1], 8192);
  // Far more than the pipe and the buffer hold together; no write waits.
  for (int i = 0; i < 2000; ++i) writer.write(line(i));
  const std::size_t dropped = writer.dropped_lines();
  ASSERT_GT(dropped, 0u);
  ASSERT_LT(dropped, 2000u);

  // Read what got through, then one more line: a note stands for each run
  // of dropped lines, in its place, the last one before the new line.
  std::string got = pipe.read_until("lines not shown\n");
  writer.write("after\n");
  got += pipe.read_until("after\n");
  ASSERT_TRUE(got.ends_with("lines not shown\nafter\n")) << got;
  std::size_t next = 0, unsaid = 0, said = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string l = got.substr(start, end - start + 1);
    std::size_t n = 0;
    if (std::sscanf(l.c_str(), "\xE2\x80\xA6 %zu lines not shown", &n) == 1) {
      unsaid += n;
      said += n;
      continue;
    }
    const std::size_t index = l == "after\n" ? 2000 : std::stoul(l.substr(5, 4));
    if (index < 2000) ASSERT_EQ(l, line(static_cast<int>(index)));
    ASSERT_EQ(index - next, unsaid) << "at " << l;
    next = index + 1;
    unsaid = 0;
  }
  EXPECT_EQ(said, dropped);
  writer.close(1s);
}

TEST(LineWriter, CloseReturnsWhileThePipeStaysFullAndLaterWritesAreDropped) {
  Pipe pipe;
  LineWriter writer(pipe.fds[1], 1 << 16);
  std::FILE* f = writer.stream();
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 500; ++i) {
    std::fputs(line(i).c_str(), f);
    std::fflush(f);
  }
  writer.close(100ms);  // nobody reads: returns after its wait
  const std::size_t before = writer.dropped_lines();
  std::fputs("late\n", f);
  std::fflush(f);
  EXPECT_EQ(writer.dropped_lines(), before + 1);
  EXPECT_EQ(pipe.drain().find("late"), std::string::npos);
  std::fclose(f);  // the writer never closes its stream; the test owns it now
}

}  // namespace
}  // namespace velk::core
