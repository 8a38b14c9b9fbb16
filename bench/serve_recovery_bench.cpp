// What `velk serve` reads at start before it takes its first request: the
// requests of the served pipeline that an earlier process left without an
// end. A store of N events left by a webhook serve (one request in eight
// events: the request, six rows of its run, its end, over 1,000 chats), plus
// one request left open at its end.
//
//   bench_serve_recovery_bench [--dir DIR] [--events N[,N...]]
//
// Figures per size, in seconds:
//   every request  - each stored request looked up for its end, one query
//                    per request (how start-up recovery read the store before
//                    serve kept a mark);
//   unmarked       - find_open_requests on a store never marked (the first
//                    start on a store written before the mark): one pass
//                    over the requests and ends;
//   marked         - find_open_requests once serve's mark stands where a
//                    serve leaves it: the start's cost.
// The default sizes are 0, 100,000 and 1,000,000 events; DIR defaults to
// /dev/shm when it exists (the figures measure reading, not the disk).
//
// Then what an idle serve reads each time it moves its mark (every 5 s)
// while W requests wait in the store without an end (each with a 1 KiB
// input, on 1,000 chats), nothing new stored since the last move:
//   from the mark  - advance_serve_mark: the mark stops before the first
//                    waiting request, so every one of them is read again;
//   kept          - ServeMarkKeeper::advance after its first call: only
//                    what was stored since.
// The default backlogs are 0, 10,000 and 30,000 (--waiting W[,W...]).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "events/store/factory.hpp"
#include "handlers/event_router.hpp"
#include "handlers/run_texts.hpp"
#include "sample_event.hpp"

namespace fs = std::filesystem;
using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kEventsPerRequest = 8;
constexpr std::uint64_t kChats = 1000;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void append_all(events::EventStore& store, std::vector<events::Event>& batch) {
  for (const auto& r : store.append_batch(batch))
    if (!r) die("append failed: " + r.error().message());
  batch.clear();
}

void fill(events::EventStore& store, std::uint64_t n) {
  std::vector<events::Event> batch;
  const std::uint64_t requests = n / kEventsPerRequest;
  for (std::uint64_t i = 0; i < requests; ++i) {
    const std::string chat = fmt::format("chat-{}", i % kChats);
    const auto corr = core::Uuid::new_v4();
    auto request = events::Event::create(
        chat, events::PipelineRequested{.pipeline = "main", .inputs = {{"message", "hello"}}}, "webhook");
    request.correlation_id = corr;
    const auto request_id = request.id;
    batch.push_back(std::move(request));
    for (std::uint64_t k = 0; k + 2 < kEventsPerRequest; ++k) {
      auto row = sample_event(chat, i * kEventsPerRequest + k);
      row.correlation_id = corr;
      batch.push_back(std::move(row));
    }
    auto end = events::Event::create(
        chat, events::PipelineCompleted{.pipeline = "main", .success = true, .final_output = "ok", .error = {}},
        std::string(handlers::kServeSource));
    end.correlation_id = corr;
    end.causation_id = request_id;
    batch.push_back(std::move(end));
    if (batch.size() >= 4096) append_all(store, batch);
  }
  auto open = events::Event::create(
      "chat-open", events::PipelineRequested{.pipeline = "main", .inputs = {{"message", "hello"}}}, "webhook");
  open.correlation_id = core::Uuid::new_v4();
  batch.push_back(std::move(open));
  append_all(store, batch);
}

// Every stored request looked up for its end, one query each.
std::size_t every_request(events::EventStore& store) {
  struct Found {
    std::string stream;
    core::Uuid corr;
  };
  std::vector<Found> found;
  auto scanned = store.scan_kind(events::PipelineRequested::kTag, [&](const events::StoredRow& row) {
    auto e = events::decode_stored_event(row.data, row.sequence);
    if (e && e->correlation_id) found.push_back({std::string(row.stream_id), *e->correlation_id});
    return true;
  });
  if (!scanned) die(scanned.error().message());
  std::size_t open = 0;
  for (const auto& f : found) {
    auto ended = store.stream_has_event_of(f.stream, f.corr, handlers::kServeSource);
    if (ended && !*ended) {
      (void)store.stream_has_event_of(f.stream, f.corr, handlers::kEngineSource);
      ++open;
    }
  }
  return open;
}

