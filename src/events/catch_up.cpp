#include "events/catch_up.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <vector>

#include "core/timer.hpp"

namespace velk::events {

// ---- CatchUpFeed ------------------------------------------------------------

void CatchUpFeed::offer(SharedEvent event, std::uint64_t global_seq) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || intake_closed_) return;
    if (global_seq != 0 && global_seq <= floor_) {
      // Appended before the subscription's start: no catch-up reads it back.
      items_.push_back(PositionedShared{std::move(event), global_seq});
    } else if (lagged_) {
      return;
    } else if (items_.size() >= capacity_) {
      lagged_ = true;  // the consumer reads this one, and what follows, back from the store
    } else {
      items_.push_back(PositionedShared{std::move(event), global_seq});
    }
  }
  cv_.notify_one();
}

void CatchUpFeed::set_floor(std::uint64_t floor) {
  std::lock_guard lock(mu_);
  floor_ = floor;
}

CatchUpFeed::Taken CatchUpFeed::take_locked() {
  if (closed_) return {Status::Closed, {}};
  if (lagged_) return {Status::Lagged, {}};
  if (!items_.empty()) {
    Taken t{Status::Value, std::move(items_.front())};
    items_.pop_front();
    return t;
  }
  return {intake_closed_ ? Status::Closed : Status::Empty, {}};
}

CatchUpFeed::Taken CatchUpFeed::take(std::optional<std::chrono::steady_clock::time_point> deadline,
                                     std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || lagged_ || intake_closed_ || !items_.empty(); };
  if (deadline) {
    if (!cv_.wait_until(lock, stop, *deadline, ready)) {
      return {stop.stop_requested() ? Status::Stopped : Status::TimedOut, {}};
    }
  } else if (!cv_.wait(lock, stop, ready)) {
    return {Status::Stopped, {}};
  }
  return take_locked();
}

CatchUpFeed::Taken CatchUpFeed::try_take() {
  std::lock_guard lock(mu_);
  return take_locked();
}

void CatchUpFeed::restart(std::vector<PositionedShared>& out) {
  std::lock_guard lock(mu_);
  lagged_ = false;
  for (auto& item : items_) out.push_back(std::move(item));
  items_.clear();
}

void CatchUpFeed::close_intake() {
  {
    std::lock_guard lock(mu_);
    intake_closed_ = true;
  }
  cv_.notify_all();
}

void CatchUpFeed::close() {
  std::deque<PositionedShared> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(items_);
  }
  cv_.notify_all();
}

bool CatchUpFeed::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

// Positions handed out live above the mark, at most; past it the subscriber
// reads the store once to move its mark up (a selective filter leaves gaps
// in the positions it sees, so the mark cannot move up by itself).
constexpr std::size_t kSeenLimit = 1024;
// Between two reads of a store that failed while catching up.
constexpr std::chrono::milliseconds kReadRetry{100};

}  // namespace

struct CatchUpSubscription::State {
  EventBusPtr bus;
  EventStorePtr store;
  std::function<bool(const Event&)> admit;
  std::shared_ptr<CatchUpFeed> feed;

  // The store's head when the subscription was made: what lies at or below
  // it is never read back.
  std::uint64_t start = 0;
  // Every event the bus offered at a position in (start, mark] that admit
  // accepts has been handed out.
  std::uint64_t mark = 0;
  // Positions above the mark handed out from the live queue.
  std::set<std::uint64_t> seen;
  // Taken off the live queue when a catch-up began, and not read back by it
  // (no known position, or older than the subscription): handed out first.
  std::deque<SharedEvent> held;

  // Catching up: the current page of rows read back, and how far into it.
  bool catching_up = false;
  bool page_read = false;
  bool read_failed = false;
  std::vector<PositionedEvent> page;
  std::size_t page_at = 0;
  // Once sealed: the last position that was offered before the seal.
  std::optional<std::uint64_t> sealed_through;

  std::atomic<bool> closed{false};

  void begin_round() {
    std::vector<PositionedShared> queued;
    feed->restart(queued);
    // Everything queued is in the store already (appended before it was
    // offered), so the round reads it back in order; only what the round
    // cannot read back is kept.
    for (auto& q : queued) {
      if (q.global_seq == 0 || q.global_seq <= start) held.push_back(std::move(q.event));
    }
    catching_up = true;
    page_read = false;
    read_failed = false;
    page.clear();
    page_at = 0;
  }

  void end_round() {
    catching_up = false;
    page_read = false;
    page.clear();
    page_at = 0;
    seen.erase(seen.begin(), seen.upper_bound(mark));
  }

