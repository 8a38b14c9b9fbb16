// The ledger of a run's tool calls over a real SQLite store: each call gets
// one completion, the run's end completes what is still open, and nothing of
// a call comes after the end.
#include "handlers/run_ledger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "../store/fake_store.hpp"
#include "../store/store_test_util.hpp"
#include "approval/channel.hpp"
#include "events/store/factory.hpp"
#include "events/store/sqlite.hpp"
#include "rezu/orchestrator.hpp"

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

// Once the run is ending nothing new starts, but what started may finish;
// once closed nothing of a step is published.
TEST(RunLedger, AnEndingRunStartsNothingAndAClosedOneTakesNothing) {
  testing::TempDir dir;
  auto store = *events::open_store(events::StoreBackend::sqlite(dir.path() / "events.db"));
  RunLedger ledger(events::EventBus::create(store), core::Uuid::new_v4());
  const events::EventKind started = events::LlmCallStarted{.iteration = 1, .message_count = 1, .approx_context_chars = 1};
  const events::EventKind finished = events::WorkflowNodeCompleted{.node_id = "s", .success = true};

  auto call = ledger.open("run:step:s", "c1", "t", "{}");
  ASSERT_TRUE(call);
  ledger.stop_starting();
  EXPECT_FALSE(ledger.begin("run:step:s", started));
  EXPECT_FALSE(ledger.open("run:step:s", "c2", "t", "{}"));
  EXPECT_TRUE(ledger.complete(*call, "its own result", 1));
  EXPECT_TRUE(ledger.record("run", finished));
  ledger.close();
  EXPECT_FALSE(ledger.record("run", finished));
  EXPECT_FALSE(ledger.begin("run:step:s", started));

  std::vector<std::string> kinds;
  for (const auto& e : read(*store, "run:step:s")) kinds.emplace_back(e.kind.name());
  EXPECT_EQ(kinds, (std::vector<std::string>{"ToolCallRequested", "ToolCallCompleted"}));
  EXPECT_EQ(read(*store, "run").size(), 1u);
}

// A store whose appends to one stream wait at a gate until it opens.
class GatedStore final : public testing::FakeStore {
 public:
  explicit GatedStore(std::string gated) : gated_(std::move(gated)) {}
  events::StoreResult<std::uint64_t> append(events::Event& event) override {
    if (event.stream_id == gated_) {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    }
    return FakeStore::append(event);
  }
  void wait_for_one() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return waiting_ > 0; });
  }
  void open_gate() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::string gated_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t waiting_ = 0;
  bool open_ = false;
};

// One step's publication that waits in the store holds up neither another
// step's publication nor anything but the run's end, which comes after it:
// a call requested before the end is completed, after its request.
TEST(RunLedger, PublicationsRunSideBySideAndTheEndWaitsForThem) {
  auto store = std::make_shared<GatedStore>("run:step:a");
  RunLedger ledger(events::EventBus::create(store), core::Uuid::new_v4());
  auto held = std::async(std::launch::async, [&] { return ledger.open("run:step:a", "ca", "t", "{}"); });
  store->wait_for_one();

  auto other = std::async(std::launch::async, [&] {
    auto ticket = ledger.open("run:step:b", "cb", "t", "{}");
    return ticket && ledger.complete(*ticket, "done", 1);
  });
  const bool side_by_side = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(side_by_side) << "the second step waited behind the first one's publication";

  std::atomic<bool> closing{false};
  auto closed = std::async(std::launch::async, [&] {
    closing = true;
    ledger.close();
    return store->read_all(0, 100).value();  // what the store holds when the end may follow
  });
  while (!closing) std::this_thread::yield();
  store->open_gate();
  ASSERT_TRUE(held.get());
  if (side_by_side) {
    EXPECT_TRUE(other.get());
  }
  std::vector<std::pair<std::string, std::string>> at_end;
  for (const auto& e : closed.get()) at_end.emplace_back(e.stream_id, e.kind.name());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(at_end, (std::vector<P>{P{"run:step:b", "ToolCallRequested"}, P{"run:step:b", "ToolCallCompleted"},
                                    P{"run:step:a", "ToolCallRequested"}, P{"run:step:a", "ToolCallCompleted"}}));
}


