// Approval requests across the processes of one store: two stores opened on
// one database file stand for two processes (their locks are taken through
// separate open files, as another process's would be).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "approval/channel.hpp"
#include "approval/service.hpp"
#include "core/uuid.hpp"
#include "events/approval_waits.hpp"
#include "events/bus.hpp"
#include "events/store/sqlite.hpp"
#include "rezu/orchestrator.hpp"

using namespace std::chrono_literals;
using namespace velk;
namespace fs = std::filesystem;

namespace {

struct Process {
  events::EventStorePtr store;
  events::EventBusPtr bus;
};

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velk-waits-" + core::Uuid::new_v4().to_string());
    fs::create_directories(dir_);
    a_ = open();
    b_ = open();
  }
  void TearDown() override {
    a_ = {};
    b_ = {};
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Process open() {
    auto store = events::SqliteEventStore::open(dir_ / "events.db");
    EXPECT_TRUE(store.has_value());
    events::EventStorePtr s = *store;
    return {s, events::EventBus::create(s)};
  }
  // The approval ids of the store's requests, and every decision's id.
  std::vector<std::string> ids_of(std::string_view tag) {
    std::vector<std::string> out;
    auto all = b_.store->read_all(0, 100000);
    for (const auto& e : *all) {
      if (e.kind.name() != tag) continue;
      if (const auto* r = e.kind.get_if<events::ApprovalRequested>()) out.push_back(r->approval_id);
      if (const auto* g = e.kind.get_if<events::ApprovalGranted>()) out.push_back(g->approval_id);
      if (const auto* d = e.kind.get_if<events::ApprovalDenied>()) out.push_back(d->approval_id);
    }
    return out;
  }
  std::vector<std::string> decisions() {
    auto out = ids_of("ApprovalGranted");
    for (auto& id : ids_of("ApprovalDenied")) out.push_back(id);
    return out;
  }
  std::string wait_for_request() {
    for (int i = 0; i < 6000; ++i) {
      auto asked = ids_of("ApprovalRequested");
      if (!asked.empty()) return asked.back();
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no request stored";
    return {};
  }
  rezu::OrchestratorHandle handle(const Process& p) {
    auto policy = std::make_shared<const policy::CommandPolicy>(policy::PolicySettings{});
    return {std::make_shared<const rezu::Orchestrator>(rezu::FileWriteSettings{}, dir_.string(), policy), p.bus};
  }

  fs::path dir_;
  Process a_, b_;
};

events::Event grant(const std::string& id) {
  return approval::decision_event(true, id, "run-a:step:s", "terminal:terminal", std::nullopt);
}

}  // namespace

TEST_F(TwoProcesses, ALiveWaitIsNeitherOfferedNorDecidedElsewhereAndGetsOneDecision) {
  std::atomic<rezu::ApprovalOutcome::Kind> outcome{rezu::ApprovalOutcome::Kind::Approved};
  std::thread waiting([&] {
    rezu::EvaluateRequest req{"run-a:step:s", core::Uuid::new_v4(), std::string("terminal"), 1500ms};
    outcome = rezu::evaluate(handle(a_), rezu::SpawnSubAgent{"n", "t"}, req).kind;
  });
  const std::string id = wait_for_request();
  EXPECT_TRUE(events::approval_waited_for(*b_.store, id));
  // The other process's start-up leaves it alone ...
  auto replayed = approval::replay_pending_approvals(b_.bus, 300s);
  ASSERT_TRUE(replayed);
  EXPECT_TRUE(replayed->redelivered.empty());
  EXPECT_TRUE(replayed->expired.empty());
  EXPECT_EQ(replayed->waited_elsewhere, std::vector<std::string>{id});
  // ... and a decision made there is not stored.
  EXPECT_EQ(approval::hand_decision(b_.bus, id, grant(id)), approval::HandedDecision::WaitedElsewhere);
  EXPECT_TRUE(decisions().empty());
  waiting.join();
  EXPECT_EQ(outcome.load(), rezu::ApprovalOutcome::Kind::Rejected);
  EXPECT_EQ(decisions(), std::vector<std::string>{id});
  // Decided: nobody waits, and a later decision is refused.
  EXPECT_FALSE(events::approval_waited_for(*b_.store, id));
  EXPECT_EQ(approval::hand_decision(b_.bus, id, grant(id)), approval::HandedDecision::Refused);
  auto again = approval::replay_pending_approvals(b_.bus, 300s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->redelivered.empty() && again->waited_elsewhere.empty());
  EXPECT_EQ(decisions(), std::vector<std::string>{id});
}

