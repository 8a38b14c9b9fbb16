#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events/bus.hpp"
#include "events/catch_up.hpp"
#include "events/store/factory.hpp"
#include "events/watcher.hpp"
#include "fake_store.hpp"
#include "store_test_util.hpp"

using namespace velk::events;
using velk::core::RecvStatus;
using velk::core::Uuid;

namespace {

Event make_event(const std::string& stream) { return Event::create(stream, WorkflowCompleted{.success = true}, "t"); }

bool admitted(const Event& e) { return e.stream_id.starts_with("in"); }

struct Fixture {
  velk::testing::TempDir dir;
  EventStorePtr store = *open_store(StoreBackend::sqlite(dir.path() / "events.db"));

  // The admitted events of the store past `after`, in global order.
  std::vector<Uuid> admitted_in_store(std::uint64_t after = 0) const {
    std::vector<Uuid> out;
    const auto rows = store->read_all_with_global_seq(after, 1'000'000).value();
    for (const auto& [e, pos] : rows) {
      if (admitted(e)) out.push_back(e.id);
    }
    return out;
  }
};

std::vector<Uuid> drain(CatchUpSubscription& sub) {
  std::vector<Uuid> out;
  while (auto e = sub.try_recv()) out.push_back((*e)->id);
  return out;
}

const auto kLong = std::chrono::seconds(60);

// The fake store with global positions, and a hook run after a batch is
// stored and before the bus offers it.
class PositionedStore : public velk::testing::PositionedFakeStore {
 public:
  std::function<void()> after_batch;

  std::vector<StoreResult<AppendedAt>> append_batch(std::vector<Event>& events) override {
    auto out = EventStore::append_batch(events);
    if (after_batch) std::exchange(after_batch, nullptr)();
    return out;
  }
};

}  // namespace

// A consumer that falls far behind its small queue still gets every admitted
// event once, in store order, and nothing stored before it subscribed.
TEST(CatchUpSubscription, SlowConsumerGetsEveryAdmittedEventOnceInStoreOrder) {
  Fixture f;
  auto bus = EventBus::create(f.store);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bus->publish(make_event("in-before")));
  const std::uint64_t head = f.store->max_global_seq().value();

  CatchUpSubscription sub(bus, admitted, 8);
  EXPECT_EQ(sub.capacity(), 8u);
  std::vector<Uuid> got;
  for (int round = 0; round < 3; ++round) {
    // A burst well past the queue while the consumer takes nothing; then it
    // takes a few and falls behind again.
    for (int i = 0; i < 700; ++i) ASSERT_TRUE(bus->publish(make_event(i % 3 == 0 ? "in" : "out")));
    for (int i = 0; i < 10; ++i) {
      auto e = sub.recv(std::chrono::steady_clock::now() + kLong);
      ASSERT_EQ(e.status, RecvStatus::Value);
      got.push_back((*e.value)->id);
    }
  }
  for (auto& id : drain(sub)) got.push_back(id);
  EXPECT_EQ(got, f.admitted_in_store(head));
  EXPECT_EQ(sub.recv(std::chrono::steady_clock::now()).status, RecvStatus::TimedOut);

  // Caught up, it is live again.
  auto late = make_event("in");
  const Uuid late_id = late.id;
  ASSERT_TRUE(bus->publish(std::move(late)));
  auto e = sub.recv(std::chrono::steady_clock::now() + kLong);
  ASSERT_EQ(e.status, RecvStatus::Value);
  EXPECT_EQ((*e.value)->id, late_id);
}

