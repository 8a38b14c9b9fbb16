// In-process publish/subscribe over the event store.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <unordered_set>
#include <vector>

#include "core/queue.hpp"
#include "core/uuid.hpp"
#include "events/event.hpp"
#include "events/store/store.hpp"

namespace velk::events {

// One published event, shared read-only by every subscriber that receives it.
using SharedEvent = std::shared_ptr<const Event>;

inline constexpr std::size_t kSubscriptionCapacity = 256;
inline constexpr std::size_t kCorrelationSubscriptionCapacity = 4;
// How many ids of its own published events a bus remembers.
inline constexpr std::size_t kRememberedPublishedIds = 8192;

// The receiving side of one subscriber's bounded queue. Dropping it (or
// calling close) discards what is queued; the bus then skips it and forgets
// it at the next subscribe.
class Subscription {
 public:
  using Queue = core::BoundedQueue<SharedEvent>;

  explicit Subscription(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { close(); }

  // Waits for the next event; none once the bus is gone and the queue drained
  // (or after close).
  std::optional<SharedEvent> recv();
  // Waits until the deadline (none: no limit) or the stop token; the status
  // says which ended the wait.
  core::RecvResult<SharedEvent> recv(std::optional<std::chrono::steady_clock::time_point> deadline,
                                     std::stop_token stop = {});
  // The next queued event without waiting, or none.
  std::optional<SharedEvent> try_recv();

  std::size_t capacity() const { return queue_ ? queue_->capacity() : 0; }
  void close();

 private:
  std::shared_ptr<Queue> queue_;
};

// The bus of one runtime (or of one Python EventBus). Every operation may be
// called from any thread; a publisher never waits for a subscriber.
class EventBus {
 public:
  explicit EventBus(EventStorePtr store);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  static std::shared_ptr<EventBus> create(EventStorePtr store) {
    return std::make_shared<EventBus>(std::move(store));
  }

  const EventStorePtr& store() const { return store_; }

  // Appends the event to the store (which assigns its sequence), then offers
  // it without waiting to every matching subscriber; one whose queue is full
  // misses it. A failed append reaches nobody and returns the store's error.
  StoreResult<void> publish(Event event);

  // Offers an event read back from the store to the matching subscribers,
  // unless this bus published it itself (one of the last 8192 it published).
  void deliver(SharedEvent event);

  // A subscriber for every event (queue of 256).
  Subscription subscribe();
  // A subscriber for the events whose correlation id is `correlation_id` (queue of 4).
  Subscription subscribe_correlation(const core::Uuid& correlation_id);
  // A subscriber for the events whose correlation id is `correlation_id` and
  // that satisfy `predicate`, with a queue of `capacity`. The predicate runs on
  // the publishing thread under the bus's lock: it must be quick and must not
  // call the bus.
  Subscription subscribe_correlation_matching(const core::Uuid& correlation_id,
                                              std::function<bool(const Event&)> predicate,
                                              std::size_t capacity);

  // A subscriber for the events this bus publishes itself (not those handed
  // on by `deliver`) that satisfy `predicate` (same rules as above), with a
  // queue of `capacity`.
  Subscription subscribe_published(std::function<bool(const Event&)> predicate, std::size_t capacity);

  // Subscriber entries currently held, closed ones not yet pruned included.
  std::size_t subscriber_entries() const;

 private:
  struct Entry {
    std::shared_ptr<Subscription::Queue> queue;
    std::optional<core::Uuid> filter;
    std::function<bool(const Event&)> predicate;
    bool published_only = false;
  };
  struct UuidHash {
    std::size_t operator()(const core::Uuid& u) const noexcept;
  };
  struct Remembered {
    bool inserted = false;
    std::optional<core::Uuid> evicted;
  };

  Remembered remember(const core::Uuid& id);
  void forget(const core::Uuid& id, const Remembered& how);
  bool is_remembered(const core::Uuid& id);
  // Offers to the matching entries; the shared instance is made from `owned`
  // on the first match when `shared` is empty.
  void offer(Event* owned, SharedEvent shared);
  Subscription add_subscriber(std::size_t capacity, std::optional<core::Uuid> filter,
                             std::function<bool(const Event&)> predicate = {}, bool published_only = false);

  EventStorePtr store_;

  mutable std::shared_mutex subscribers_mu_;  // guards subscribers_
  std::vector<Entry> subscribers_;

  std::mutex ids_mu_;  // guards id_set_ and id_order_
  std::unordered_set<core::Uuid, UuidHash> id_set_;
  std::deque<core::Uuid> id_order_;
};

using EventBusPtr = std::shared_ptr<EventBus>;

}  // namespace velk::events
