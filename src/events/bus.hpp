// In-process publish/subscribe over the event store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/queue.hpp"
#include "core/uuid.hpp"
#include "events/decision_routes.hpp"
#include "events/event.hpp"
#include "events/store/store.hpp"

namespace velk::events {

// One published event, shared read-only by every subscriber that receives it.
using SharedEvent = std::shared_ptr<const Event>;

inline constexpr std::size_t kSubscriptionCapacity = 256;
inline constexpr std::size_t kCorrelationSubscriptionCapacity = 4;
// How many ids of its own published events a bus remembers.
inline constexpr std::size_t kRememberedPublishedIds = 8192;
// How many separate ranges of store positions a bus remembers having offered.
// A position older than the oldest range still remembered counts as not
// offered (a catch-up subscriber that lags that far misses its own events
// rather than handing out rows of other processes).
inline constexpr std::size_t kRememberedPositionRanges = 65536;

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

// A shared event with its global position in the store (0: not known).
struct PositionedShared {
  SharedEvent event;
  std::uint64_t global_seq = 0;
};

// The bus side of a CatchUpSubscription (events/catch_up.hpp).
class CatchUpFeed;

class EventBus;

// Holds one watch on the bus's refused appends (EventBus::watch_refusals);
// the watch ends when this goes away.
class RefusalWatch {
 public:
  RefusalWatch() = default;
  RefusalWatch(std::weak_ptr<EventBus> bus, std::uint64_t id) : bus_(std::move(bus)), id_(id) {}
  RefusalWatch(RefusalWatch&& o) noexcept : bus_(std::move(o.bus_)), id_(o.id_) { o.bus_.reset(); }
  RefusalWatch& operator=(RefusalWatch&& o) noexcept;
  RefusalWatch(const RefusalWatch&) = delete;
  RefusalWatch& operator=(const RefusalWatch&) = delete;
  ~RefusalWatch() { end(); }
  void end();

 private:
  std::weak_ptr<EventBus> bus_;
  std::uint64_t id_ = 0;
};

// The bus of one runtime (or of one Python EventBus). Every operation may be
// called from any thread; a publisher never waits for a subscriber.
//
// Order: the events this bus publishes are offered in the order the store
// gave them their positions, whatever the threads that publish them (appends
// go on together; a publish whose append came back before an earlier-placed
// one's waits for it before it is offered). Events handed to deliver are
// offered in the order they are handed over. Between the two there is no
// order: so each stream written from one process reaches a subscriber in
// store order, but events of different processes may come in another order
// than the store's. A store that gives no global positions has no order to
// keep: its events are offered as their appends end.
class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  explicit EventBus(EventStorePtr store);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  static std::shared_ptr<EventBus> create(EventStorePtr store) {
    return std::make_shared<EventBus>(std::move(store));
  }

  const EventStorePtr& store() const { return store_; }

  // The routes of the approval decisions waited for in this process.
  DecisionRoutes& decision_routes() { return decision_routes_; }

  // Told when the store starts refusing the appends of this bus (`refused`:
  // the error of the first refused one) and when it takes one again
  // (`refused` empty; `refusals`: how many appends it refused meanwhile).
  // Only connection errors count: a row that cannot be serialised is no
  // refusal of the store; nor does the outcome of an append that began
  // before the last change. Called on the publishing thread, one call at a time
  // and alternating, so it must be quick and must not call the bus.
  using StoreHealthObserver = std::function<void(const StoreError* refused, std::uint64_t refusals)>;
  void observe_store_health(StoreHealthObserver observer);
  // Whether the last append of this bus was refused by the store.
  bool store_refusing() const { return refusing_.load(std::memory_order_acquire); }

  // Appends the event to the store (which assigns its sequence), then offers
  // it without waiting for a subscriber to every matching subscriber, in
  // store order (see above); one whose queue is full misses it. Returns once
  // it has been offered. A failed append reaches nobody and returns the
  // store's error.
  StoreResult<void> publish(Event event);
  // The same, returning once the event is stored: when an append that began
  // earlier is still under way, the bus keeps the event and offers it (in
  // store order, after the caller's earlier events) once that append has
  // ended, instead of the caller waiting for it. For a caller that answers
  // someone once its rows are stored (the inbound webhook); await_offers
  // tells when such events are all on the bus.
  StoreResult<void> publish_stored(Event event);
  // Waits until every event that publish_stored kept before this call has
  // been offered.
  void await_offers();
  // The same as publish, leaving `event` as it was when the store refuses
  // it, so that a caller can keep it and publish it again later without a
  // copy.
  StoreResult<void> publish_or_keep(Event& event);
  // The same, leaving `event` as it was whether or not the store takes it:
  // a subscriber that receives it gets a copy. A caller lends an event its
  // long texts this way and takes them back once the row is written.
  StoreResult<void> publish_lent(Event& event);
  // Publishes `events` in their order, as publish would one after another,
  // with their appends together (one transaction where the store can); the
  // outcome of each.
  std::vector<StoreResult<void>> publish_batch(std::vector<Event> events);

  // Calls `on_refused` with the store's error whenever this bus fails to
  // append an event of stream `stream_id` or of one of its sub-streams
  // ("<stream_id>:..."), until the returned watch ends: whoever answers for
  // a run learns of a row refused to any of its writers. `on_refused` runs
  // on the publishing thread; it must be quick and must not call the bus.
  RefusalWatch watch_refusals(std::string stream_id, std::function<void(const StoreError&)> on_refused);