TEST_F(TwoProcesses, ARequestWhoseWaiterIsGoneIsOfferedAndDecidedOnce) {
  // An earlier process asked and ended without a decision (its hold went).
  const std::string id = core::Uuid::new_v4().to_string();
  {
    events::ApprovalHold held = events::wait_for_approval(*a_.store, id);
    auto e = events::Event::create("run-a:step:s",
                                   events::ApprovalRequested{.approval_id = id, .stream_id = "run-a:step:s",
                                                             .description = "d", .explanation = std::nullopt,
                                                             .channel = "terminal"},
                                   "orchestrator");
    ASSERT_TRUE(a_.store->append(e));
    EXPECT_TRUE(events::approval_waited_for(*b_.store, id));
  }
  EXPECT_FALSE(events::approval_waited_for(*b_.store, id));
  auto replayed = approval::replay_pending_approvals(b_.bus, 300s);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->redelivered, std::vector<std::string>{id});
  // While one process decides it, another cannot.
  {
    auto deciding = events::take_approval_to_decide(*a_.store, id);
    ASSERT_TRUE(deciding.has_value());
    EXPECT_FALSE(events::take_approval_to_decide(*b_.store, id).has_value());
    EXPECT_EQ(approval::hand_decision(b_.bus, id, grant(id)), approval::HandedDecision::WaitedElsewhere);
  }
  EXPECT_EQ(approval::hand_decision(b_.bus, id, grant(id)), approval::HandedDecision::Recorded);
  EXPECT_EQ(approval::hand_decision(a_.bus, id, grant(id)), approval::HandedDecision::Refused);
  EXPECT_EQ(decisions(), std::vector<std::string>{id});
}

// Seeded rounds: the waiter's deadline against decisions from the other
// process made over and over at the same moment, and against a second
// process deciding the request once the waiter is gone. Each request ends
// with exactly one decision, and the waiter's outcome is the stored one.
TEST_F(TwoProcesses, DeadlineAgainstDecisionsElsewhereLeavesOneDecisionPerRequest) {
  std::mt19937 rng(20261218);
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const auto timeout = std::chrono::milliseconds(rng() % 30);
    std::atomic<bool> done{false};
    std::string stream = "run-" + std::to_string(round) + ":step:s";
    rezu::ApprovalOutcome::Kind got{};
    std::thread waiting([&] {
      rezu::EvaluateRequest req{stream, core::Uuid::new_v4(), std::string("terminal"), timeout};
      got = rezu::evaluate(handle(a_), rezu::SpawnSubAgent{"n", "t"}, req).kind;
      done = true;
    });
    std::string id;
    while (id.empty()) {
      auto all = b_.store->read_stream_page(stream, 1, events::ApprovalRequested::kTag, 1);
      if (all && !all->empty()) id = all->front().kind.get_if<events::ApprovalRequested>()->approval_id;
    }
    std::atomic<int> recorded{0};
    // Two deciders of the other side, trying until the waiter is done and a
    // few times after.
    auto decide = [&] {
      for (int after = 0; after < 5;) {
        if (done) ++after;
        auto g = approval::decision_event(true, id, stream, "terminal:terminal", std::nullopt);
        if (approval::hand_decision(b_.bus, id, std::move(g)) == approval::HandedDecision::Recorded) ++recorded;
      }
    };
    std::thread other(decide);
    decide();
    other.join();
    waiting.join();
    EXPECT_EQ(recorded.load(), 0) << "round " << round;
    EXPECT_EQ(got, rezu::ApprovalOutcome::Kind::Rejected);
    int count = 0;
    for (const auto& d : decisions()) count += d == id;
    EXPECT_EQ(count, 1) << "round " << round;
  }
}