namespace approvals {

rezu::OrchestratorHandle handle(const events::EventBusPtr& bus) {
  // Without a policy every shell command needs a person.
  return {std::make_shared<const rezu::Orchestrator>(rezu::FileWriteSettings{}, "/proj", nullptr), bus};
}

rezu::EvaluateRequest request(const RunLedgerPtr& ledger, const core::Uuid& corr) {
  rezu::EvaluateRequest r{"run", corr, std::string("terminal"), std::chrono::minutes(5)};
  r.gate = ledger;
  return r;
}

std::vector<std::string> kinds(events::EventStore& store) {
  std::vector<std::string> out;
  for (const auto& e : read(store, "run")) out.emplace_back(e.kind.name());
  return out;
}

}  // namespace approvals

// A person's decision awaited through the run's gate: a run that ends while
// the request waits closes it with the orchestrator's "interrupted" denial
// before its end, exactly once, also when the stop reaches the waiting step
// only afterwards; an ended run records nothing of the call and asks nobody.
TEST(RunLedger, AnApprovalRequestIsClosedBeforeTheEndAndNotAskedOnceTheRunEnds) {
  const rezu::Intention wipe = rezu::ExecuteShellCommand{"rm -rf build", std::nullopt};
  const rezu::ApprovalOutcome interrupted{rezu::ApprovalOutcome::Kind::Rejected, {}, false, true};
  {
    testing::TempDir dir;
    auto store = *events::open_store(events::StoreBackend::sqlite(dir.path() / "events.db"));
    auto bus = events::EventBus::create(store);
    const auto corr = core::Uuid::new_v4();
    auto ledger = std::make_shared<RunLedger>(bus, corr);
    auto asked = bus->subscribe();
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] {
      return rezu::evaluate(approvals::handle(bus), wipe, approvals::request(ledger, corr), stop.get_token());
    });
    for (;;) {
      auto got = asked.recv(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      ASSERT_EQ(got.status, core::RecvStatus::Value);
      if ((*got.value)->kind.get_if<events::ApprovalRequested>()) break;
    }
    ledger->close();  // the step outlasted the run's wait for it
    stop.request_stop();
    EXPECT_EQ(waiting.get(), interrupted);
    EXPECT_EQ(approvals::kinds(*store), (std::vector<std::string>{"IntentionEmitted", "IntentionEvaluated",
                                                                  "ApprovalRequested", "ApprovalDenied"}));
    const auto evs = read(*store, "run");
    const auto* denied = evs.back().kind.get_if<events::ApprovalDenied>();
    ASSERT_NE(denied, nullptr);
    EXPECT_EQ(denied->approval_id, evs[2].kind.get_if<events::ApprovalRequested>()->approval_id);
    EXPECT_EQ(denied->decided_by, "orchestrator");
    EXPECT_EQ(denied->reason, std::optional<std::string>("interrupted"));
    EXPECT_EQ(evs.back().source, "orchestrator");
    EXPECT_EQ(evs.back().correlation_id, corr);
  }
  {
    testing::TempDir dir;
    auto store = *events::open_store(events::StoreBackend::sqlite(dir.path() / "events.db"));
    auto bus = events::EventBus::create(store);
    const auto corr = core::Uuid::new_v4();
    auto ledger = std::make_shared<RunLedger>(bus, corr);
    ledger->close();
    EXPECT_EQ(rezu::evaluate(approvals::handle(bus), wipe, approvals::request(ledger, corr)), interrupted);
    EXPECT_EQ(approvals::kinds(*store), std::vector<std::string>{});
  }
}

