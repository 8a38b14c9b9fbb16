// Event store throughput: appends per second to one stream of an on-disk
// store, and events per second read back with read_stream and read_all.
//
//   bench_store_bench [--dir DIR] [--appends N] [--events N]
//
// DIR (default: the current directory) must be on the disk to measure; the
// append figure there includes one durable commit per event. The read store
// of N events is filled in /dev/shm when that exists (to keep the run short),
// then copied into DIR and read from there.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "events/event.hpp"
#include "events/store/factory.hpp"
#include "sample_event.hpp"

namespace fs = std::filesystem;
using namespace velk::events;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

EventStorePtr open_or_die(const fs::path& path) {
  auto store = open_store(StoreBackend::sqlite(path));
  if (!store) {
    fmt::print(stderr, "cannot open {}: {}\n", path.string(), store.error().message());
    std::exit(1);
  }
  return *store;
}

double append_rate(const fs::path& path, std::uint64_t n) {
  auto store = open_or_die(path);
  auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    auto ev = sample_event("bench", i);
    if (auto r = store->append(ev); !r) {
      fmt::print(stderr, "append failed: {}\n", r.error().message());
      std::exit(1);
    }
  }
  return static_cast<double>(n) / seconds_since(t0);
}

void remove_db(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::current_path();
  std::uint64_t appends = 2000;
  std::uint64_t events = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--appends") appends = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--events") events = std::strtoull(argv[i + 1], nullptr, 10);
  }
  fmt::print("cores: {}\n", std::thread::hardware_concurrency());

  const fs::path disk_db = dir / "store_bench_appends.db";
  remove_db(disk_db);
  double disk_rate = append_rate(disk_db, appends);
  remove_db(disk_db);
  fmt::print("append, on disk ({}):     {:>10.0f} events/s  ({} appends, one stream)\n", dir.string(),
             disk_rate, appends);

  const bool have_shm = fs::is_directory("/dev/shm");
  const fs::path fill_db = (have_shm ? fs::path("/dev/shm") : dir) / fmt::format("store_bench_{}.db", getpid());
  remove_db(fill_db);
  double fill_rate = append_rate(fill_db, events);
  fmt::print("append, {}:          {:>10.0f} events/s  ({} appends, one stream)\n",
             have_shm ? "tmpfs  " : "same dir", fill_rate, events);

  const fs::path read_db = dir / "store_bench_reads.db";
  if (fill_db != read_db) {
    remove_db(read_db);
    fs::copy_file(fill_db, read_db);  // the last close checkpointed the WAL into it
    remove_db(fill_db);
  }
  auto store = open_or_die(read_db);

  auto t0 = Clock::now();
  auto stream = store->read_stream("bench", 0);
  double t_stream = seconds_since(t0);
  if (!stream || stream->size() != events) {
    fmt::print(stderr, "read_stream returned the wrong result\n");
    return 1;
  }
  fmt::print("read_stream, one call:     {:>10.0f} events/s  ({} events)\n", events / t_stream, events);

  t0 = Clock::now();
  auto all = store->read_all(0, events);
  double t_all = seconds_since(t0);
  if (!all || all->size() != events) {
    fmt::print(stderr, "read_all returned the wrong result\n");
    return 1;
  }
  fmt::print("read_all, one call:        {:>10.0f} events/s  ({} events)\n", events / t_all, events);

  t0 = Clock::now();
  std::uint64_t cursor = 0, seen = 0;
  for (;;) {
    auto batch = store->read_all_with_global_seq(cursor, 256);
    if (!batch || batch->empty()) break;
    seen += batch->size();
    cursor = batch->back().second;
  }
  double t_batches = seconds_since(t0);
  fmt::print("read_all, batches of 256:  {:>10.0f} events/s  ({} events)\n", seen / t_batches, seen);

  t0 = Clock::now();
  auto verified = store->verify_chain("bench");
  double t_verify = seconds_since(t0);
  fmt::print("verify_chain:              {:>10.0f} events/s  ({} events)\n",
             verified.value_or(0) / t_verify, verified.value_or(0));

  store.reset();
  remove_db(read_db);
  return 0;
}
