// Group commit: appends per second from 8 threads, each to a stream of its
// own, against one thread appending alone, to one on-disk store, measured
// side by side in one run. After the run every stream is checked: gapless
// sequences 1..N and an intact hash chain.
//
//   bench_group_commit_bench [--dir DIR] [--appends N] [--threads T]
//
// DIR (default: the current directory) must be on the disk to measure: each
// append returns only once its transaction is durable.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "events/event.hpp"
#include "events/store/factory.hpp"
#include "sample_event.hpp"

namespace fs = std::filesystem;
using namespace velk::events;
using Clock = std::chrono::steady_clock;

namespace {

void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

void remove_db(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
}

// Appends/s of `threads` threads appending `n` events each to streams s0..s{threads-1}.
double run(const fs::path& path, unsigned threads, std::uint64_t n) {
  remove_db(path);
  auto store = open_store(StoreBackend::sqlite(path));
  if (!store) die("open: " + store.error().message());
  EventStorePtr s = *store;
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([s, t, n] {
      const std::string stream = fmt::format("s{}", t);
      for (std::uint64_t i = 0; i < n; ++i) {
        auto ev = sample_event(stream, i);
        if (auto r = s->append(ev); !r) die("append: " + r.error().message());
      }
    });
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (unsigned t = 0; t < threads; ++t) {
    const std::string stream = fmt::format("s{}", t);
    auto count = s->count(stream, std::nullopt);
    auto last = s->last_sequence(stream);
    auto chain = s->verify_chain(stream);
    if (!count || !last || !chain || *count != n || *last != n || *chain != n)
      die(fmt::format("stream {}: sequences or chain not intact", stream));
  }
  return static_cast<double>(threads * n) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::current_path();
  std::uint64_t appends = 300;
  unsigned threads = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--appends") appends = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--threads") threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  const fs::path path = dir / fmt::format("velk_group_bench_{}.db", ::getpid());
  fmt::print("cores: {}, {} appends per thread, store {}\n", std::thread::hardware_concurrency(), appends,
             path.string());
  double one_sum = 0, many_sum = 0;
  for (int round = 0; round < 3; ++round) {
    const double one = run(path, 1, appends);
    const double many = run(path, threads, appends);
    one_sum += one;
    many_sum += many;
    fmt::print("round {}: 1 thread {:.0f} appends/s, {} threads {:.0f} appends/s, ratio {:.2f}x\n", round, one,
               threads, many, many / one);
  }
  fmt::print("{} threads / 1 thread: {:.2f}x (target >= 4x); sequences gapless and chains intact\n", threads,
             many_sum / one_sum);
  remove_db(path);
  return 0;
}
