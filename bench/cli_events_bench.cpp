// How long `velk events` takes to print its first page, and `velk runs` to
// list, over a store of 100,000 events. Output goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "events/event.hpp"
#include "events/store/factory.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fills a temporary store once, then runs each command in this process through a lambda that
// points descriptor 1 at /dev/null for the command and back at the saved descriptor to print its
// time.
int main() {
  const fs::path root = fs::temp_directory_path() / ("velk_cli_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / ".velk");
  const std::size_t total = 100'000, streams = 100;
  {
    // The store handle lives only in this block, so it is released before the timed commands run.
    auto store = velk::events::open_store(velk::events::StoreBackend::sqlite(root / ".velk" / "events.db"));
    if (!store) return std::fprintf(stderr, "open: %s\n", store.error().message().c_str()), 1;
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < total; ++i) {
      const std::string stream = "run-" + std::to_string(i % streams);
      // The first 100 events open one run each, and later ones add tool results round robin: i =
      // 107 is the second event of run-7, which ends with 1,000.
      velk::events::EventKind kind = (i < streams) ? velk::events::EventKind(velk::events::PipelineRequested{"main", {{"topic", "x"}}})
                                                   : velk::events::EventKind(velk::events::ToolCallCompleted{"c", "r", "r", false, i});
      auto e = velk::events::Event::create(stream, std::move(kind), "bench");
      if (auto r = (*store)->append(e); !r) return std::fprintf(stderr, "append: %s\n", r.error().message().c_str()), 1;
    }
    std::printf("filled %zu events in %zu streams: %.1f s\n", total, streams,
                std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // Text still buffered here would otherwise be flushed to /dev/null by the first command.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  auto time_command = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "velk");
    args.push_back("-d");
    args.push_back(root.string());
    auto parsed = velk::cli::parse_args(args);
    ::dup2(null, 1);
    auto t0 = Clock::now();
    // std::get throws if parsing gave anything but a Cli, so the argument lists below must be
    // valid.
    auto outcome = velk::cli::run_command(std::get<velk::cli::Cli>(std::move(parsed)));
    // Flushed before descriptor 1 is restored, so buffered output counts in the time and stays off
    // the report.
    std::fflush(stdout);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ::dup2(saved, 1);
    std::string line;
    // Skips the leading "velk" and the trailing -d and root, leaving for instance "events --raw".
    for (std::size_t i = 1; i + 2 < args.size(); ++i) line += args[i] + " ";
    std::printf("velk %-40s %8.1f ms%s\n", line.c_str(), ms, outcome ? "" : "  (failed)");
    std::fflush(stdout);
  };
  for (int round = 0; round < 2; ++round) {
    time_command({"events"});
    time_command({"events", "--raw"});
    time_command({"events", "-l", "1000", "-v"});
    time_command({"events", "-s", "run-7"});
    time_command({"runs"});
    time_command({"verify"});
  }
  fs::remove_all(root);
  return 0;
}
