// The ledger of a run's tool calls over a real SQLite store: each call gets
// one completion, the run's end completes what is still open, and nothing of
// a call comes after the end.
#include "handlers/tool_calls.hpp"

#include <gtest/gtest.h>

#include "../store/store_test_util.hpp"
#include "events/store/factory.hpp"

namespace velk::handlers {
namespace {

std::vector<events::Event> read(events::EventStore& store, const std::string& stream) {
  auto evs = store.read_stream(stream, 0);
  EXPECT_TRUE(evs);
  return evs ? *evs : std::vector<events::Event>{};
}

TEST(RunLedger, EachCallCompletesOnceAndNothingFollowsTheEnd) {
  testing::TempDir dir;
  auto store = *events::open_store(events::StoreBackend::sqlite(dir.path() / "events.db"));
  auto bus = events::EventBus::create(store);
  const auto corr = core::Uuid::new_v4();
  RunLedger ledger(bus, corr);

  // Two steps whose model gave both calls the same id.
  auto done = ledger.open("run:step:a", "c1", "slow", "{}");
  auto left = ledger.open("run:step:b", "c1", "slow", "{}");
  ASSERT_TRUE(done && left);
  EXPECT_TRUE(ledger.complete(*done, std::string(300, 'x'), 7));
  EXPECT_FALSE(ledger.complete(*done, "again", 8));  // completed already
  ledger.close();
  EXPECT_FALSE(ledger.complete(*left, "too late", 9));
  EXPECT_FALSE(ledger.open("run:step:a", "c2", "slow", "{}"));
  ledger.close();

  auto a = read(*store, "run:step:a");
  auto b = read(*store, "run:step:b");
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[0].kind, events::EventKind(events::ToolCallRequested{.tool_name = "slow", .arguments = "{}",
                                                                     .call_id = "c1"}));
  const auto* own = a[1].kind.get_if<events::ToolCallCompleted>();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->result, std::string(300, 'x'));
  EXPECT_EQ(own->result_preview, std::string(200, 'x'));
  EXPECT_FALSE(own->is_error);
  EXPECT_EQ(own->duration_ms, 7u);
  const auto* stopped = b[1].kind.get_if<events::ToolCallCompleted>();
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->call_id, "c1");
  EXPECT_EQ(stopped->result, "[tool error] interrupted: the run was stopped");
  EXPECT_EQ(stopped->result_preview, stopped->result);
  EXPECT_TRUE(stopped->is_error);
  for (const auto& e : a) {
    EXPECT_EQ(e.source, "engine");
    EXPECT_EQ(e.correlation_id, corr);
  }
}

}  // namespace
}  // namespace velk::handlers
