// An in-memory store and a bus over it, for the orchestrator and approval
// tests, and a store that refuses every operation.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "events/bus.hpp"
#include "events/store/store.hpp"

namespace velk::testing {

// An event store in memory: per-stream sequences and global positions, as
// the real store assigns them.
class MemoryStore final : public events::EventStore {
 public:
  // Writes the assigned sequence into the caller's own event as well as returning it. Appending to
  // streams a, b, a gives sequences 1, 1, 2 at global positions 1, 2, 3.
  events::StoreResult<std::uint64_t> append(events::Event& event) override {
    std::uint64_t seq = 1;
    {
      std::lock_guard lock(mu_);
      // No break is needed: events are kept in append order, so the last match holds the stream's
      // highest sequence. A new stream matches nothing and starts at 1.
      for (const auto& [e, pos] : all_) {
        if (e.stream_id == event.stream_id) seq = e.sequence + 1;
      }
      event.sequence = seq;
      // The size is read before the insertion, so positions start at 1 and have no gaps.
      all_.emplace_back(event, all_.size() + 1);
    }
    // Called once the lock is released, since `mu_` is not recursive and a hook that reads this
    // store would otherwise deadlock. Other threads may append before the hook runs.
    if (after_append) after_append(event);
    return seq;
  }
  // `from_seq` is inclusive, unlike `from` in the global reads. An unknown stream gives an empty
  // vector, not an error.
  events::StoreResult<std::vector<events::Event>> read_stream(std::string_view stream_id,
                                                              std::uint64_t from_seq) override {
    std::lock_guard lock(mu_);
    std::vector<events::Event> out;
    for (const auto& [e, pos] : all_) {
      if (e.stream_id == stream_id && e.sequence >= from_seq) out.push_back(e);
    }
    return out;
  }
  events::StoreResult<std::vector<events::Event>> read_all(std::uint64_t from, std::uint64_t limit) override {
    std::vector<events::Event> out;
    // Takes no lock here because the call below locks `mu_` itself. It also means this read counts
    // in `global_reads`.
    auto positioned = read_all_with_global_seq(from, limit);
    for (auto& [e, pos] : *positioned) out.push_back(std::move(e));
    return out;
  }
  events::StoreResult<std::vector<events::PositionedEvent>> read_all_with_global_seq(std::uint64_t from,
                                                                                     std::uint64_t limit) override {
    std::lock_guard lock(mu_);
    ++global_reads;
    std::vector<events::PositionedEvent> out;
    for (const auto& pe : all_) {
      // `from` is exclusive: with five events stored, from 2 and limit 2 give positions 3 and 4,
      // and from 0 starts at the first event.
      if (pe.second > from && out.size() < limit) out.push_back(pe);
    }
    return out;
  }
  events::StoreResult<std::uint64_t> max_global_seq() override {
    std::lock_guard lock(mu_);
    // The size is the highest position only because positions are gapless and nothing is ever
    // removed; an empty store gives 0.
    return all_.size();
  }
  events::StoreResult<std::uint64_t> last_sequence(std::string_view stream_id) override {
    auto s = read_stream(stream_id, 1);
    // Sequences start at 1, so 0 can only mean an empty stream.
    return s->empty() ? 0 : s->back().sequence;
  }
  events::StoreResult<std::uint64_t> count(std::string_view stream_id, std::optional<std::string_view>) override {
    return read_stream(stream_id, 1)->size();
  }
  events::StoreResult<std::uint64_t> verify_chain(std::string_view stream_id) override {
    return count(stream_id, std::nullopt);
  }
  events::StoreResult<std::vector<events::StreamCount>> list_streams() override { return {}; }
  events::StoreResult<std::vector<events::Event>> read_unmatched(std::string_view, std::string_view) override {
    return {};
  }

  events::StoreResult<void> scan_kind(std::string_view kind_tag,
                                      const std::function<bool(const events::StoredRow&)>& visit) override {
    {
      // Held only for the record: the base class call below may come back to methods that lock
      // `mu_`.
      std::lock_guard lock(mu_);
      scanned_kinds.emplace_back(kind_tag);
    }
    return EventStore::scan_kind(kind_tag, visit);
  }

  std::atomic<int> global_reads = 0;
  std::vector<std::string> scanned_kinds;  // kind tags of scan_kind calls, in order
  // Runs after each append, before the bus offers the event to anyone.
  std::function<void(const events::Event&)> after_append;

 private:
  std::mutex mu_;
  // Append only: the element at index i has position i + 1.
  std::vector<events::PositionedEvent> all_;
};

class TestBus {
 public:
  TestBus() : store_(std::make_shared<MemoryStore>()), bus_(events::EventBus::create(store_)) {}

  const events::EventBusPtr& bus() const { return bus_; }
  MemoryStore& store() const { return *store_; }

  std::vector<events::Event> stream(const std::string& id) const { return *store_->read_stream(id, 1); }

 private:
  // Must stay declared before `bus_`, which is built from it.
  std::shared_ptr<MemoryStore> store_;
  events::EventBusPtr bus_;
};

// Waits on `sub` for the first event satisfying `pred`, at most `limit`.
inline std::optional<events::Event> wait_for(events::Subscription& sub,
                                             const std::function<bool(const events::Event&)>& pred,
                                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // Fixed once, so events that don't match never extend the wait: one arriving after 3 of 5
  // seconds leaves 2.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto got = sub.recv(deadline);
    if (got.status != core::RecvStatus::Value) return std::nullopt;
    // An event that fails `pred` is consumed, so a later wait on the same subscription won't see
    // it.
    if (pred(**got.value)) return **got.value;
  }
}

// Every operation fails with a connection error.
class FailingStore final : public events::EventStore {
 public:
  // T appears only in the return type, so each caller has to name it.
  template <class T>
  static events::StoreResult<T> fail() {
    return std::unexpected(events::StoreError::connection("refused"));
  }
  // The event is left untouched, with no sequence assigned.
  events::StoreResult<std::uint64_t> append(events::Event&) override { return fail<std::uint64_t>(); }
  events::StoreResult<std::vector<events::Event>> read_stream(std::string_view, std::uint64_t) override {
    return fail<std::vector<events::Event>>();
  }
  events::StoreResult<std::vector<events::Event>> read_all(std::uint64_t, std::uint64_t) override {
    return fail<std::vector<events::Event>>();
  }
  events::StoreResult<std::vector<events::PositionedEvent>> read_all_with_global_seq(std::uint64_t,
                                                                                     std::uint64_t) override {
    return fail<std::vector<events::PositionedEvent>>();
  }
  events::StoreResult<std::uint64_t> max_global_seq() override { return fail<std::uint64_t>(); }
  events::StoreResult<std::uint64_t> last_sequence(std::string_view) override { return fail<std::uint64_t>(); }
  events::StoreResult<std::uint64_t> count(std::string_view, std::optional<std::string_view>) override {
    return fail<std::uint64_t>();
  }
  events::StoreResult<std::uint64_t> verify_chain(std::string_view) override { return fail<std::uint64_t>(); }
  // An error, where `MemoryStore` succeeds with an empty list.
  events::StoreResult<std::vector<events::StreamCount>> list_streams() override {
    return fail<std::vector<events::StreamCount>>();
  }
  events::StoreResult<std::vector<events::Event>> read_unmatched(std::string_view, std::string_view) override {
    return fail<std::vector<events::Event>>();
  }
};

}  // namespace velk::testing
