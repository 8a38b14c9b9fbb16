// The C++ side of bench/python_events_bench.py: N appends of the same event
// through the C++ store, timed; prints appends per second of wall time and of
// the process's CPU time (steadier on a loaded machine).
//
//   bench_append_rate_bench DB N
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <string>

#include "events/event.hpp"
#include "events/store/factory.hpp"

using namespace velk::events;

int main(int argc, char** argv) {
  if (argc != 3) return fmt::print(stderr, "usage: {} DB N\n", argv[0]), 2;
  const std::uint64_t n = std::strtoull(argv[2], nullptr, 10);
  auto store = open_store(StoreBackend::sqlite(argv[1]));
  if (!store) return fmt::print(stderr, "open: {}\n", store.error().message()), 1;
  auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  for (std::uint64_t i = 0; i < n; ++i) {
    // As the Python loop does: the event built from its parts, then appended.
    auto ev = Event::create("bench",
                            ToolCallCompleted{.call_id = "call-1",
                                              .result = "total 0\ndrwxr-xr-x 2 user user 40 Mar  1 12:00 .",
                                              .result_preview = "total 0",
                                              .is_error = false,
                                              .duration_ms = 7},
                            "agent");
    if (auto r = (*store)->append(ev); !r) return fmt::print(stderr, "append: {}\n", r.error().message()), 1;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  fmt::print("{:.1f} {:.1f}\n", static_cast<double>(n) / secs, static_cast<double>(n) / cpu);
  return 0;
}