  // The next admitted row past the mark; none when the round has ended or a
  // read failed (read_failed is then set, and the round goes on later).
  std::optional<SharedEvent> next_from_store() {
    read_failed = false;
    for (;;) {
      while (page_at < page.size()) {
        auto& [event, position] = page[page_at++];
        if (sealed_through && position > *sealed_through) {
          end_round();
          return std::nullopt;
        }
        if (position <= mark) continue;
        mark = position;
        if (seen.erase(position) > 0) continue;  // handed out live already
        if (!admit(event) || !bus->offers_stored(position, event.id)) continue;
        return std::make_shared<const Event>(std::move(event));
      }
      if (page_read && page.size() < kCatchUpPage) {
        end_round();
        return std::nullopt;
      }
      auto rows = store->read_all_with_global_seq(mark, kCatchUpPage);
      if (!rows) {
        read_failed = true;
        return std::nullopt;
      }
      page = std::move(*rows);
      page_at = 0;
      page_read = true;
    }
  }

  // What is at hand without touching the live queue.
  std::optional<SharedEvent> ready() {
    if (!held.empty()) {
      SharedEvent e = std::move(held.front());
      held.pop_front();
      return e;
    }
    if (!catching_up && seen.size() > kSeenLimit) begin_round();
    if (catching_up) return next_from_store();
    return std::nullopt;
  }

  // A live event, unless it was handed out already.
  std::optional<SharedEvent> accept(PositionedShared item) {
    const std::uint64_t p = item.global_seq;
    if (p == 0 || p <= start) return std::move(item.event);
    if (p <= mark || !seen.insert(p).second) return std::nullopt;
    while (!seen.empty() && *seen.begin() == mark + 1) {
      ++mark;
      seen.erase(seen.begin());
    }
    return std::move(item.event);
  }
};

CatchUpSubscription::CatchUpSubscription(EventBusPtr bus, std::function<bool(const Event&)> admit,
                                         std::size_t capacity)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.store = bus->store();
  s.admit = admit;
  // Subscribed before the head is read: whatever is appended after the head
  // is offered to the feed.
  s.feed = bus->subscribe_catch_up(std::move(admit), capacity);
  auto head = s.store->max_global_seq();
  s.start = head ? *head : bus->last_position();
  s.mark = s.start;
  s.feed->set_floor(s.start);
  s.bus = std::move(bus);
}

CatchUpSubscription::CatchUpSubscription(CatchUpSubscription&&) noexcept = default;

CatchUpSubscription& CatchUpSubscription::operator=(CatchUpSubscription&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

CatchUpSubscription::~CatchUpSubscription() { close(); }

core::RecvResult<SharedEvent> CatchUpSubscription::recv(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop) {
  using core::RecvStatus;
  if (!state_) return {RecvStatus::Closed, std::nullopt};
  auto& s = *state_;
  for (;;) {
    if (s.closed) return {RecvStatus::Closed, std::nullopt};
    if (auto e = s.ready()) return {RecvStatus::Value, std::move(*e)};
    if (s.catching_up) {  // the store could not be read: again in a moment
      auto wake = std::chrono::steady_clock::now() + kReadRetry;
      if (deadline && *deadline < wake) wake = *deadline;
      if (!core::sleep_until(wake, stop)) return {RecvStatus::Stopped, std::nullopt};
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return {RecvStatus::TimedOut, std::nullopt};
      continue;
    }
    auto taken = s.feed->take(deadline, stop);
    switch (taken.status) {
      case CatchUpFeed::Status::Value:
        if (auto e = s.accept(std::move(taken.item))) return {RecvStatus::Value, std::move(*e)};
        break;
      case CatchUpFeed::Status::Lagged:
        s.begin_round();
        break;
      case CatchUpFeed::Status::Empty:
        break;
      case CatchUpFeed::Status::Closed:
        return {RecvStatus::Closed, std::nullopt};
      case CatchUpFeed::Status::TimedOut:
        return {RecvStatus::TimedOut, std::nullopt};
      case CatchUpFeed::Status::Stopped:
        return {RecvStatus::Stopped, std::nullopt};
    }
  }
}

std::optional<SharedEvent> CatchUpSubscription::try_recv() {
  if (!state_) return std::nullopt;
  auto& s = *state_;
  for (;;) {
    if (s.closed) return std::nullopt;
    if (auto e = s.ready()) return e;
    if (s.catching_up) return std::nullopt;  // the store could not be read
    auto taken = s.feed->try_take();
    switch (taken.status) {
      case CatchUpFeed::Status::Value:
        if (auto e = s.accept(std::move(taken.item))) return e;
        break;
      case CatchUpFeed::Status::Lagged:
        s.begin_round();
        break;
      default:
        return std::nullopt;
    }
  }
}

void CatchUpSubscription::seal() {
  if (!state_) return;
  auto& s = *state_;
  // Intake first: everything offered before it was appended before the head
  // is read below.
  s.feed->close_intake();
  auto head = s.store->max_global_seq();
  s.sealed_through = std::max(head ? *head : 0, s.bus->last_position());
}

void CatchUpSubscription::close() {
  if (!state_) return;
  state_->closed = true;
  state_->feed->close();
}

std::size_t CatchUpSubscription::capacity() const { return state_ ? state_->feed->capacity() : 0; }

}  // namespace velk::events