// A person's decision handed over by a channel of this process is settled
// through the run's gate: taken while the run waits for it, refused once the
// run has ended (also when the channel held the answer across the end, past
// its own look at the store), so no decision is stored after the run's end.
// A request nobody here waits for is decided by publishing.
TEST(RunLedger, ADecisionHandedOverPassesThroughTheRunAndNeverFollowsItsEnd) {
  const rezu::Intention wipe = rezu::ExecuteShellCommand{"rm -rf build", std::nullopt};
  const rezu::ApprovalOutcome approved{rezu::ApprovalOutcome::Kind::Approved, {}, true};
  const rezu::ApprovalOutcome interrupted{rezu::ApprovalOutcome::Kind::Rejected, {}, false, true};
  for (const bool run_ends_first : {false, true}) {
    SCOPED_TRACE(run_ends_first ? "the run ends before the answer" : "the answer comes while the run waits");
    testing::TempDir dir;
    auto store = *events::open_store(events::StoreBackend::sqlite(dir.path() / "events.db"));
    auto bus = events::EventBus::create(store);
    const auto corr = core::Uuid::new_v4();
    auto ledger = std::make_shared<RunLedger>(bus, corr);
    auto asked = bus->subscribe();
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] {
      return rezu::evaluate(approvals::handle(bus), wipe, approvals::request(ledger, corr), stop.get_token());
    });
    std::string id;
    while (id.empty()) {
      auto got = asked.recv(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      ASSERT_EQ(got.status, core::RecvStatus::Value);
      if (const auto* r = (*got.value)->kind.get_if<events::ApprovalRequested>()) id = r->approval_id;
    }
    auto answer = [&] {
      return approval::hand_decision(bus, id, approval::decision_event(true, id, "run", "terminal:terminal", corr));
    };
    if (run_ends_first) {
      ledger->close();
      EXPECT_EQ(answer(), approval::HandedDecision::Refused);
      stop.request_stop();
      EXPECT_EQ(waiting.get(), interrupted);
    } else {
      EXPECT_EQ(answer(), approval::HandedDecision::Recorded);
      EXPECT_EQ(waiting.get(), approved);
      ledger->close();
    }
    // Once the wait is over a late answer is refused as well.
    EXPECT_EQ(answer(), approval::HandedDecision::Refused);
    EXPECT_EQ(approvals::kinds(*store),
              (std::vector<std::string>{"IntentionEmitted", "IntentionEvaluated", "ApprovalRequested",
                                        run_ends_first ? "ApprovalDenied" : "ApprovalGranted"}));
  }
  testing::TempDir dir;
  auto store = *events::open_store(events::StoreBackend::sqlite(dir.path() / "events.db"));
  auto bus = events::EventBus::create(store);
  EXPECT_EQ(approval::hand_decision(bus, "elsewhere",
                                    approval::decision_event(false, "elsewhere", "run", "telegram", std::nullopt)),
            approval::HandedDecision::Recorded);
  EXPECT_EQ(approvals::kinds(*store), std::vector<std::string>{"ApprovalDenied"});
}

