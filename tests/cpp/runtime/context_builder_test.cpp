#include <stdexcept>
#include "runtime/context_builder.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include "events/store/factory.hpp"
#include "handlers/run_ledger.hpp"
#include "runtime/compaction.hpp"

namespace velk::runtime {

using engine::RunMemory;
using engine::RunMemoryPtr;
namespace {

namespace fs = std::filesystem;
using events::Message;

// Answers every chat with a fixed summary, or fails.
class SummaryProvider final : public llm::LlmProvider {
 public:
  std::string debug_description() const override { return "SummaryProvider"; }
  std::expected<llm::ChatResponse, llm::LlmError> chat(const llm::ChatRequest& request,
                                                       std::stop_token) const override {
    if (during) during();
    std::lock_guard lock(mu);
    requests.push_back(request);
    if (fail) return std::unexpected(llm::LlmError::api(500, "down"));
    return llm::ChatResponse{Message::assistant(summary), "m", {7, 8}};
  }
  mutable std::mutex mu;
  mutable std::vector<llm::ChatRequest> requests;
  std::optional<std::string> summary = "S";
  bool fail = false;
  std::function<void()> during;  // runs while the call is made
};

class ContextBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velk-ctx-" + core::Uuid::new_v4().to_string());
    fs::create_directories(dir_);
    store_ = *events::open_store(events::StoreBackend::sqlite(dir_ / "events.db"));
    bus_ = events::EventBus::create(store_);
    memory_ = std::make_shared<RunMemory>(bus_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void append(events::EventKind kind) {
    auto e = events::Event::create("run:step:s", std::move(kind), "engine");
    ASSERT_TRUE(store_->append(e));
  }
  // One tool turn: the assistant's call and its result of `size` bytes.
  void tool_turn(const std::string& id, std::size_t size) {
    append(events::LlmCallCompleted{.response_message = Message::assistant(std::nullopt, {{id, "read_file", "{}"}}),
                                    .has_tool_calls = true});
    append(events::ToolCallCompleted{.call_id = id, .result = std::string(size, 'x'), .result_preview = "x"});
  }
  ContextBuilder builder(ContextConfig config) {
    return ContextBuilder{"run:step:s", "sys", "task", store_, memory_, config, provider_, bus_, std::nullopt};
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    auto evs = store_->read_stream("run:step:s", 0);
    for (const auto& e : *evs) out.emplace_back(e.kind.name());
    return out;
  }

  fs::path dir_;
  events::EventStorePtr store_;
  events::EventBusPtr bus_;
  RunMemoryPtr memory_;
  std::shared_ptr<SummaryProvider> provider_ = std::make_shared<SummaryProvider>();
};

TEST_F(ContextBuilderTest, PrefixMemoryAndCapsAtTheirEdges) {
  memory_->set("k", {std::string(250, 'v')});
  tool_turn("a", 3);
  // sys(3) + task(4) + memory(9 + "k: " + 200 + "\n" = 213) + result(3) = 223
  auto exact = builder({10, 223, 223, 4}).build();
  ASSERT_TRUE(exact) << exact.error().message();
  ASSERT_EQ(exact->size(), 5u);
  EXPECT_EQ((*exact)[2], Message::system("[memory]\nk: " + std::string(200, 'v') + "\n"));
  EXPECT_TRUE(provider_->requests.empty());  // equal to the soft cap: no compaction

  provider_->fail = true;
  auto over = builder({10, 1000, 222, 4}).build();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "context exceeds hard cap: 223 chars > 222 hard cap");
}

// A list the task is lent to equals a copied one; a build that fails, and a
// list handed back, leave the builder its task for the next build.
TEST_F(ContextBuilderTest, LentTaskComesBackForTheNextBuild) {
  tool_turn("a", 3);
  const ContextBuilder b = builder({10, 1000, 1000, 4});
  auto copied = b.build();
  ASSERT_TRUE(copied) << copied.error().message();
  for (int round = 0; round < 2; ++round) {
    auto lent = b.build_lending_task();
    ASSERT_TRUE(lent) << lent.error().message();
    EXPECT_EQ(*lent, *copied);
    EXPECT_THROW((void)b.build(), std::logic_error);  // not handed back yet
    b.give_back(*lent);
    EXPECT_EQ(b.task_message, "task");
  }
  const ContextBuilder capped = builder({10, 1000, 5, 4});
  auto over = capped.build_lending_task();
  ASSERT_FALSE(over);
  EXPECT_EQ(capped.task_message, "task");
  EXPECT_FALSE(capped.task_lent);
}

TEST_F(ContextBuilderTest, CompactionReplacesTheOldestTurnsBeyondTheTail) {
  tool_turn("a", 100);
  tool_turn("b", 100);
  tool_turn("c", 100);
  auto built = builder({10, 50, 100000, 1}).build();
  ASSERT_TRUE(built) << built.error().message();

  ASSERT_EQ(provider_->requests.size(), 1u);
  const auto& req = provider_->requests[0];
  EXPECT_EQ(req.messages[0], Message::system(std::string(kCompactionPrompt)));
  EXPECT_EQ(req.messages[1],
            Message::user("Tool result: " + std::string(100, 'x') + "\nTool result: " + std::string(100, 'x') + "\n"));
  EXPECT_EQ(req.temperature, 0.3f);
  EXPECT_EQ(req.max_tokens, 1024u);

  auto evs = *store_->read_stream("run:step:s", 0);
  ASSERT_EQ(evs.size(), 9u);
  EXPECT_EQ(evs[6].kind, events::EventKind(events::LlmCallStarted{0, 2, 395 + 228}));
  EXPECT_EQ(evs[6].source, "compaction");
  EXPECT_EQ(evs[8].kind, events::EventKind(events::ContextCompacted{{1, 4}, "S", 200 - 1}));
  EXPECT_EQ(evs[6].correlation_id, evs[8].correlation_id);

  std::vector<Message> want{Message::system("sys"), Message::user("task"),
                            Message::system("[compacted history]\nS"),
                            Message::assistant(std::nullopt, {{"c", "read_file", "{}"}}),
                            Message::tool_result("c", std::string(100, 'x')), Message::assistant(std::string("S"))};
  EXPECT_EQ(*built, want);
}

TEST_F(ContextBuilderTest, FailedSummaryLeavesTheListAndOnlyTheStartEvent) {
  tool_turn("a", 100);
  tool_turn("b", 100);
  provider_->fail = true;
  auto built = builder({10, 50, 100000, 1}).build();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->size(), 6u);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"LlmCallCompleted", "ToolCallCompleted", "LlmCallCompleted",
                                               "ToolCallCompleted", "LlmCallStarted"}));
}

