// Carries events appended by other processes into a bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "core/task.hpp"
#include "events/bus.hpp"
#include "events/store/store.hpp"

namespace velk::events {

// The serve command's settings.
inline constexpr std::chrono::milliseconds kDefaultPollInterval{100};
inline constexpr std::uint64_t kServeBatchLimit = 256;
inline constexpr std::uint64_t kServeBatchesPerTick = 16;

// Polls the store for events past the last global position seen and hands
// each to EventBus::deliver, less the bus's own events (EventBus::
// published_here), whose rows it does not even read. It starts at
// the store's head: events stored before it started are not handed on.
//
// The stop signal is a stop token: the owner requests the stop once, and a
// Task that goes away requests it too. A waiting watcher ends at once; one
// that is handing on a batch finishes it and ends before its next read.
class StoreWatcher {
 public:
  // A batch limit or a batch count below 1 is raised to 1.
  StoreWatcher(EventStorePtr store, EventBusPtr bus, std::chrono::milliseconds interval,
               std::uint64_t batch_limit = kServeBatchLimit,
               std::uint64_t batches_per_tick = kServeBatchesPerTick);

  // Runs until `stop` is requested. Never fails: a failed read is retried from
  // the same position after one interval. Reads at most batch limit × batches
  // per tick events between two waits.
  void run(std::stop_token stop);

  // Runs the watcher as a task of its own; request_stop() on it stops it.
  // The store's head is read before it returns, so every event appended
  // after the call is handed on.
  static core::Task spawn(StoreWatcher watcher);

 private:
  EventStorePtr store_;
  EventBusPtr bus_;
  std::chrono::milliseconds interval_;
  std::uint64_t batch_limit_;
  std::uint64_t batches_per_tick_;
  std::optional<std::uint64_t> start_;  // set by spawn
};

}  // namespace velk::events
