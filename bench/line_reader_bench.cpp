// The cost of one long input line: CPU time per MiB of a line of 1 to 64 MiB
// (a) cut by the line reader alone, fed in the 8 KiB pieces standard input
// is read in, and (b) read by the stdin connector from a pipe and published
// into a SQLite store, and (c) past the line bound (dropped and said). A
// search for the line feed that started again at the line's start after
// every read made (a) and (b) grow with the square of the length; flat
// figures per MiB show a cost in proportion to it.
//
//   bench_line_reader_bench [--dir DIR]
//
// The store goes into DIR (default /dev/shm when it exists).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "connectors/inbound.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"

namespace fs = std::filesystem;
using namespace velk;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double reader_alone(const std::string& line) {
  const double before = cpu_seconds();
  connectors::LineReader reader(128 * kMiB);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < line.size(); at += 8192) {
    reader.feed(std::string_view(line).substr(at, 8192));
    while (reader.next()) ++lines;
  }
  if (lines != 1) std::fprintf(stderr, "expected one line, got %zu\n", lines);
  return cpu_seconds() - before;
}

// Writes `line` into a pipe read by a stdin connector; the CPU time until
// the connector's task has ended (after publishing, or saying the drop).
double through_stdin(const fs::path& dir, const std::string& line, std::uint64_t bound) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto store = events::open_store(events::StoreBackend::sqlite(dir / "events.db"));
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message().c_str());
    std::exit(1);
  }
  auto bus = events::EventBus::create(*store);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  std::FILE* sink = std::fopen("/dev/null", "w");
  connectors::StdinConfig config;
  config.max_line_bytes = bound;
  connectors::StdinConnector connector(config, fds[0]);
  const double before = cpu_seconds();
  auto handle = connector.start("in", connectors::ConnectorContext{dir, bus, nullptr, sink});
  std::thread writer([&] {
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  writer.join();
  handle->task.join_for(std::chrono::minutes(10));
  const double spent = cpu_seconds() - before;
  ::close(fds[0]);
  std::fclose(sink);
  return spent;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--dir") dir = argv[++i];
  }
  dir /= fmt::format("velk-line-bench-{}", ::getpid());
  std::printf("%-10s %16s %16s %16s\n", "line", "reader ms/MiB", "stdin ms/MiB", "dropped ms/MiB");
  for (std::size_t mib : {1, 4, 16, 64}) {
    const std::string line = std::string(mib * kMiB, 'x') + "\n";
    const double alone = reader_alone(line);
    const double read = through_stdin(dir, line, 128 * kMiB);
    const double dropped = through_stdin(dir, line, kMiB / 2);
    std::printf("%4zu MiB   %16.2f %16.2f %16.2f\n", mib, 1000 * alone / static_cast<double>(mib),
                1000 * read / static_cast<double>(mib), 1000 * dropped / static_cast<double>(mib));
  }
  fs::remove_all(dir);
  return 0;
}
