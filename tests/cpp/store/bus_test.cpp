#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "fake_store.hpp"
#include "store_test_util.hpp"

using namespace velk::events;
using velk::core::Uuid;
using velk::testing::FakeStore;

namespace {

Event make_event(const std::string& stream = "s", std::optional<Uuid> correlation = std::nullopt) {
  auto ev = Event::create(stream, WorkflowCompleted{.success = true}, "engine");
  ev.correlation_id = correlation;
  return ev;
}

std::vector<SharedEvent> drain(Subscription& sub) {
  std::vector<SharedEvent> out;
  while (auto ev = sub.try_recv()) out.push_back(*ev);
  return out;
}

}  // namespace

TEST(EventBus, PublishStoresFirstAndSharesOneInstanceWithAssignedSequence) {
  velk::testing::TempDir dir;
  auto store = *open_store(StoreBackend::sqlite(dir.path() / "events.db"));
  auto bus = EventBus::create(store);

  // Nobody listening: stored all the same.
  ASSERT_TRUE(bus->publish(make_event()));
  auto a = bus->subscribe();
  auto b = bus->subscribe();
  EXPECT_EQ(a.capacity(), 256u);
  auto ev = make_event();
  ASSERT_TRUE(bus->publish(ev));

  auto got_a = a.try_recv();
  auto got_b = b.try_recv();
  ASSERT_TRUE(got_a && got_b);
  EXPECT_EQ(got_a->get(), got_b->get());  // one shared instance
  EXPECT_EQ((*got_a)->id, ev.id);
  EXPECT_EQ((*got_a)->sequence, 2u);
  EXPECT_EQ(store->count("s", std::nullopt).value(), 2u);
  EXPECT_FALSE(a.try_recv());
}

TEST(EventBus, FullQueueDropsForThatSubscriberOnly) {
  auto bus = EventBus::create(std::make_shared<FakeStore>());
  auto idle = bus->subscribe();
  auto reader = bus->subscribe();
  std::vector<Uuid> ids;
  std::vector<SharedEvent> read;
  for (int i = 0; i < 300; ++i) {
    auto ev = make_event();
    ids.push_back(ev.id);
    ASSERT_TRUE(bus->publish(std::move(ev)));  // never waits on the idle subscriber
    for (auto& e : drain(reader)) read.push_back(e);
  }
  auto held = drain(idle);
  ASSERT_EQ(held.size(), 256u);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->id, ids[i]);
  ASSERT_EQ(read.size(), 300u);
  // Once it has room again, the idle subscriber gets later events.
  ASSERT_TRUE(bus->publish(make_event()));
  EXPECT_EQ(drain(idle).size(), 1u);
}

TEST(EventBus, CorrelationFilterAndItsSmallQueue) {
  auto bus = EventBus::create(std::make_shared<FakeStore>());
  const Uuid mine = Uuid::new_v4(), other = Uuid::new_v4();
  auto corr = bus->subscribe_correlation(mine);
  auto all = bus->subscribe();
  EXPECT_EQ(corr.capacity(), 4u);

  ASSERT_TRUE(bus->publish(make_event("s", other)));
  ASSERT_TRUE(bus->publish(make_event("s")));  // no correlation id: unfiltered only
  std::vector<Uuid> matching;
  for (int i = 0; i < 5; ++i) {
    auto ev = make_event("s", mine);
    matching.push_back(ev.id);
    ASSERT_TRUE(bus->publish(std::move(ev)));
  }
  auto got = drain(corr);
  ASSERT_EQ(got.size(), 4u);  // the fifth found the queue full
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]->id, matching[i]);
  EXPECT_EQ(drain(all).size(), 7u);
}

TEST(EventBus, FailedOrRepeatedPublishReachesNobody) {
  auto store = std::make_shared<FakeStore>();
  auto bus = EventBus::create(store);
  auto sub = bus->subscribe();

  auto ev = make_event();
  ASSERT_TRUE(bus->publish(ev));
  auto again = bus->publish(ev);  // same id: the store refuses it
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("events.event_id"), std::string::npos);
  EXPECT_EQ(drain(sub).size(), 1u);
  // The first publish's id is still remembered.
  bus->deliver(std::make_shared<const Event>(ev));
  EXPECT_TRUE(drain(sub).empty());

  store->fail_appends = true;
  auto lost = make_event();
  auto failed = bus->publish(lost);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "connection error: append refused");
  EXPECT_TRUE(drain(sub).empty());
  // A failed publish leaves no remembered id behind.
  bus->deliver(std::make_shared<const Event>(lost));
  EXPECT_EQ(drain(sub).size(), 1u);
}

