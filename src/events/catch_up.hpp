// A bus subscriber that never misses an event its filter admits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/queue.hpp"
#include "events/bus.hpp"

namespace velk::events {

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
