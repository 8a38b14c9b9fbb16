/*
 * Checks a watcher that polls an event store and hands rows written by others to the subscribers
 * of a bus, without repeating what that bus published itself. Some tests use SQLite files with a
 * second writer, in one case another process; the others use a FakeStore that counts reads and
 * records their sizes and times. Where delivery is checked, a Collector subscribes before the
 * watcher is spawned, so nothing handed on can be missed. The watcher is stopped before the
 * results are compared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "events/watcher.hpp"
#include "fake_store.hpp"
#include "raw_db.hpp"
#include "store_test_util.hpp"

using namespace std::chrono_literals;
using namespace velk::events;
using velk::core::Uuid;
using velk::testing::FakeStore;
using velk::testing::TempDir;

namespace {

Event make_event(const std::string& stream = "s") {
  return Event::create(stream, WorkflowCompleted{.success = true}, "engine");
}

std::vector<Event> make_events(std::size_t n) {
  std::vector<Event> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(make_event());
  return out;
}

// Collects everything a subscription receives on a thread of its own.
class Collector {
 public:
  // The thread blocks in recv without a time limit, so only the stop token or a failed receive
  // ends the loop.
  explicit Collector(Subscription sub)
      : sub_(std::move(sub)), thread_([this](std::stop_token stop) {
          for (;;) {
            auto r = sub_.recv(std::nullopt, stop);
            if (!r) return;
            // Locked only once recv has returned, so size() and events() never wait behind a
            // blocked receive.
            std::lock_guard lock(mu_);
            got_.push_back(*r.value);
          }
        }) {}
  // Only asks for the stop, which wakes a blocked recv; the join follows in the destructor of the
  // jthread.
  ~Collector() { thread_.request_stop(); }

  std::vector<SharedEvent> events() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // Waits until `n` events arrived (or a generous limit passed).
  std::vector<SharedEvent> wait_for(std::size_t n) {
    // On timeout this returns whatever has arrived, and it may also return more than `n`, so
    // callers still have to check the size.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (size() >= n) break;
      std::this_thread::sleep_for(1ms);
    }
    return events();
  }

 private:
  Subscription sub_;
  std::mutex mu_;
  std::vector<SharedEvent> got_;
  // Declared last so that it starts after the subscription, mutex and vector exist, and is joined
  // before they are destroyed.
  std::jthread thread_;
};

}  // namespace

// Helper run in a child process by EventsOfAnotherProcessArriveOnceInStoreOrder.
TEST(WatcherChildProcess, DISABLED_Append) {
  // The parent passes the database path through the environment; without it, a run that includes
  // disabled tests just skips this one.
  const char* db = std::getenv("VELK_CHILD_DB");
  if (db == nullptr) GTEST_SKIP() << "only run as a child process";
  auto store = open_store(StoreBackend::sqlite(db));
  ASSERT_TRUE(store) << store.error().message();
  // Two streams take turns, 100 events each, so the parent can check both the order across streams
  // and the sequence within each.
  for (int i = 0; i < 200; ++i) {
    auto ev = make_event(i % 2 ? "child-a" : "child-b");
    ASSERT_TRUE((*store)->append(ev));
  }
}

TEST(StoreWatcher, EventsOfAnotherProcessArriveOnceInStoreOrder) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = *open_store(StoreBackend::sqlite(path));
  auto early = make_event("before");
  ASSERT_TRUE(store->append(early));  // stored before the watcher starts: not handed on

  auto bus = EventBus::create(store);
  Collector collector(bus->subscribe());
  auto watcher = StoreWatcher::spawn(StoreWatcher(store, bus, 2ms));

  pid_t child = velk::testing::spawn_self_test("WatcherChildProcess.DISABLED_Append",
                                               {{"VELK_CHILD_DB", path.string()}});
  ASSERT_GT(child, 0);
  // Meanwhile this process publishes through its own bus.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(bus->publish(make_event("local")));
  // The exit status also carries the child's assertions: zero means that all 200 appends
  // succeeded.
  ASSERT_EQ(velk::testing::wait_child(child), 0);

  // 200 events from the child and 100 published here; the early one must not be among them.
  auto got = collector.wait_for(300);
  std::this_thread::sleep_for(50ms);  // room for any wrong second delivery
  got = collector.events();
  watcher.request_stop();
  watcher.join();

  std::map<Uuid, int> seen;
  for (auto& e : got) ++seen[e->id];
  for (auto& [id, n] : seen) EXPECT_EQ(n, 1);
  EXPECT_EQ(seen.count(early.id), 0u);
  EXPECT_EQ(got.size(), 300u);

  // The other process's events came in store order, with their sequences.
  auto stored = store->read_all(1, 1000).value();
  std::vector<Uuid> child_order, child_got;
  for (auto& e : stored) {
    // The early event would pass this filter too, so the comparison below relies on read_all(1,
    // ...) leaving it out.
    if (e.stream_id != "local") child_order.push_back(e.id);
  }
  std::map<std::string, std::uint64_t> last;
  for (auto& e : got) {
    if (e->stream_id == "local") continue;
    child_got.push_back(e->id);
    // A stream not seen yet starts at 0 in the map, so its first event must have sequence 1; a
    // gap, a repeat or a swap within a stream fails here.
    EXPECT_EQ(e->sequence, last[e->stream_id] + 1);
    last[e->stream_id] = e->sequence;
  }
  EXPECT_EQ(child_got, child_order);
}

TEST(StoreWatcher, OwnEventsAreNeverDeliveredTwiceWhilePolling) {
  TempDir dir;
  auto store = *open_store(StoreBackend::sqlite(dir.path() / "events.db"));
  auto bus = EventBus::create(store);
  Collector collector(bus->subscribe());
  auto watcher = StoreWatcher::spawn(StoreWatcher(store, bus, 1ms));
  constexpr std::size_t kCount = 10000;
  for (std::size_t i = 0; i < kCount; ++i) {
    // At most 128 events are left uncollected before the next publish: after the 201st (i = 200)
    // the loop below waits until 73 have been collected.
    ASSERT_TRUE(bus->publish(make_event(i % 2 ? "x" : "y")));
    // Stay within the subscriber's queue so that nothing is dropped.
    while (collector.size() + 128 < i + 1) std::this_thread::sleep_for(50us);
  }
  auto got = collector.wait_for(kCount);
  std::this_thread::sleep_for(20ms);
  got = collector.events();
  watcher.request_stop();
  watcher.join();
  std::map<Uuid, int> seen;
  for (auto& e : got) ++seen[e->id];
  // The distinct ids show that nothing was lost, the total that nothing came twice: a repeat
  // raises only the total.
  EXPECT_EQ(seen.size(), kCount);
  EXPECT_EQ(got.size(), kCount);
}

TEST(StoreWatcher, ReadsInBoundedTicks) {
  auto store = std::make_shared<FakeStore>();
  auto bus = EventBus::create(store);
  // Reads of one tick follow each other at once, ticks are an interval apart:
  // wide enough that a loaded machine never stretches a tick's reads that far.
  const auto interval = 2s;
  auto watcher = StoreWatcher::spawn(StoreWatcher(store, bus, interval, 256, 16));
  while (store->reads() == 0) std::this_thread::sleep_for(1ms);  // first read: nothing new
  store->append_all(make_events(5000));
  while (store->reads() < 22) std::this_thread::sleep_for(1ms);
  watcher.request_stop();
  watcher.join();

  auto sizes = store->read_sizes();
  auto times = store->read_times();
  // The first read finds nothing. The 5000 events then take 16 * 256 = 4096 in one tick and 3 *
  // 256 + 136 = 904 in the next; the closing 0 is the first read of a third tick, 22 reads in all.
  std::vector<std::size_t> expected = {0};
  for (int i = 0; i < 16; ++i) expected.push_back(256);
  expected.insert(expected.end(), {256, 256, 256, 136, 0});
  // Checked before the resize, which would pad a missing last read with the very 0 that is
  // expected. More reads than these are fine, as the watcher runs on until it is stopped.
  ASSERT_GE(sizes.size(), expected.size());
  sizes.resize(expected.size());
  EXPECT_EQ(sizes, expected);
  // A tick of 16 full batches, then a wait; the next tick ends at the short batch.
  for (std::size_t i = 2; i <= 16; ++i) EXPECT_LT(times[i] - times[i - 1], interval) << i;
  // Read 17 opens the second tick and read 21 the third, so the full interval must lie before
  // each.
  EXPECT_GE(times[17] - times[16], interval);
  for (std::size_t i = 18; i <= 20; ++i) EXPECT_LT(times[i] - times[i - 1], interval) << i;
  EXPECT_GE(times[21] - times[20], interval);
}

// A full batch does not tell whether more rows follow, so the watcher reads again at once; the
// empty result ends the tick, and only then comes the wait.
TEST(StoreWatcher, ExactFullBatchThenEmptyReadThenWait) {
  auto store = std::make_shared<FakeStore>();
  auto bus = EventBus::create(store);
  const auto interval = 2s;  // as in ReadsInBoundedTicks
  auto watcher = StoreWatcher::spawn(StoreWatcher(store, bus, interval, 256, 16));
  while (store->reads() == 0) std::this_thread::sleep_for(1ms);
  store->append_all(make_events(256));
  while (store->reads() < 4) std::this_thread::sleep_for(1ms);
  watcher.request_stop();
  watcher.join();
  auto sizes = store->read_sizes();
  auto times = store->read_times();
  ASSERT_GE(sizes.size(), 4u);
  // Index 0 is the empty read made before the append.
  EXPECT_EQ(sizes[1], 256u);
  EXPECT_EQ(sizes[2], 0u);
  EXPECT_LT(times[2] - times[1], interval);
  EXPECT_GE(times[3] - times[2], interval);
}

TEST(StoreWatcher, FailedReadsKeepTheCursor) {
  auto store = std::make_shared<FakeStore>();
  auto bus = EventBus::create(store);
  Collector collector(bus->subscribe());
  auto watcher = StoreWatcher::spawn(StoreWatcher(store, bus, 1ms));
  while (store->reads() == 0) std::this_thread::sleep_for(1ms);
  store->fail_reads = true;
  auto first = make_events(3);
  store->append_all(first);
  // Counted after the append, so the further reads waited for below fail while the three events
  // are already stored.
  auto before = store->reads();
  while (store->reads() < before + 5) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(collector.events().empty());
  store->fail_reads = false;
  auto got = collector.wait_for(3);
  watcher.request_stop();
  watcher.join();
  ASSERT_EQ(got.size(), 3u);
  // All three arriving in order shows that the failed reads did not move the cursor past them.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i]->id, first[i].id);
}

// Unable to learn where the store ends, the watcher begins at the first row, so events stored
// before it started are delivered here, unlike in the first test.
TEST(StoreWatcher, FailedHeadReadStartsFromTheBeginning) {
  auto store = std::make_shared<FakeStore>();
  auto bus = EventBus::create(store);
  auto own = make_event();
  ASSERT_TRUE(bus->publish(own));  // remembered: skipped
  auto other = make_events(2);
  store->append_all(other);
  store->fail_reads = true;
  // Subscribed after `own` was published, so that event could only arrive through the watcher,
  // which must skip it.
  Collector collector(bus->subscribe());
  auto watcher = StoreWatcher::spawn(StoreWatcher(store, bus, 1ms));
  while (store->head_reads() == 0 || store->reads() == 0) std::this_thread::sleep_for(1ms);
  store->fail_reads = false;
  auto got = collector.wait_for(2);
  watcher.request_stop();
  watcher.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->id, other[0].id);
  EXPECT_EQ(got[1]->id, other[1].id);
}

TEST(StoreWatcher, StopEndsAWaitAtOnce) {
  auto store = std::make_shared<FakeStore>();
  auto watcher = StoreWatcher::spawn(StoreWatcher(store, EventBus::create(store), std::chrono::minutes(10)));
  while (store->reads() == 0) std::this_thread::sleep_for(1ms);
  watcher.request_stop();
  // Five seconds against an interval of ten minutes: the join succeeds only if the stop interrupts
  // the wait.
  EXPECT_TRUE(watcher.join_for(std::chrono::seconds(5)));
  // The stop must not set off one last read either.
  EXPECT_EQ(store->reads(), 1u);
}

TEST(StoreWatcher, PassesOverItsOwnRowsUnread) {
  // A row this bus published is not read back: were it, the damaged text
  // below would fail every read and hold back the other writer's row.
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = *open_store(StoreBackend::sqlite(path));
  auto bus = EventBus::create(store);
  Collector collector(bus->subscribe());
  // Its next read comes after all of the below.
  auto watcher = StoreWatcher::spawn(StoreWatcher(store, bus, 300ms));
  auto own = make_event("own");
  ASSERT_TRUE(bus->publish_or_keep(own));
  velk::testing::RawDb raw(path);
  ASSERT_EQ(raw.exec("UPDATE events SET data = 'not json' WHERE event_id = '" + own.id.to_string() + "'"), "");
  auto other = make_event("other");
  // A second store on the same file plays the other writer; its row does not pass through the bus.
  auto writer = *open_store(StoreBackend::sqlite(path));
  ASSERT_TRUE(writer->append(other));
  // `own` comes straight from the bus, `other` through the watcher.
  auto got = collector.wait_for(2);
  watcher.request_stop();
  watcher.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->id, own.id);
  EXPECT_EQ(got[1]->id, other.id);
}
