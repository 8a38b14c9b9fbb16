#include "events/bus.hpp"

#include <algorithm>
#include <cstring>

namespace velk::events {

// ---- Subscription -----------------------------------------------------------

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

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
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

EventBus::EventBus(EventStorePtr store) : store_(std::move(store)) {}

EventBus::~EventBus() {
  // Subscribers get what is still queued, then none.
  for (auto& e : subscribers_) e.queue->close();
}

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

StoreResult<void> EventBus::publish(Event event) {
  // The id is remembered before the append: a store watcher of this bus that
  // reads the new row at once must already find it, or it would hand the
  // event on a second time.
  const core::Uuid id = event.id;
  Remembered how = remember(id);
  auto appended = store_->append(event);
  if (!appended) {
    forget(id, how);
    return std::unexpected(appended.error());
  }
  offer(&event, nullptr);
  return {};
}

void EventBus::deliver(SharedEvent event) {
  if (!event || is_remembered(event->id)) return;
  offer(nullptr, std::move(event));
}

void EventBus::offer(Event* owned, SharedEvent shared) {
  std::shared_lock lock(subscribers_mu_);
  if (subscribers_.empty()) return;
  const std::optional<core::Uuid> correlation = shared ? shared->correlation_id : owned->correlation_id;
  const bool published = owned != nullptr;
  for (auto& e : subscribers_) {
    if (e.published_only && !published) continue;
    if (e.filter && (!correlation || *correlation != *e.filter)) continue;
    if (e.predicate && !e.predicate(shared ? *shared : *owned)) continue;
    if (!shared) shared = std::make_shared<const Event>(std::move(*owned));
    (void)e.queue->try_send(shared);  // full or closed: this subscriber misses it
  }
}

Subscription EventBus::add_subscriber(std::size_t capacity, std::optional<core::Uuid> filter,
                                      std::function<bool(const Event&)> predicate, bool published_only) {
  auto queue = std::make_shared<Subscription::Queue>(capacity);
  {
    std::unique_lock lock(subscribers_mu_);
    std::erase_if(subscribers_, [](const Entry& e) { return e.queue->is_closed(); });
    subscribers_.push_back(Entry{queue, filter, std::move(predicate), published_only});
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

std::size_t EventBus::subscriber_entries() const {
  std::shared_lock lock(subscribers_mu_);
  return subscribers_.size();
}

}  // namespace velk::events