// Several publishers at once against a consumer with a queue of 2: every
// admitted event exactly once.
TEST(CatchUpSubscription, ConcurrentPublishersNothingLostNothingTwice) {
  Fixture f;
  auto bus = EventBus::create(f.store);
  CatchUpSubscription sub(bus, admitted, 2);

  std::vector<Uuid> got;
  std::jthread consumer([&] {
    for (;;) {
      auto e = sub.recv(std::chrono::steady_clock::now() + kLong);
      if (e.status != RecvStatus::Value) return;
      got.push_back((*e.value)->id);
      if ((*e.value)->stream_id == "in-end") return;
    }
  });
  {
    std::vector<std::jthread> publishers;
    for (int t = 0; t < 4; ++t) {
      publishers.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) (void)bus->publish(make_event((i + t) % 2 ? "in" : "out"));
      });
    }
  }
  ASSERT_TRUE(bus->publish(make_event("in-end")));
  consumer.join();
  for (auto& id : drain(sub)) got.push_back(id);

  const auto expected = f.admitted_in_store();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(std::set<Uuid>(got.begin(), got.end()), std::set<Uuid>(expected.begin(), expected.end()));
}

// Rows another process appended reach a catch-up subscriber only when a
// store watcher carries them into its bus, as they would a live one.
TEST(CatchUpSubscription, OtherProcessesRowsOnlyThroughAWatcher) {
  Fixture f;
  auto bus = EventBus::create(f.store);
  auto other = EventBus::create(*open_store(StoreBackend::sqlite(f.dir.path() / "events.db")));

  {
    CatchUpSubscription sub(bus, admitted, 2);
    std::vector<Uuid> own;
    for (int i = 0; i < 40; ++i) {
      auto mine = make_event("in");
      own.push_back(mine.id);
      ASSERT_TRUE(bus->publish(std::move(mine)));
      ASSERT_TRUE(other->publish(make_event("in-foreign")));
    }
    EXPECT_EQ(drain(sub), own);  // read back from the store, without the foreign rows
  }

  CatchUpSubscription sub(bus, admitted, 2);
  const std::uint64_t head = f.store->max_global_seq().value();
  auto watcher = StoreWatcher::spawn(StoreWatcher(f.store, bus, std::chrono::milliseconds(5)));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(bus->publish(make_event("in")));
    ASSERT_TRUE(other->publish(make_event("in-foreign")));
  }
  ASSERT_TRUE(other->publish(make_event("in-end")));
  std::vector<Uuid> got;
  for (;;) {
    auto e = sub.recv(std::chrono::steady_clock::now() + kLong);
    ASSERT_EQ(e.status, RecvStatus::Value);
    got.push_back((*e.value)->id);
    if ((*e.value)->stream_id == "in-end") break;
  }
  watcher.request_stop();
  watcher.join();
  for (auto& id : drain(sub)) got.push_back(id);
  EXPECT_EQ(got, f.admitted_in_store(head));
}

// Rows appended to the bus's own store without the bus (as a fork writes its
// copied steps) were offered to no subscriber: one that fell behind does not
// read them back, neither while running nor once sealed at shut-down.
TEST(CatchUpSubscription, RowsAppendedPastTheBusAreNeverReadBack) {
  Fixture f;
  auto bus = EventBus::create(f.store);
  CatchUpSubscription sub(bus, admitted, 2);
  std::vector<Uuid> published;
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto direct = make_event("in-direct");
      ASSERT_TRUE(f.store->append(direct));
      auto mine = make_event("in");
      published.push_back(mine.id);
      ASSERT_TRUE(bus->publish(std::move(mine)));
    }
  };
  round(40);
  std::vector<Uuid> got = drain(sub);
  EXPECT_EQ(got, published);
  round(40);
  sub.seal();
  for (auto& id : drain(sub)) got.push_back(id);
  EXPECT_EQ(got, published);
  EXPECT_EQ(sub.recv(std::chrono::steady_clock::now() + kLong).status, RecvStatus::Closed);
}

// Sealed, it hands out what was offered before the seal, missed events
// included, and then ends.
TEST(CatchUpSubscription, SealKeepsWhatCameBeforeIt) {
  Fixture f;
  auto bus = EventBus::create(f.store);
  CatchUpSubscription sub(bus, admitted, 4);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(bus->publish(make_event(i % 2 ? "in" : "out")));
  const auto before = f.admitted_in_store();
  sub.seal();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bus->publish(make_event("in")));
  EXPECT_EQ(drain(sub), before);
  EXPECT_EQ(sub.recv(std::chrono::steady_clock::now() + kLong).status, RecvStatus::Closed);
}