// A builder kept across the iterations of a step reads only what was
// appended since its last build, yet gives exactly the list a fresh builder
// reading the whole stream gives: with masking moving along (also onto a
// turn whose results are still arriving), with events appended through
// another connection, and after compaction passes.
TEST_F(ContextBuilderTest, KeptBuilderGivesWhatAFreshOneGives) {
  auto other = *events::open_store(events::StoreBackend::sqlite(dir_ / "events.db"));
  for (const std::uint64_t window : {3u, 0u}) {
    SCOPED_TRACE("window " + std::to_string(window));
    const ContextConfig config{window, 800, 1000000, 1};
    const ContextBuilder kept = builder(config);
    const std::size_t requests_before = provider_->requests.size();
    auto compare = [&](const std::string& when) {
      auto got = kept.build();
      ASSERT_TRUE(got) << got.error().message();
      const ContextBuilder fresh{"run:step:s", "sys", "task", store_, memory_, config, nullptr, nullptr, std::nullopt};
      auto want = fresh.build();
      ASSERT_TRUE(want) << want.error().message();
      EXPECT_EQ(*got, *want) << when;
    };
    for (int i = 0; i < 20; ++i) {
      const std::string id = "w" + std::to_string(window) + "t" + std::to_string(i);
      if (i % 3 == 2) {
        // Appended by someone else to the same stream.
        auto call = events::Event::create(
            "run:step:s",
            events::LlmCallCompleted{.response_message = Message::assistant(std::nullopt, {{id, "read_file", "{}"}}),
                                     .has_tool_calls = true},
            "other");
        ASSERT_TRUE(other->append(call));
        auto result = events::Event::create(
            "run:step:s",
            events::ToolCallCompleted{.call_id = id, .result = std::string(240 + i, 'y'), .result_preview = "y"},
            "other");
        ASSERT_TRUE(other->append(result));
      } else if (i % 3 == 1) {
        // Two calls whose results arrive one build apart.
        append(events::LlmCallCompleted{
            .response_message = Message::assistant(std::string(300, 'a'), {{id + "a", "read_file", R"({"path":"n.txt"})"},
                                                                            {id + "b", "write_file", "{}"}}),
            .has_tool_calls = true});
        compare("iteration " + std::to_string(i) + ", no result yet");
        append(events::ToolCallCompleted{.call_id = id + "a", .result = std::string(200, 'r'), .result_preview = "r"});
        compare("iteration " + std::to_string(i) + ", one result");
        append(events::ToolCallCompleted{.call_id = id + "b", .result = "Error: no", .result_preview = "E"});
      } else {
        tool_turn(id, 250 + static_cast<std::size_t>(i));
      }
      compare("iteration " + std::to_string(i));
    }
    EXPECT_GE(provider_->requests.size() - requests_before, 2u);  // the comparison covered lists after compaction
  }
}

