// Helpers of the connector tests: a bus over an in-memory store that can be
// told to refuse appends, and waiting for events.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../rezu/test_bus.hpp"
#include "connectors/connector.hpp"

namespace velk::testing {

// Delegates to a MemoryStore; `refuse` (when set) decides which appends fail.
class GateStore final : public events::EventStore {
 public:
  std::function<bool(const events::Event&)> refuse;
  // Called by each max_global_seq before it reads: a test holds it there as
  // an append waiting out a write lock held elsewhere holds the SQLite
  // store's one connection. Set it while nothing reads the store.
  std::function<void()> on_head;

  events::StoreResult<std::uint64_t> append(events::Event& e) override {
    if (refuse && refuse(e)) return std::unexpected(events::StoreError::connection("refused"));
    return mem_.append(e);
  }
  events::StoreResult<std::vector<events::Event>> read_stream(std::string_view s, std::uint64_t f) override {
    return mem_.read_stream(s, f);
  }
  events::StoreResult<std::vector<events::Event>> read_all(std::uint64_t f, std::uint64_t l) override {
    return mem_.read_all(f, l);
  }
  events::StoreResult<std::vector<events::PositionedEvent>> read_all_with_global_seq(std::uint64_t f,
                                                                                     std::uint64_t l) override {
    return mem_.read_all_with_global_seq(f, l);
  }
  events::StoreResult<std::uint64_t> max_global_seq() override {
    if (on_head) on_head();
    return mem_.max_global_seq();
  }
  events::StoreResult<std::uint64_t> last_sequence(std::string_view s) override { return mem_.last_sequence(s); }
  events::StoreResult<std::uint64_t> count(std::string_view s, std::optional<std::string_view> k) override {
    return mem_.count(s, k);
  }
  events::StoreResult<std::uint64_t> verify_chain(std::string_view s) override { return mem_.verify_chain(s); }
  events::StoreResult<std::vector<events::StreamCount>> list_streams() override { return mem_.list_streams(); }
  events::StoreResult<std::vector<events::Event>> read_unmatched(std::string_view a, std::string_view b) override {
    return mem_.read_unmatched(a, b);
  }

 private:
  MemoryStore mem_;
};

struct ConnectorFixture {
  std::shared_ptr<GateStore> store = std::make_shared<GateStore>();
  events::EventBusPtr bus = events::EventBus::create(store);
  std::filesystem::path root;

  connectors::ConnectorContext ctx() const { return {root, bus, nullptr}; }
  std::vector<events::Event> all() const { return *store->read_all(0, 1'000'000); }
  std::vector<events::Event> stream(const std::string& id) const { return *store->read_stream(id, 1); }
};

// Polls until `pred` holds (true) or the generous limit passes (false).
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The text of a UserMessageReceived event's user message.
inline std::string user_text(const events::Event& e) {
  const auto* k = e.kind.get_if<events::UserMessageReceived>();
  if (!k) return "<not a message>";
  const auto* u = std::get_if<events::Message::User>(&k->content.value);
  return u ? u->text : "<not a user message>";
}

}  // namespace velk::testing