void fill_waiting(events::EventStore& store, std::uint64_t waiting) {
  std::vector<events::Event> batch;
  const std::string input(1024, 'x');
  for (std::uint64_t i = 0; i < waiting; ++i) {
    auto request = events::Event::create(fmt::format("chat-{}", i % kChats),
                                         events::PipelineRequested{.pipeline = "main", .inputs = {{"message", input}}},
                                         "webhook");
    request.correlation_id = core::Uuid::new_v4();
    batch.push_back(std::move(request));
    if (batch.size() >= 4096) append_all(store, batch);
  }
  append_all(store, batch);
}

std::vector<std::uint64_t> sizes_from(const std::string& list) {
  std::vector<std::uint64_t> sizes;
  for (std::size_t at = 0; at <= list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    sizes.push_back(std::stoull(list.substr(at, comma - at)));
    at = comma + 1;
  }
  return sizes;
}

// The mean of `rounds` calls of `move`, in seconds.
template <class F>
double mean_seconds(int rounds, F&& move) {
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (auto r = move(); !r) die(r.error().message());
  return seconds_since(t0) / rounds;
}

std::size_t open_requests(events::EventStore& store) {
  auto found = handlers::find_open_requests(store, "main");
  if (!found) die(found.error().message());
  return found->open.size();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::current_path();
  std::vector<std::uint64_t> sizes = {0, 100000, 1000000};
  std::vector<std::uint64_t> backlogs = {0, 10000, 30000};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--events") {
      sizes = sizes_from(argv[i + 1]);
    } else if (flag == "--waiting") {
      backlogs = sizes_from(argv[i + 1]);
    } else {
      die("usage: bench_serve_recovery_bench [--dir DIR] [--events N[,N...]] [--waiting W[,W...]]");
    }
  }
  fmt::print("{:>10}  {:>14}  {:>10}  {:>10}  (seconds; open requests found)\n", "events", "every request",
             "unmarked", "marked");
  for (auto n : sizes) {
    const fs::path path = dir / fmt::format("velk-serve-recovery-{}-{}.db", ::getpid(), n);
    {
      auto opened = events::open_store(events::StoreBackend::sqlite(path));
      if (!opened) die(opened.error().message());
      auto& store = **opened;
      fill(store, n);
      auto t0 = Clock::now();
      const auto a = every_request(store);
      const double before = seconds_since(t0);
      t0 = Clock::now();
      const auto b = open_requests(store);
      const double unmarked = seconds_since(t0);
      if (auto r = handlers::advance_serve_mark(store, "main"); !r) die(r.error().message());
      t0 = Clock::now();
      const auto c = open_requests(store);
      const double marked = seconds_since(t0);
      fmt::print("{:>10}  {:>10.4f} ({})  {:>6.4f} ({})  {:>6.4f} ({})\n", n, before, a, unmarked, b, marked, c);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  }
  fmt::print("\n{:>10}  {:>14}  {:>10}  (seconds per move of an idle serve's mark)\n", "waiting", "from the mark",
             "kept");
  for (auto w : backlogs) {
    const fs::path path = dir / fmt::format("velk-serve-backlog-{}-{}.db", ::getpid(), w);
    {
      auto opened = events::open_store(events::StoreBackend::sqlite(path));
      if (!opened) die(opened.error().message());
      auto& store = **opened;
      fill_waiting(store, w);
      if (open_requests(store) != w) die("the backlog is not what was stored");
      handlers::ServeMarkKeeper keeper("main");
      if (auto r = keeper.advance(store); !r) die(r.error().message());  // its first read: the whole backlog
      const double from_mark = mean_seconds(5, [&] { return handlers::advance_serve_mark(store, "main"); });
      const double kept = mean_seconds(50, [&] { return keeper.advance(store); });
      fmt::print("{:>10}  {:>14.6f}  {:>10.6f}\n", w, from_mark, kept);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  }
  return 0;
}
