// An in-memory event store for bus and watcher tests: the same contract as
// the SQLite store for the operations they use, with failures on request.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "events/store/store.hpp"

namespace velk::testing {

class FakeStore : public events::EventStore {
 public:
  std::atomic<bool> fail_appends{false};
  std::atomic<bool> fail_reads{false};

  events::StoreResult<std::uint64_t> append(events::Event& event) override {
    std::lock_guard lock(mu_);
    if (fail_appends) return std::unexpected(events::StoreError::connection("append refused"));
    if (!ids_.insert(event.id).second) {
      return std::unexpected(events::StoreError::connection("UNIQUE constraint failed: events.event_id"));
    }
    std::uint64_t seq = ++last_[event.stream_id];
    events::Event stored = event;
    stored.sequence = seq;
    rows_.push_back(std::move(stored));
    event.sequence = seq;
    return seq;
  }

  events::StoreResult<std::vector<events::PositionedEvent>> read_all_with_global_seq(
      std::uint64_t from, std::uint64_t limit) override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (fail_reads) return std::unexpected(events::StoreError::connection("read refused"));
    std::vector<events::PositionedEvent> out;
    for (std::uint64_t pos = from + 1; pos <= rows_.size() && out.size() < limit; ++pos) {
      out.emplace_back(rows_[pos - 1], pos);
    }
    read_sizes_.push_back(out.size());
    read_times_.push_back(std::chrono::steady_clock::now());
    return out;
  }

  events::StoreResult<std::uint64_t> max_global_seq() override {
    std::lock_guard lock(mu_);
    ++head_reads_;
    if (fail_reads) return std::unexpected(events::StoreError::connection("read refused"));
    return rows_.size();
  }

  events::StoreResult<std::vector<events::Event>> read_all(std::uint64_t from, std::uint64_t limit) override {
    auto r = read_all_with_global_seq(from, limit);
    if (!r) return std::unexpected(r.error());
    std::vector<events::Event> out;
    for (auto& p : *r) out.push_back(std::move(p.first));
    return out;
  }

  // Not used by the bus or the watcher.
  events::StoreResult<std::vector<events::Event>> read_stream(std::string_view, std::uint64_t) override {
    return unsupported<std::vector<events::Event>>();
  }
  events::StoreResult<std::uint64_t> last_sequence(std::string_view) override { return unsupported<std::uint64_t>(); }
  events::StoreResult<std::uint64_t> count(std::string_view, std::optional<std::string_view>) override {
    return unsupported<std::uint64_t>();
  }
  events::StoreResult<std::uint64_t> verify_chain(std::string_view) override { return unsupported<std::uint64_t>(); }
  events::StoreResult<std::vector<events::StreamCount>> list_streams() override {
    return unsupported<std::vector<events::StreamCount>>();
  }
  events::StoreResult<std::vector<events::Event>> read_unmatched(std::string_view, std::string_view) override {
    return unsupported<std::vector<events::Event>>();
  }

  // Appends many events at once, as one visible change.
  void append_all(std::vector<events::Event> events) {
    std::lock_guard lock(mu_);
    for (auto& e : events) {
      ids_.insert(e.id);
      e.sequence = ++last_[e.stream_id];
      rows_.push_back(std::move(e));
    }
  }

  std::vector<std::size_t> read_sizes() {
    std::lock_guard lock(mu_);
    return read_sizes_;
  }
  std::vector<std::chrono::steady_clock::time_point> read_times() {
    std::lock_guard lock(mu_);
    return read_times_;
  }
  std::size_t reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  std::size_t head_reads() {
    std::lock_guard lock(mu_);
    return head_reads_;
  }

 private:
  template <typename T>
  static events::StoreResult<T> unsupported() {
    return std::unexpected(events::StoreError::connection("not supported by the fake store"));
  }

  std::mutex mu_;
  std::set<core::Uuid> ids_;
  std::map<std::string, std::uint64_t> last_;
  std::vector<events::Event> rows_;
  std::size_t reads_ = 0;
  std::size_t head_reads_ = 0;
  std::vector<std::size_t> read_sizes_;
  std::vector<std::chrono::steady_clock::time_point> read_times_;
};

// The fake store with global positions (its row numbers), as the SQLite
// store gives them, so that the bus keeps its order and knows what it offered.
class PositionedFakeStore : public FakeStore {
 public:
  events::StoreResult<events::AppendedAt> append_positioned(events::Event& event) override {
    std::lock_guard lock(append_mu_);
    auto seq = append(event);
    if (!seq) return std::unexpected(seq.error());
    const bool reads_failing = fail_reads.exchange(false);
    auto head = max_global_seq();
    fail_reads = reads_failing;
    return events::AppendedAt{*seq, head.value()};
  }

 private:
  std::mutex append_mu_;
};

}  // namespace velk::testing