TEST(EventBus, PublishedOnlySubscribersMissWhatOtherProcessesAppended) {
  auto bus = EventBus::create(std::make_shared<FakeStore>());
  auto mine = bus->subscribe_published([](const Event& e) { return e.stream_id != "skipped"; }, 4);
  auto all = bus->subscribe();
  ASSERT_TRUE(bus->publish(make_event("own")));
  ASSERT_TRUE(bus->publish(make_event("skipped")));
  bus->deliver(std::make_shared<const Event>(make_event("foreign")));
  auto got = drain(mine);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->stream_id, "own");
  EXPECT_EQ(drain(all).size(), 3u);
}

TEST(EventBus, DeliverSkipsOnlyTheLast8192OwnEvents) {
  auto store = std::make_shared<FakeStore>();
  auto bus = EventBus::create(store);
  std::vector<SharedEvent> published;
  for (int i = 0; i < 8193; ++i) {
    auto ev = make_event();
    published.push_back(std::make_shared<const Event>(ev));
    ASSERT_TRUE(bus->publish(std::move(ev)));
  }
  auto sub = bus->subscribe();
  bus->deliver(published[0]);  // forgotten when the 8193rd was remembered
  bus->deliver(published[1]);
  bus->deliver(published[8192]);
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], published[0]);

  // A failed publish that pushed the oldest id out puts it back.
  store->fail_appends = true;
  ASSERT_FALSE(bus->publish(make_event()));
  bus->deliver(published[1]);
  EXPECT_TRUE(drain(sub).empty());

  // An event of another bus is handed on every time it is delivered.
  auto foreign = std::make_shared<const Event>(make_event());
  bus->deliver(foreign);
  bus->deliver(foreign);
  EXPECT_EQ(drain(sub).size(), 2u);
}

TEST(EventBus, DroppedSubscriptionsArePrunedAtNextSubscribe) {
  auto bus = EventBus::create(std::make_shared<FakeStore>());
  auto keep1 = bus->subscribe();
  {
    auto gone = bus->subscribe();
    ASSERT_TRUE(bus->publish(make_event()));
  }
  auto keep2 = bus->subscribe_correlation(Uuid::new_v4());
  EXPECT_EQ(bus->subscriber_entries(), 2u);
  ASSERT_TRUE(bus->publish(make_event()));
  EXPECT_EQ(drain(keep1).size(), 2u);
}

TEST(EventBus, SubscriptionEndsAfterBusIsGone) {
  auto bus = EventBus::create(std::make_shared<FakeStore>());
  auto sub = bus->subscribe();
  ASSERT_TRUE(bus->publish(make_event()));
  std::thread waiter;
  std::optional<SharedEvent> second;
  bool ended = false;
  waiter = std::thread([&] {
    (void)sub.recv();
    second = sub.recv();  // blocks until the bus goes away
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bus.reset();
  waiter.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(second.has_value());
}

TEST(EventBus, ConcurrentPublishersKeepTheirOwnOrder) {
  auto bus = EventBus::create(std::make_shared<FakeStore>());
  auto sub = bus->subscribe();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(bus->publish(make_event("p" + std::to_string(t))));
    });
  }
  for (auto& t : threads) t.join();
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 200u);
  std::map<std::string, std::uint64_t> last;
  for (auto& e : got) {
    EXPECT_EQ(e->sequence, last[e->stream_id] + 1);
    last[e->stream_id] = e->sequence;
  }
}

