// A bus subscriber that never misses an event its filter admits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/queue.hpp"
#include "events/bus.hpp"

namespace velk::events {

// The bus side of a subscriber that never silently misses an event
// (CatchUpSubscription): a bounded queue that, instead of dropping an event
// when it is full, marks itself lagged; while lagged it takes nothing more,
// and its consumer reads what it missed back from the store. Every operation
// may be called from any thread.
class CatchUpFeed {
 public:
  explicit CatchUpFeed(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::size_t capacity() const { return capacity_; }

  // Bus side: queues the event, or marks the feed lagged when the queue is
  // full; nothing once lagged or closed for intake. An event at a position at
  // or below the floor (set_floor; every position until it is set) is queued
  // even when the queue is full or the feed lagged: it is never read back, and
  // only appends under way when the subscription began can offer one. Never
  // blocks.
  void offer(SharedEvent event, std::uint64_t global_seq);
  // The store's head when the subscription began: what lies at or below it is
  // never read back from the store.
  void set_floor(std::uint64_t floor);

  enum class Status { Value, Lagged, Empty, Closed, TimedOut, Stopped };
  struct Taken {
    Status status;
    PositionedShared item;
  };
  // Consumer side: waits until the deadline (none: no limit) or the stop
  // token for the next queued event, or reports Lagged (before any queued
  // event) while the feed is lagged. Closed once closed and drained, or when
  // closed for intake, drained and not lagged.
  Taken take(std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop);
  // The same without waiting (Empty when nothing is queued).
  Taken try_take();
  // Clears the lagged mark and moves everything queued into `out`, so that
  // what is offered from now on is queued again.
  void restart(std::vector<PositionedShared>& out);

  // Takes no further event; what is queued stays for the consumer.
  void close_intake();
  // Takes no further event and discards what is queued.
  void close();
  bool is_closed() const;

 private:
  Taken take_locked();

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards items_, lagged_, intake_closed_, closed_
  std::condition_variable_any cv_;
  std::deque<PositionedShared> items_;
  std::uint64_t floor_ = UINT64_MAX;
  bool lagged_ = false;
  bool intake_closed_ = false;
  bool closed_ = false;
};

// Events read back from the store at once while catching up.
inline constexpr std::uint64_t kCatchUpPage = 256;

// Receives every event the bus offers from the moment it is made (what the
// bus publishes, and what a store watcher delivers into it) that `admit`
// accepts, each exactly once, with bounded memory.
//
// Its live queue (of `capacity`) carries only admitted events. When the queue
// overflows, the bus marks it lagged instead of dropping silently; the
// subscriber then reads what it missed back from the store, in global order
// and through the same filter, a page at a time, and goes back to the live
// queue, skipping what it has already handed out. Since the bus appends
// every event before it offers it, the store's order is the truth.
//
// What is read back is limited to what the live path would have handed out:
// rows this bus published or delivered, and rows past the start of a store
// watcher that feeds this bus. Rows of other processes that nothing carries
// into this bus (`velk run`, which runs no watcher) are left out. Events that
// were delivered without a known position, or that were stored before the
// subscription was made, come through the live queue only.
//
// `admit` runs on the publishing threads (under the bus's lock) and on the
// consumer's: it must be quick, must not call the bus, and must give the same
// answer for the same event. recv, try_recv and seal belong to one consumer
// thread; close may be called from any thread.
class CatchUpSubscription {
 public:
  CatchUpSubscription(EventBusPtr bus, std::function<bool(const Event&)> admit,
                      std::size_t capacity = kSubscriptionCapacity);
  CatchUpSubscription(CatchUpSubscription&&) noexcept;
  CatchUpSubscription& operator=(CatchUpSubscription&&) noexcept;
  CatchUpSubscription(const CatchUpSubscription&) = delete;
  CatchUpSubscription& operator=(const CatchUpSubscription&) = delete;
  ~CatchUpSubscription();

  // The next admitted event, waiting until the deadline (none: no limit) or
  // the stop token; Closed after close, or once sealed and everything before
  // the seal has been handed out. A store that cannot be read while catching
  // up is tried again every 100 ms within the wait.
  core::RecvResult<SharedEvent> recv(std::optional<std::chrono::steady_clock::time_point> deadline,
                                     std::stop_token stop = {});
  // The next admitted event already at hand (queued, or in the store while
  // catching up), or none; never waits for a new one.
  std::optional<SharedEvent> try_recv();

  // Takes nothing offered from now on; what was offered before (queued, or
  // missed and still to be read back) is still handed out.
  void seal();
  // Takes nothing more and discards what is queued.
  void close();

  std::size_t capacity() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velk::events