// A person's decision that the store refuses ends the wait at once, far
// before the approval wait: the call is not run (Rejected, unrecorded), the
// run's gate holds the store's refusal, and the request stays open until the
// run's end closes it.
TEST(RunLedger, ADecisionTheStoreRefusesEndsTheWaitAtOnce) {
  const rezu::Intention wipe = rezu::ExecuteShellCommand{"rm -rf build", std::nullopt};
  rezu::ApprovalOutcome unrecorded{rezu::ApprovalOutcome::Kind::Rejected, {}};
  unrecorded.unrecorded = true;
  for (const bool granted : {true, false}) {
    SCOPED_TRACE(granted ? "granted" : "denied");
    testing::TempDir dir;
    auto store = *events::open_store(events::StoreBackend::sqlite(dir.path() / "events.db"));
    auto bus = events::EventBus::create(store);
    const auto corr = core::Uuid::new_v4();
    auto ledger = std::make_shared<RunLedger>(bus, corr);
    auto asked = bus->subscribe();
    auto waiting = std::async(std::launch::async, [&] {
      return rezu::evaluate(approvals::handle(bus), wipe, approvals::request(ledger, corr));
    });
    std::string id;
    while (id.empty()) {
      auto got = asked.recv(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      ASSERT_EQ(got.status, core::RecvStatus::Value);
      if (const auto* r = (*got.value)->kind.get_if<events::ApprovalRequested>()) id = r->approval_id;
    }
    std::dynamic_pointer_cast<events::SqliteEventStore>(store)->set_append_refusal_for_test({.first = 1, .count = 1});
    EXPECT_EQ(approval::hand_decision(bus, id, approval::decision_event(granted, id, "run", "terminal:terminal", corr)),
              approval::HandedDecision::Failed);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), unrecorded);
    ASSERT_TRUE(ledger->refusal());
    EXPECT_EQ(ledger->refusal()->message(), "connection error: database or disk is full");
    ledger->close();
    EXPECT_EQ(approvals::kinds(*store), (std::vector<std::string>{"IntentionEmitted", "IntentionEvaluated",
                                                                  "ApprovalRequested", "ApprovalDenied"}));
    const auto closing = read(*store, "run").back();
    EXPECT_EQ(closing.kind.get_if<events::ApprovalDenied>()->reason, std::optional<std::string>("interrupted"));
  }
}

// A call that ran to its end and whose completion the store refused is
// completed by the run's end as such (with its own duration), not as a call
// the stop interrupted; a call still running is.
TEST(RunLedger, TheEndSaysWhichCallsEndedWithTheirResultUnstored) {
  testing::TempDir dir;
  auto store = *events::open_store(events::StoreBackend::sqlite(dir.path() / "events.db"));
  RunLedger ledger(events::EventBus::create(store), core::Uuid::new_v4());
  auto ended = ledger.open("run:step:a", "c1", "t", "{}");
  auto running = ledger.open("run:step:b", "c2", "t", "{}");
  ASSERT_TRUE(ended && running);
  std::dynamic_pointer_cast<events::SqliteEventStore>(store)->set_append_refusal_for_test({.first = 1, .count = 1});
  EXPECT_EQ(ledger.complete(*ended, "the answer", 7).error(), rezu::GateRefusal::PublishFailed);
  ledger.close();
  const std::pair<std::string, std::string> want[] = {
      {"run:step:a", "[tool error] the call ended and its result was not stored"},
      {"run:step:b", "[tool error] interrupted: the run was stopped"}};
  for (const auto& [stream, result] : want) {
    auto evs = read(*store, stream);
    ASSERT_EQ(evs.size(), 2u) << stream;
    const auto* completed = evs[1].kind.get_if<events::ToolCallCompleted>();
    ASSERT_NE(completed, nullptr) << stream;
    EXPECT_EQ(completed->result, result);
    EXPECT_TRUE(completed->is_error);
    if (stream == "run:step:a") {
      EXPECT_EQ(completed->duration_ms, 7u);
    }
  }
}

// Bounded tries of a run's refused end rows: a row refused once is stored
// on a later try, in its order; one refused for good is let go at the bound,
// and so is every row behind it.
TEST(RunLedger, BoundedTriesOfTheEndRows) {
  for (const bool for_good : {false, true}) {
    SCOPED_TRACE(for_good ? "refused for good" : "refused once");
    testing::TempDir dir;
    auto store = *events::open_store(events::StoreBackend::sqlite(dir.path() / "events.db"));
    auto bus = events::EventBus::create(store);
    const auto corr = core::Uuid::new_v4();
    RunLedger ledger(bus, corr);
    ledger.retry_end_rows_for(std::chrono::milliseconds(400));
    ledger.close();
    std::dynamic_pointer_cast<events::SqliteEventStore>(store)->set_append_refusal_for_test(
        {.first = 1, .count = for_good ? events::AppendRefusalRule::kEveryLater : 1});
    auto first = events::Event::create("run", events::WorkflowCompleted{.success = true}, "engine");
    auto second = events::Event::create("run", events::PipelineCompleted{.pipeline = "p", .success = true}, "engine");
    EXPECT_FALSE(ledger.end_row(first));
    EXPECT_FALSE(ledger.end_row(second));  // kept behind the first
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ledger.store_end_rows(), !for_good);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    const std::vector<std::string> stored =
        for_good ? std::vector<std::string>{} : std::vector<std::string>{"WorkflowCompleted", "PipelineCompleted"};
    EXPECT_EQ(approvals::kinds(*store), stored);
  }
}