  // Offers an event read back from the store to the matching subscribers,
  // unless this bus published it itself (one of the last 8192 it published).
  void deliver(SharedEvent event);
  // The same for an event whose global position in the store is known (the
  // store watcher's), so that catch-up subscribers can tell it apart from
  // what they read back themselves.
  void deliver(SharedEvent event, std::uint64_t global_seq);
  // Whether this bus published the event with this id itself (one of the
  // last 8192 it published, or one being appended now): deliver skips it,
  // so a store watcher need not read it back at all.
  bool published_here(const core::Uuid& id) { return is_remembered(id); }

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

  // A catch-up subscriber (see CatchUpSubscription) for the events, published
  // or delivered, that satisfy `predicate` (same rules as above), with a
  // queue of `capacity`.
  std::shared_ptr<CatchUpFeed> subscribe_catch_up(std::function<bool(const Event&)> predicate,
                                                  std::size_t capacity);

  // Whether the event read back from the store at `global_seq` is one this
  // bus offers to its subscribers: one it published, one handed to deliver
  // with its position, or one past the start of a running store watcher
  // (which hands it on, if it has not yet). Rows of other processes that no
  // watcher carries into this bus are not. Positions older than what the bus
  // still remembers of its own (it keeps a bounded record) count as not
  // offered, unless the id is one of the last ones it published.
  bool offers_stored(std::uint64_t global_seq, const core::Uuid& id);
  // The highest global position this bus has published or delivered; 0 when
  // none is known.
  std::uint64_t last_position() const;
  // A store watcher hands on to this bus every event past `after`, until
  // feed_ends names the last position it handed on.
  void feed_begins(std::uint64_t after);
  void feed_ends(std::uint64_t through);

  // Subscriber entries currently held, closed ones not yet pruned included.
  std::size_t subscriber_entries() const;

 private:
  struct Entry {
    std::shared_ptr<Subscription::Queue> queue;  // or else
    std::shared_ptr<CatchUpFeed> feed;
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
  // on the first match when `shared` is empty (copied when `owned` is lent,
  // else moved).
  void offer(Event* owned, SharedEvent shared, std::uint64_t global_seq, bool lent = false);
  // `hand_over`: the event is the bus's to keep (publish_stored).
  StoreResult<void> publish_in_place(Event& event, bool lent, bool hand_over = false);
  // The ordering of published events: an append begins with a ticket, and
  // ends with the positions it was given (none when it failed); what can be
  // offered in store order is then offered. A publisher that hands its
  // events over returns at once, the bus keeping those still waiting for an
  // earlier append (whoever ends that append offers them); any other waits
  // until its own events have been offered.
  std::uint64_t begin_append();
  void end_append(std::uint64_t ticket, std::vector<std::pair<std::uint64_t, Event*>> appended, bool lent = false,
                  bool hand_over = false);
  // Notes that the event at `global_seq` passed through this bus.
  void note_position(std::uint64_t global_seq);
  // Notes the outcome of one append for the store's health (nullptr:
  // stored); `epoch`: health_epoch_ when the append began.
  void note_append(const StoreError* refused, std::uint64_t epoch);
  Subscription add_subscriber(std::size_t capacity, std::optional<core::Uuid> filter,
                             std::function<bool(const Event&)> predicate = {}, bool published_only = false);
  // Tells the watches of the event's stream that its append was refused.
  void tell_refused(const Event& event, const StoreError& error);

  friend class RefusalWatch;

  EventStorePtr store_;
  DecisionRoutes decision_routes_;

  std::atomic<bool> refusing_{false};
  std::atomic<std::uint64_t> refusals_{0};
  std::atomic<std::uint64_t> health_epoch_{0};  // counts the changes of refusing_
  std::mutex health_mu_;  // guards health_observer_ and the changes of refusing_
  StoreHealthObserver health_observer_;
  struct Watch {
    std::string stream_id;
    std::function<void(const StoreError&)> on_refused;
  };
  std::mutex watches_mu_;  // guards watches_ and next_watch_
  std::map<std::uint64_t, Watch> watches_;
  std::uint64_t next_watch_ = 0;

  mutable std::shared_mutex subscribers_mu_;  // guards subscribers_
  std::vector<Entry> subscribers_;

  std::mutex ids_mu_;  // guards id_set_ and id_order_
  std::unordered_set<core::Uuid, UuidHash> id_set_;
  std::deque<core::Uuid> id_order_;

  // The global positions this bus published or delivered, as disjoint
  // ranges (first -> last), at most kRememberedPositionRanges of them; the
  // oldest ranges are forgotten first.
  mutable std::mutex positions_mu_;  // guards the members below
  std::map<std::uint64_t, std::uint64_t> offered_ranges_;
  std::uint64_t last_position_ = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> fed_;  // (after, through] of a watcher

  // Published events waiting to be offered in store order. An appended event
  // is offered once every append that began before its own append ended
  // (tickets below its barrier) has ended, and every event placed before it
  // has been offered. The event stays its publisher's, who waits until it
  // has been offered, unless the publisher handed it over (`owned`).
  struct Pending {
    Event* event = nullptr;
    bool lent = false;
    std::uint64_t barrier = 0;
    std::unique_ptr<Event> owned;
  };
  std::mutex order_mu_;  // guards the members below; offers of published events are made under it
  std::condition_variable order_cv_;
  std::uint64_t next_ticket_ = 0;
  std::set<std::uint64_t> appending_;
  std::map<std::uint64_t, Pending> pending_;  // by position
};

using EventBusPtr = std::shared_ptr<EventBus>;

}  // namespace velk::events
