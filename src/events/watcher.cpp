#include "events/watcher.hpp"

#include <algorithm>

#include "core/timer.hpp"

namespace velk::events {

StoreWatcher::StoreWatcher(EventStorePtr store, EventBusPtr bus, std::chrono::milliseconds interval,
                           std::uint64_t batch_limit, std::uint64_t batches_per_tick)
    : store_(std::move(store)),
      bus_(std::move(bus)),
      interval_(interval),
      batch_limit_(std::max<std::uint64_t>(batch_limit, 1)),
      batches_per_tick_(std::max<std::uint64_t>(batches_per_tick, 1)) {}

void StoreWatcher::run(std::stop_token stop) {
  // After a failed head read every stored event is handed on, less those the
  // bus remembers as its own.
  std::uint64_t cursor = start_ ? *start_ : store_->max_global_seq().value_or(0);
  // From here on every stored event reaches the bus's subscribers, through
  // this watcher or as the bus's own: catch-up subscribers may read back
  // what they missed of it.
  bus_->feed_begins(cursor);
  std::uint64_t batches = 0;
  for (;;) {
    if (stop.stop_requested()) break;
    // The rows this process appended itself are already on its bus: they
    // are passed over unread (a long text is not read back a second time).
    auto batch = store_->read_all_skipping(cursor, batch_limit_, [this](std::uint64_t, std::string_view id) {
      auto uuid = core::Uuid::parse(id);
      return uuid && bus_->published_here(*uuid);
    });
    if (batch) {
      for (auto& [event, position] : batch->events)
        bus_->deliver(std::make_shared<const Event>(std::move(event)), position);
      cursor = std::max(cursor, batch->last);
      if (batch->rows == batch_limit_ && ++batches < batches_per_tick_) continue;
    }
    if (!core::sleep_for(interval_, stop)) break;
    batches = 0;
  }
  bus_->feed_ends(cursor);
  store_.reset();
  bus_.reset();
}

core::Task StoreWatcher::spawn(StoreWatcher watcher) {
  // The head is read before the task exists: what is appended once spawn
  // has returned is handed on, however late the thread gets going.
  watcher.start_ = watcher.store_->max_global_seq().value_or(0);
  watcher.bus_->feed_begins(*watcher.start_);
  return core::Task::spawn(
      [w = std::move(watcher)](std::stop_token stop) mutable { w.run(std::move(stop)); });
}

}  // namespace velk::events