// What a step opened through the gate and did not settle is closed by the
// run's end with the closing event it gave, before the open tool calls;
// what it settled is not closed again, and nothing passes afterwards.
TEST(RunLedger, TheEndClosesWhatWasOpenedThroughTheGateBeforeTheCalls) {
  testing::TempDir dir;
  auto store = *events::open_store(events::StoreBackend::sqlite(dir.path() / "events.db"));
  const auto corr = core::Uuid::new_v4();
  RunLedger ledger(events::EventBus::create(store), corr);
  auto event = [&](events::EventKind kind) {
    auto e = events::Event::create("run:step:s", std::move(kind), "compaction");
    e.correlation_id = corr;
    return e;
  };
  const events::EventKind started = events::LlmCallStarted{.iteration = 0, .message_count = 2, .approx_context_chars = 9};
  auto call = ledger.open("run:step:s", "c1", "t", "{}");
  auto settled = ledger.open_event(event(started), event(events::LlmCallCompleted{}));
  auto left = ledger.open_event(event(started), event(events::LlmCallCompleted{}));
  ASSERT_TRUE(call && settled && left);
  EXPECT_TRUE(ledger.settle_event(*settled, event(events::LlmCallCompleted{.content_preview = "own"})));
  EXPECT_TRUE(ledger.settle_event(*settled, std::nullopt).error() == rezu::GateRefusal::RunEnded);
  ledger.stop_starting();
  EXPECT_EQ(ledger.open_event(event(started), event(events::LlmCallCompleted{})).error(),
            rezu::GateRefusal::RunEnded);
  EXPECT_EQ(ledger.begin_event(event(started)).error(), rezu::GateRefusal::RunEnded);
  // A part of a call under way still opens while the run is ending.
  const events::EventKind asked = events::ApprovalRequested{.approval_id = "a1", .stream_id = "run:step:s",
                                                            .description = "d", .channel = "terminal"};
  const events::EventKind closed = events::ApprovalDenied{.approval_id = "a1", .stream_id = "run:step:s",
                                                          .decided_by = "orchestrator", .reason = "interrupted"};
  EXPECT_TRUE(ledger.open_event(event(asked), event(closed), rezu::StepGate::Opens::WithinCall));
  EXPECT_TRUE(ledger.record_event(event(events::ContextCompacted{.replaces_seq_range = {1, 1}, .summary = "S"})));
  ledger.close();
  EXPECT_EQ(ledger.settle_event(*left, event(events::LlmCallCompleted{.content_preview = "late"})).error(),
            rezu::GateRefusal::RunEnded);
  EXPECT_EQ(ledger.record_event(event(events::ContextCompacted{})).error(), rezu::GateRefusal::RunEnded);

  std::vector<std::string> kinds;
  const auto evs = read(*store, "run:step:s");
  for (const auto& e : evs) kinds.emplace_back(e.kind.name());
  EXPECT_EQ(kinds, (std::vector<std::string>{"ToolCallRequested", "LlmCallStarted", "LlmCallStarted",
                                             "LlmCallCompleted", "ApprovalRequested", "ContextCompacted",
                                             "LlmCallCompleted", "ApprovalDenied", "ToolCallCompleted"}));
  EXPECT_EQ(evs[3].kind, events::EventKind(events::LlmCallCompleted{.content_preview = "own"}));
  EXPECT_EQ(evs[6].kind, events::EventKind(events::LlmCallCompleted{}));
  EXPECT_EQ(evs[6].source, "compaction");
  EXPECT_EQ(evs[7].kind, closed);
}

}  // namespace
}  // namespace velk::handlers