// A pass under a run's gate: a run that is ending starts no summary call; a
// call the stop cuts short, or that the run's end overtakes, is recorded as
// completed with nothing (by the pass or by the run's end) and nothing of
// the pass follows; the list stays as built in every case.
TEST_F(ContextBuilderTest, APassUnderARunsGateLeavesNoStartedCallOpen) {
  enum class Ending { BeforeThePass, StopDuringTheCall, EndDuringTheCall };
  for (const Ending ending : {Ending::BeforeThePass, Ending::StopDuringTheCall, Ending::EndDuringTheCall}) {
    SCOPED_TRACE(static_cast<int>(ending));
    TearDown();
    SetUp();
    provider_ = std::make_shared<SummaryProvider>();
    tool_turn("a", 100);
    tool_turn("b", 100);
    auto ledger = std::make_shared<handlers::RunLedger>(bus_, core::Uuid::new_v4());
    std::stop_source stop;
    if (ending == Ending::BeforeThePass) ledger->stop_starting();
    if (ending == Ending::StopDuringTheCall) {
      provider_->fail = true;  // as a cancelled request fails
      provider_->during = [&] { stop.request_stop(); };
    }
    if (ending == Ending::EndDuringTheCall) provider_->during = [&] { ledger->close(); };
    ContextBuilder b = builder({10, 50, 100000, 1});
    b.gate = ledger;
    auto built = b.build(stop.get_token());
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->size(), 6u);
    ledger->close();

    auto evs = *store_->read_stream("run:step:s", 0);
    if (ending == Ending::BeforeThePass) {
      EXPECT_TRUE(provider_->requests.empty());
      EXPECT_EQ(evs.size(), 4u);
      continue;
    }
    EXPECT_EQ(kinds(), (std::vector<std::string>{"LlmCallCompleted", "ToolCallCompleted", "LlmCallCompleted",
                                                 "ToolCallCompleted", "LlmCallStarted", "LlmCallCompleted"}));
    EXPECT_EQ(evs[5].kind, events::EventKind(events::LlmCallCompleted{}));
    EXPECT_EQ(evs[5].source, "compaction");
    EXPECT_EQ(evs[5].correlation_id, evs[4].correlation_id);
  }
}

}  // namespace
}  // namespace velk::runtime