TEST(EventBus, StoreHealthIsToldOnceAtARefusalAndOnceAtTheRecovery) {
  auto store = std::make_shared<FakeStore>();
  auto bus = EventBus::create(store);
  std::vector<std::string> told;
  bus->observe_store_health([&](const StoreError* refused, std::uint64_t refusals) {
    told.push_back(refused ? "refusing: " + refused->message() : "stored again after " + std::to_string(refusals));
  });
  EXPECT_TRUE(bus->publish(make_event()));
  store->fail_appends = true;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(bus->publish(make_event()));
  EXPECT_TRUE(bus->store_refusing());
  store->fail_appends = false;
  EXPECT_TRUE(bus->publish(make_event()));
  EXPECT_TRUE(bus->publish(make_event()));
  // A batch counts as well.
  store->fail_appends = true;
  EXPECT_FALSE(bus->publish_batch({make_event()})[0]);
  store->fail_appends = false;
  EXPECT_TRUE(bus->publish_batch({make_event()})[0]);
  EXPECT_FALSE(bus->store_refusing());
  EXPECT_EQ(told, (std::vector<std::string>{"refusing: connection error: append refused", "stored again after 3",
                                            "refusing: connection error: append refused", "stored again after 1"}));
}

TEST(EventBus, LentEventsComeBackWholeAndSubscribersGetTheirOwnCopy) {
  velk::testing::TempDir dir;
  auto store = *open_store(StoreBackend::sqlite(dir.path() / "events.db"));
  auto bus = EventBus::create(store);
  const std::string text = std::string(4096, 'x') + "\"\\\n\u00e9";
  auto lent = [&](const std::string& stream) {
    return Event::create(stream, ResponseReady{.conversation_id = stream, .content = text}, "engine");
  };
  auto content = [](const Event& e) { return e.kind.get_if<ResponseReady>()->content; };

  // Nobody listening.
  auto alone = lent("alone");
  ASSERT_TRUE(bus->publish_lent(alone));
  EXPECT_EQ(content(alone), text);
  EXPECT_EQ(content(store->read_stream("alone", 0).value().at(0)), text);

  // Publishers on several threads, whose events another thread may offer in
  // store order: each gets its event back, and the subscriber a whole copy.
  auto sub = bus->subscribe();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto ev = lent("p" + std::to_string(t));
        ASSERT_TRUE(bus->publish_lent(ev));
        EXPECT_EQ(content(ev), text);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 160u);
  for (const auto& e : got) EXPECT_EQ(content(*e), text);

  // Refused: offered to nobody, and still whole.
  auto refusing = std::make_shared<FakeStore>();
  refusing->fail_appends = true;
  auto refused_bus = EventBus::create(refusing);
  auto refused_sub = refused_bus->subscribe();
  auto refused = lent("r");
  ASSERT_FALSE(refused_bus->publish_lent(refused));
  EXPECT_EQ(content(refused), text);
  EXPECT_TRUE(drain(refused_sub).empty());
}

namespace {

// Holds the append of every event of stream "held" until `release`.
class HeldStore : public velk::testing::PositionedFakeStore {
 public:
  StoreResult<AppendedAt> append_positioned(Event& event) override {
    if (event.stream_id == "held") {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return PositionedFakeStore::append_positioned(event);
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

}  // namespace

// A publish_stored whose append ends while an earlier one is still under
// way returns once its row is stored; the bus keeps its event (the
// publisher's copy is gone) and offers it, whole, once the earlier append
// has ended, in store order; await_offers returns once that is done.
TEST(EventBus, PublishStoredBehindAnUnfinishedAppendReturnsOnceStoredAndIsOfferedInOrderLater) {
  auto store = std::make_shared<HeldStore>();
  auto bus = EventBus::create(store);
  auto sub = bus->subscribe();
  const std::string text = std::string(2048, 'y') + "\u00e9";
  auto long_event = [&](const std::string& stream) {
    return Event::create(stream, ResponseReady{.conversation_id = stream, .content = text}, "engine");
  };

  std::thread held([&] { ASSERT_TRUE(bus->publish(make_event("held"))); });
  store->wait_entered();
  std::vector<Uuid> mine;
  for (int i = 0; i < 3; ++i) {
    auto ev = long_event("quick");
    mine.push_back(ev.id);
    ASSERT_TRUE(bus->publish_stored(std::move(ev)));  // returns although the held append has not ended
  }
  EXPECT_EQ(store->read_all(0, 10).value().size(), 3u);
  EXPECT_TRUE(drain(sub).empty());  // the held append may still take a lower position

  std::thread awaiting([&] { bus->await_offers(); });  // waits for the held append to end
  store->release();
  awaiting.join();
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]->id, mine[i]);
    EXPECT_EQ(got[i]->sequence, static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(got[i]->kind.get_if<ResponseReady>()->content, text);
  }
  EXPECT_EQ(got[3]->stream_id, "held");
  held.join();
}
