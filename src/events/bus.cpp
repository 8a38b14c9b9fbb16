/*
 * Appends events to the store and hands them to subscribers through bounded queues or catch-up
 * feeds. A published event's id is remembered, its append runs under a ticket, its position is
 * noted, and end_append then offers it in position order; a refused append instead undoes the
 * remembering and tells the watches. Events read back from the store come in through deliver,
 * which drops those whose id is still remembered and bypasses the ticket ordering. Separate
 * mutexes guard ids, positions, ordering, subscribers, watches and store health, and offers of
 * published events run under the ordering mutex.
 */
#include "events/bus.hpp"

#include <algorithm>
#include <cstring>

#include "events/catch_up.hpp"

namespace velk::events {

// ---- Subscription -----------------------------------------------------------

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old queue has to be closed, not merely released: the bus's entry shares it, and would go
    // on filling a queue that nobody reads.
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

// Closes before draining, so that no event can slip in behind the drain. The drain matters because
// the bus's entry keeps the queue alive until a later subscribe prunes it, and the queued events
// would stay in memory as long. A second call finds no queue and does nothing.
void Subscription::close() {
  if (!queue_) return;
  queue_->close();
  while (queue_->try_recv()) {
  }
  queue_.reset();
}

std::optional<SharedEvent> Subscription::recv() {
  if (!queue_) return std::nullopt;
  auto r = queue_->recv();
  if (!r) return std::nullopt;
  return std::move(r.value);
}

core::RecvResult<SharedEvent> Subscription::recv(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop) {
  if (!queue_) return {core::RecvStatus::Closed, std::nullopt};
  return queue_->recv(deadline, std::move(stop));
}

std::optional<SharedEvent> Subscription::try_recv() {
  if (!queue_) return std::nullopt;
  auto r = queue_->try_recv();
  if (!r) return std::nullopt;
  return std::move(r.value);
}

// ---- EventBus ---------------------------------------------------------------

std::size_t EventBus::UuidHash::operator()(const core::Uuid& u) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // Multiplying one half keeps the two from cancelling out: a plain a ^ b would give 0 for any id
  // whose halves are equal.
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

EventBus::EventBus(EventStorePtr store) : store_(std::move(store)) {}

EventBus::~EventBus() {
  // Subscribers get what is still queued, then none.
  for (auto& e : subscribers_) {
    if (e.queue) e.queue->close();
    if (e.feed) e.feed->close_intake();
  }
}

// Adds the id as the newest and, past the limit, drops the oldest: with 8192 ids held, the next
// new one evicts the front. The result records what changed, so that forget can undo exactly that.
// An id already present yields inserted = false, and a failed repeat of it then leaves the earlier
// entry alone.
EventBus::Remembered EventBus::remember(const core::Uuid& id) {
  Remembered how;
  std::lock_guard lock(ids_mu_);
  if (!id_set_.insert(id).second) return how;
  how.inserted = true;
  id_order_.push_back(id);
  if (id_order_.size() > kRememberedPublishedIds) {
    how.evicted = id_order_.front();
    id_set_.erase(id_order_.front());
    id_order_.pop_front();
  }
  return how;
}

void EventBus::forget(const core::Uuid& id, const Remembered& how) {
  if (!how.inserted) return;
  std::lock_guard lock(ids_mu_);
  if (id_set_.erase(id) > 0) {
    // Searched from the back, since an id being forgotten was added recently. The base of the next
    // reverse iterator is the forward iterator to the same element, which erase needs.
    auto it = std::find(id_order_.rbegin(), id_order_.rend(), id);
    if (it != id_order_.rend()) id_order_.erase(std::next(it).base());
  }
  // Put back the id that remembering this one pushed out, so a failed publish
  // leaves the remembered ids as they were.
  if (how.evicted && id_order_.size() < kRememberedPublishedIds && id_set_.insert(*how.evicted).second) {
    id_order_.push_front(*how.evicted);
  }
}

bool EventBus::is_remembered(const core::Uuid& id) {
  std::lock_guard lock(ids_mu_);
  return id_set_.contains(id);
}

StoreResult<void> EventBus::publish(Event event) { return publish_in_place(event, false); }

StoreResult<void> EventBus::publish_stored(Event event) { return publish_in_place(event, false, true); }

void EventBus::await_offers() {
  std::unique_lock lock(order_mu_);
  // Position 0 never enters pending_, so 0 can stand for "nothing kept". The map is walked in
  // ascending order, which leaves the highest kept position in last; events kept later at higher
  // positions are not waited for.
  std::uint64_t last = 0;
  for (const auto& [position, pending] : pending_)
    if (pending.owned) last = position;
  // Offers go out in position order: once the first event still waiting
  // lies past the last kept one, every kept one has been offered.
  if (last != 0) order_cv_.wait(lock, [&] { return pending_.empty() || pending_.begin()->first > last; });
}

StoreResult<void> EventBus::publish_or_keep(Event& event) { return publish_in_place(event, false); }

StoreResult<void> EventBus::publish_lent(Event& event) { return publish_in_place(event, true); }

StoreResult<void> EventBus::publish_in_place(Event& event, bool lent, bool hand_over) {
  // The id is remembered before the append: a store watcher of this bus that
  // reads the new row at once must already find it, or it would hand the
  // event on a second time.
  const core::Uuid id = event.id;
  Remembered how = remember(id);
  // Read before the append starts, so that note_append can tell whether the store's health changed
  // while the append was under way.
  const std::uint64_t epoch = health_epoch_.load(std::memory_order_acquire);
  // The ticket must be taken before the append. Otherwise an event stored later could be offered
  // while this one, at a lower position, was still unknown to end_append.
  const std::uint64_t ticket = begin_append();
  auto appended = store_->append_positioned(event);
  if (!appended) {
    forget(id, how);
    note_append(&appended.error(), epoch);
    tell_refused(event, appended.error());
    // A failed append must give back its ticket too: events that ended after it began are held
    // until it is gone, and their publishers with them.
    end_append(ticket, {});
    return std::unexpected(appended.error());
  }
  note_append(nullptr, epoch);
  // Noted before the offer, so that offers_stored already recognises the position when a
  // subscriber receives the event.
  note_position(appended->global_seq);
  end_append(ticket, {{appended->global_seq, &event}}, lent, hand_over);
  return {};
}

std::vector<StoreResult<void>> EventBus::publish_batch(std::vector<Event> events) {
  // Runs parallel to events: how[i] undoes the remembering of events[i] if that one is refused
  // while others of the batch are stored.
  std::vector<Remembered> how;
  how.reserve(events.size());
  for (const auto& e : events) how.push_back(remember(e.id));
  const std::uint64_t epoch = health_epoch_.load(std::memory_order_acquire);
  const std::uint64_t ticket = begin_append();
  auto appended = store_->append_batch(events);
  std::vector<StoreResult<void>> out;
  out.reserve(events.size());
  std::vector<std::pair<std::uint64_t, Event*>> stored;
  for (std::size_t i = 0; i < events.size(); ++i) {
    note_append(appended[i] ? nullptr : &appended[i].error(), epoch);
    if (!appended[i]) {
      forget(events[i].id, how[i]);
      tell_refused(events[i], appended[i].error());
      out.push_back(std::unexpected(appended[i].error()));
      continue;
    }
    note_position(appended[i]->global_seq);
    stored.emplace_back(appended[i]->global_seq, &events[i]);
    out.push_back({});
  }
  // One ticket covers the whole batch. The pointers lead into the local events vector, which is
  // sound because this call returns only after all the stored ones have been offered.
  end_append(ticket, std::move(stored));
  return out;
}

void EventBus::observe_store_health(StoreHealthObserver observer) {
  std::lock_guard lock(health_mu_);
  health_observer_ = std::move(observer);
}

// Errors other than connection errors change nothing, neither as a refusal nor as a recovery. For
// example, from epoch 0 a first refusal sets refusing_, moves the epoch to 1 and reports the error
// with a count of 0; two more refusals only count. A success that began at epoch 1 then reports
// recovery with 3 refusals, while one that began at epoch 0 is ignored.
void EventBus::note_append(const StoreError* refused, std::uint64_t epoch) {
  if (refused && refused->kind() != StoreError::Kind::Connection) return;
  const bool now_refusing = refused != nullptr;
  if (now_refusing) refusals_.fetch_add(1, std::memory_order_relaxed);
  // The common case, an outcome that matches the known state, returns without the mutex; the state
  // is checked again under it below.
  if (refusing_.load(std::memory_order_acquire) == now_refusing) return;
  std::lock_guard lock(health_mu_);
  // An append that began before the last change tells nothing new: one that
  // was under way when the store began refusing may still land, and one
  // refused before it took rows again may come back late.
  if (refusing_.load(std::memory_order_relaxed) == now_refusing ||
      health_epoch_.load(std::memory_order_relaxed) != epoch)
    return;
  refusing_.store(now_refusing, std::memory_order_release);
  health_epoch_.fetch_add(1, std::memory_order_acq_rel);
  const std::uint64_t refusals = now_refusing ? 0 : refusals_.exchange(0, std::memory_order_relaxed);
  if (health_observer_) health_observer_(refused, refusals);
}

RefusalWatch& RefusalWatch::operator=(RefusalWatch&& o) noexcept {
  if (this != &o) {
    end();
    bus_ = std::move(o.bus_);
    id_ = o.id_;
    o.bus_.reset();
  }
  return *this;
}

void RefusalWatch::end() {
  if (auto bus = bus_.lock()) {
    // tell_refused runs the callbacks under this same mutex, so once end returns the callback is
    // not running and will not run again. For the same reason a callback must not end a watch: it
    // would lock the mutex twice.
    std::lock_guard lock(bus->watches_mu_);
    bus->watches_.erase(id_);
  }
  bus_.reset();
}

RefusalWatch EventBus::watch_refusals(std::string stream_id, std::function<void(const StoreError&)> on_refused) {
  std::lock_guard lock(watches_mu_);
  const std::uint64_t id = next_watch_++;
  watches_.emplace(id, Watch{std::move(stream_id), std::move(on_refused)});
  // The bus must be owned by a shared_ptr, as create arranges. Without one weak_from_this is
  // empty, and the watch could not remove its entry when it ends.
  return RefusalWatch(weak_from_this(), id);
}

void EventBus::tell_refused(const Event& event, const StoreError& error) {
  std::lock_guard lock(watches_mu_);
  for (const auto& [id, w] : watches_) {
    const std::string_view stream = event.stream_id;
    // The colon check keeps apart names that merely share a prefix: a watch on "run1" matches
    // "run1" and "run1:a" but not "run10".
    if (stream == w.stream_id || (stream.starts_with(w.stream_id) && stream.size() > w.stream_id.size() &&
                                  stream[w.stream_id.size()] == ':'))
      w.on_refused(error);
  }
}

std::uint64_t EventBus::begin_append() {
  std::lock_guard lock(order_mu_);
  const std::uint64_t ticket = next_ticket_++;
  appending_.insert(ticket);
  return ticket;
}

void EventBus::end_append(std::uint64_t ticket, std::vector<std::pair<std::uint64_t, Event*>> appended, bool lent,
                          bool hand_over) {
  std::unique_lock lock(order_mu_);
  appending_.erase(ticket);
  // An append that began before this one ended may still get a lower
  // position; one that begins later cannot.
  bool offered = false;
  for (auto& [position, event] : appended) {
    if (position == 0) {
      // A store that gives no positions has no order to keep: offered at once.
      offer(event, nullptr, 0, lent);
      continue;
    }
    // The barrier is the next ticket to be issued, so the appends that might still receive a lower
    // position are exactly the unfinished ones with a smaller ticket.
    pending_.emplace(position, Pending{event, lent, next_ticket_});
  }
  while (!pending_.empty()) {
    auto first = pending_.begin();
    // Say tickets 0 and 1 are open and ticket 1 ends first, at position 12 with barrier 2. Ticket
    // 0 is below 2, so 12 stays. When ticket 0 ends at position 11, nothing is open any more and
    // the loop offers 11, then 12, on that thread.
    if (!appending_.empty() && *appending_.begin() < first->second.barrier) break;
    const Pending next = std::move(first->second);
    const std::uint64_t position = first->first;
    pending_.erase(first);
    offer(next.event, nullptr, position, next.lent);  // under order_mu_: offers go out in position order
    offered = true;
  }
  if (offered) order_cv_.notify_all();
  if (hand_over) {
    // What still waits for an earlier append becomes the bus's: the
    // publisher's event is about to go away.
    for (auto& [position, event] : appended) {
      auto waiting = pending_.find(position);
      if (position == 0 || waiting == pending_.end()) continue;
      // The move and the new pointer are both made under order_mu_, so whichever thread ends the
      // earlier append finds the bus's own copy rather than the publisher's event.
      waiting->second.owned = std::make_unique<Event>(std::move(*event));
      waiting->second.event = waiting->second.owned.get();
    }
    return;
  }
  // The pending entries point at the caller's events, so the caller may not return before they are
  // gone from the map. The wait releases order_mu_, which lets the earlier appends end.
  order_cv_.wait(lock, [&] {
    return std::none_of(appended.begin(), appended.end(),
                        [&](const auto& a) { return a.first != 0 && pending_.contains(a.first); });
  });
}

void EventBus::deliver(SharedEvent event) { deliver(std::move(event), 0); }

void EventBus::deliver(SharedEvent event, std::uint64_t global_seq) {
  if (!event || is_remembered(event->id)) return;
  note_position(global_seq);
  offer(nullptr, std::move(event), global_seq);
}

// Keeps the ranges disjoint and never adjacent. With 1-3 and 5-6 noted, position 4 extends the
// first to 1-4 and then joins both into 1-6; position 8 would start a range of its own.
void EventBus::note_position(std::uint64_t p) {
  if (p == 0) return;
  std::lock_guard lock(positions_mu_);
  last_position_ = std::max(last_position_, p);
  auto next = offered_ranges_.upper_bound(p);  // the first range starting past p
  if (next != offered_ranges_.begin()) {
    auto prev = std::prev(next);
    if (prev->second >= p) return;  // already noted
    if (prev->second + 1 == p) {
      prev->second = p;
      if (next != offered_ranges_.end() && next->first == p + 1) {
        prev->second = next->second;
        offered_ranges_.erase(next);
      }
      return;
    }
  }
  if (next != offered_ranges_.end() && next->first == p + 1) {
    // A range is keyed by its first position, so growing it downwards means inserting it again
    // under the new key.
    const std::uint64_t last = next->second;
    offered_ranges_.erase(next);
    offered_ranges_.emplace(p, last);
    return;
  }
  offered_ranges_.emplace(p, p);
  if (offered_ranges_.size() > kRememberedPositionRanges) offered_ranges_.erase(offered_ranges_.begin());
}

bool EventBus::offers_stored(std::uint64_t global_seq, const core::Uuid& id) {
  // Published but not yet noted (the append has just returned): the id is
  // remembered before the append.
  if (is_remembered(id)) return true;
  std::lock_guard lock(positions_mu_);
  if (fed_ && global_seq > fed_->first && global_seq <= fed_->second) return true;
  // The ranges are disjoint, so only the last one starting at or before the position can contain
  // it.
  auto next = offered_ranges_.upper_bound(global_seq);
  return next != offered_ranges_.begin() && std::prev(next)->second >= global_seq;
}

std::uint64_t EventBus::last_position() const {
  std::lock_guard lock(positions_mu_);
  return last_position_;
}

void EventBus::feed_begins(std::uint64_t after) {
  std::lock_guard lock(positions_mu_);
  fed_ = std::pair{after, UINT64_MAX};
}

void EventBus::feed_ends(std::uint64_t through) {
  std::lock_guard lock(positions_mu_);
  // Never set below the start: a watcher that handed on nothing leaves an empty interval.
  if (fed_) fed_->second = std::max(fed_->first, through);
}

void EventBus::offer(Event* owned, SharedEvent shared, std::uint64_t global_seq, bool lent) {
  std::shared_lock lock(subscribers_mu_);
  if (subscribers_.empty()) return;
  // Taken before the loop, because the first match may move the event's contents away.
  const std::optional<core::Uuid> correlation = shared ? shared->correlation_id : owned->correlation_id;
  const bool published = owned != nullptr;
  for (auto& e : subscribers_) {
    if (e.published_only && !published) continue;
    if (e.filter && (!correlation || *correlation != *e.filter)) continue;
    if (e.predicate && !e.predicate(shared ? *shared : *owned)) continue;
    // Made once, at the first match, and shared by the later ones. From then on the predicates
    // read the shared instance, as *owned may have been moved from. With no match, nothing is
    // copied or moved.
    if (!shared)
      shared = lent ? std::make_shared<const Event>(*owned) : std::make_shared<const Event>(std::move(*owned));
    if (e.feed) {
      e.feed->offer(shared, global_seq);  // full: marked lagged, read back from the store
    } else {
      (void)e.queue->try_send(shared);  // full or closed: this subscriber misses it
    }
  }
}

Subscription EventBus::add_subscriber(std::size_t capacity, std::optional<core::Uuid> filter,
                                      std::function<bool(const Event&)> predicate, bool published_only) {
  auto queue = std::make_shared<Subscription::Queue>(capacity);
  {
    std::unique_lock lock(subscribers_mu_);
    // Closed entries are pruned here and in subscribe_catch_up, where the exclusive lock is held
    // anyway; offer holds just a shared lock and cannot erase them.
    std::erase_if(subscribers_, [](const Entry& e) { return e.queue ? e.queue->is_closed() : e.feed->is_closed(); });
    subscribers_.push_back(Entry{queue, nullptr, filter, std::move(predicate), published_only});
  }
  return Subscription(std::move(queue));
}

Subscription EventBus::subscribe() { return add_subscriber(kSubscriptionCapacity, std::nullopt); }

Subscription EventBus::subscribe_correlation(const core::Uuid& correlation_id) {
  return add_subscriber(kCorrelationSubscriptionCapacity, correlation_id);
}

Subscription EventBus::subscribe_correlation_matching(const core::Uuid& correlation_id,
                                                      std::function<bool(const Event&)> predicate,
                                                      std::size_t capacity) {
  return add_subscriber(capacity, correlation_id, std::move(predicate));
}

Subscription EventBus::subscribe_published(std::function<bool(const Event&)> predicate, std::size_t capacity) {
  return add_subscriber(capacity, std::nullopt, std::move(predicate), true);
}

std::shared_ptr<CatchUpFeed> EventBus::subscribe_catch_up(std::function<bool(const Event&)> predicate,
                                                          std::size_t capacity) {
  auto feed = std::make_shared<CatchUpFeed>(capacity);
  {
    std::unique_lock lock(subscribers_mu_);
    std::erase_if(subscribers_, [](const Entry& e) { return e.queue ? e.queue->is_closed() : e.feed->is_closed(); });
    subscribers_.push_back(Entry{nullptr, feed, std::nullopt, std::move(predicate), false});
  }
  return feed;
}

std::size_t EventBus::subscriber_entries() const {
  std::shared_lock lock(subscribers_mu_);
  return subscribers_.size();
}

}  // namespace velk::events