// A batch is stored in its order, each event reaches subscribers once with
// its sequence, and a row refused for its own values fails alone.
TEST(EventBusBatch, PublishesInOrderAndARefusedRowFailsAlone) {
  Fixture f;
  auto bus = EventBus::create(f.store);
  auto early = make_event("in");
  ASSERT_TRUE(bus->publish(early));
  CatchUpSubscription sub(bus, admitted, 2);

  std::vector<Event> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(make_event(i % 2 ? "in" : "in-b"));
  batch.insert(batch.begin() + 2, early);  // already stored: refused
  std::vector<Uuid> ids;
  for (const auto& e : batch) ids.push_back(e.id);
  auto outcomes = bus->publish_batch(batch);
  ASSERT_EQ(outcomes.size(), 6u);
  for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i].has_value(), i != 2) << i;

  ids.erase(ids.begin() + 2);
  EXPECT_EQ(f.admitted_in_store(1), ids);
  EXPECT_EQ(drain(sub), ids);
  EXPECT_EQ(f.store->last_sequence("in").value(), 3u);
  EXPECT_EQ(f.store->verify_chain("in").value(), 3u);
}

// Past the bus's record of the position ranges it offered, an old position
// is not taken for one of its own: a subscriber that lags behind thousands of
// rows interleaved with another process's still hands out none of those.
TEST(CatchUpSubscription, LongInterleavingWithAnotherProcessHandsOutNoForeignRow) {
  auto store = std::make_shared<PositionedStore>();
  auto bus = EventBus::create(store);
  auto other = EventBus::create(store);  // another process writing to the same file
  CatchUpSubscription sub(bus, admitted, 2);
  std::vector<Uuid> own;
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(other->publish(make_event("in-foreign")));
    auto mine = make_event("in");
    own.push_back(mine.id);
    ASSERT_TRUE(bus->publish(std::move(mine)));
  }
  EXPECT_EQ(drain(sub), own);
}

// Rows stored before a subscription read the store's head but offered after
// it began are handed out even when they overflow its queue: no catch-up
// reads them back.
TEST(CatchUpSubscription, RowsStoredBeforeItsStartAndOfferedAfterAreKept) {
  auto store = std::make_shared<PositionedStore>();
  auto bus = EventBus::create(store);
  std::optional<CatchUpSubscription> sub;
  store->after_batch = [&] { sub.emplace(bus, admitted, 2); };
  std::vector<Event> batch;
  std::vector<Uuid> ids;
  for (int i = 0; i < 7; ++i) {
    batch.push_back(make_event("in"));
    ids.push_back(batch.back().id);
  }
  for (const auto& r : bus->publish_batch(batch)) ASSERT_TRUE(r);
  ASSERT_TRUE(sub.has_value());
  auto later = make_event("in");
  ids.push_back(later.id);
  ASSERT_TRUE(bus->publish(std::move(later)));
  EXPECT_EQ(drain(*sub), ids);
}

// Four threads publishing at once on shared streams: the live path hands
// the events out in store order, so each stream's come in sequence order.
TEST(CatchUpSubscription, ConcurrentPublishersAreHandedOutInStoreOrder) {
  Fixture f;
  auto bus = EventBus::create(f.store);
  CatchUpSubscription sub(bus, admitted, 4096);
  {
    std::vector<std::jthread> publishers;
    for (int t = 0; t < 4; ++t) {
      publishers.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) (void)bus->publish(make_event((i + t) % 2 ? "in-a" : "in-b"));
      });
    }
  }
  std::vector<Uuid> got;
  std::map<std::string, std::uint64_t> last_seq;
  std::size_t out_of_sequence = 0;
  while (auto e = sub.try_recv()) {
    got.push_back((*e)->id);
    auto& last = last_seq[(*e)->stream_id];
    if ((*e)->sequence != last + 1) ++out_of_sequence;
    last = (*e)->sequence;
  }
  EXPECT_EQ(out_of_sequence, 0u);
  EXPECT_EQ(got, f.admitted_in_store());
}
