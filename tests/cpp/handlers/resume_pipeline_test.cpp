// A fork that goes wrong after its first write: over a real SQLite store that
// refuses the n-th append or a chosen read, or with a stop during the copy
// of a frozen step, the new stream always ends with the end events of a
// failed run, nothing is written before the first append succeeds, and no
// copied tool call is left without its completion.
#include "handlers/resume_pipeline.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "events/store/factory.hpp"

namespace velk::handlers {
namespace {

namespace fs = std::filesystem;

// The SQLite store, following a script from `arm` on: appends are counted,
// the n-th is refused or, once stored, runs `after_append`; reads of
// `refuse_reads_of` beyond the first `reads_allowed` are refused.
class ScriptedStore final : public events::EventStore {
 public:
  // Append numbers start at 1, so a 0 in `refuse_append` or `callback_at` matches no append, and a
  // default Script refuses none.
  struct Script {
    std::size_t refuse_append = 0;
    std::size_t callback_at = 0;
    std::function<void()> after_append;
    std::string refuse_reads_of;
    std::size_t reads_allowed = 0;
  };

  explicit ScriptedStore(events::EventStorePtr inner) : inner_(std::move(inner)) {}

  // Counting restarts here, so the appends made while setting up the parent run do not shift the
  // numbers a case uses.
  void arm(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
    appends_ = reads_ = 0;
  }

  // A refused append does not reach the inner store but still uses up its number. With
  // `refuse_append` 2, the second append fails and the third goes through, which lets the fork
  // still write its end events after the refusal.
  events::StoreResult<std::uint64_t> append(events::Event& e) override {
    std::size_t n;
    {
      std::lock_guard lock(mu_);
      n = ++appends_;
    }
    if (n == script_.refuse_append) return std::unexpected(events::StoreError::connection("refused"));
    auto r = inner_->append(e);
    // The callback runs before the result is returned, so a stop it requests is already visible
    // when the caller goes on to its next step.
    if (n == script_.callback_at && script_.after_append) script_.after_append();
    return r;
  }
  events::StoreResult<std::vector<events::Event>> read_stream(std::string_view s, std::uint64_t f) override {
    {
      std::lock_guard lock(mu_);
      // The stream is compared first, so reads of other streams are not counted. With
      // `reads_allowed` 1, the first read sees 0 >= 1 and passes, and the second sees 1 >= 1 and
      // is refused.
      if (s == script_.refuse_reads_of && reads_++ >= script_.reads_allowed)
        return std::unexpected(events::StoreError::connection("refused"));
    }
    return inner_->read_stream(s, f);
  }
  // From here on the calls go straight to the inner store: they are neither counted nor refused,
  // so the test can use them without disturbing a script.
  events::StoreResult<std::vector<events::Event>> read_all(std::uint64_t f, std::uint64_t l) override {
    return inner_->read_all(f, l);
  }
  events::StoreResult<std::vector<events::PositionedEvent>> read_all_with_global_seq(std::uint64_t f,
                                                                                     std::uint64_t l) override {
    return inner_->read_all_with_global_seq(f, l);
  }
  events::StoreResult<std::uint64_t> max_global_seq() override { return inner_->max_global_seq(); }
  events::StoreResult<std::uint64_t> last_sequence(std::string_view s) override { return inner_->last_sequence(s); }
  events::StoreResult<std::uint64_t> count(std::string_view s, std::optional<std::string_view> k) override {
    return inner_->count(s, k);
  }
  events::StoreResult<std::uint64_t> verify_chain(std::string_view s) override { return inner_->verify_chain(s); }
  events::StoreResult<std::vector<events::StreamCount>> list_streams() override { return inner_->list_streams(); }
  events::StoreResult<std::vector<events::Event>> read_unmatched(std::string_view a, std::string_view b) override {
    return inner_->read_unmatched(a, b);
  }
  events::StoreResult<void> scan_kind(std::string_view k,
                                      const std::function<bool(const events::StoredRow&)>& visit) override {
    return inner_->scan_kind(k, visit);
  }
  events::StoreResult<std::vector<events::Event>> read_stream_page(std::string_view s, std::uint64_t f,
                                                                   std::optional<std::string_view> k,
                                                                   std::uint64_t l) override {
    return inner_->read_stream_page(s, f, k, l);
  }

 private:
  events::EventStorePtr inner_;
  std::mutex mu_;
  Script script_;
  std::size_t appends_ = 0;
  std::size_t reads_ = 0;
};

const std::string kParent = "pipeline-p-parent";
// A step's own events live in a stream named after the run plus `:step:` and the step id.
// `new_runs` filters on that part, and the test builds the copy's stream name the same way.
const std::string kParentSub = kParent + ":step:x";

// Builds a two-step project on disk and a parent run in which x is done and y has not started,
// then a runtime over the scripted store. Resuming at y therefore has exactly one step, x, to copy
// as frozen.
class ResumeFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velk-fork-" + core::Uuid::new_v4().to_string());
    fs::create_directories(dir_ / "agents");
    fs::create_directories(dir_ / "pipelines");
    std::ofstream(dir_ / "project.yml") << "name: demo\nllm:\n  provider: openai\n  model: m\n  base_url: "
                                           "http://127.0.0.1:9/v1\n";
    std::ofstream(dir_ / "agents" / "a.yml") << "name: a\n";
    std::ofstream(dir_ / "pipelines" / "p.yml")
        << "name: p\nsteps:\n  - id: x\n    agent: a\n    task: one\n"
           "  - id: y\n    agent: a\n    task: two\n    depends_on: [x]\n";
    auto sqlite = events::open_store(events::StoreBackend::sqlite(dir_ / "events.db"));
    ASSERT_TRUE(sqlite) << sqlite.error().message();
    // The fixture keeps the concrete type so that it can call `arm`, and the runtime is given this
    // same object, so the fork's writes pass through the script.
    store_ = std::make_shared<ScriptedStore>(*sqlite);

    // The parent run: x done, its sub-stream with one tool call and a final answer.
    const auto corr = core::Uuid::new_v4();
    parent(kParent, events::PipelineRequested{.pipeline = "p", .inputs = {}}, corr);
    parent(kParent, events::WorkflowNodeStarted{.node_id = "x", .description = "step x"}, corr);
    // The sub-stream gets six events, in the order in which the fork copies them. They become its
    // appends 5 to 10, so adding or removing one here shifts the numbers in the case table.
    parent(kParentSub, events::LlmCallStarted{.iteration = 1, .message_count = 2, .approx_context_chars = 10}, corr);
    parent(kParentSub,
           events::LlmCallCompleted{.response_message = events::Message::assistant(std::nullopt, {}),
                                    .has_tool_calls = true,
                                    .usage = std::nullopt,
                                    .content_preview = std::nullopt},
           corr);
    parent(kParentSub, events::ToolCallRequested{.tool_name = "t", .arguments = "{}", .call_id = "c1"}, corr);
    parent(kParentSub, events::ToolCallCompleted{.call_id = "c1", .result = "ok", .result_preview = "ok",
                                                 .is_error = false, .duration_ms = 1},
           corr);
    parent(kParentSub, events::LlmCallStarted{.iteration = 2, .message_count = 4, .approx_context_chars = 20}, corr);
    parent(kParentSub,
           events::LlmCallCompleted{.response_message = events::Message::assistant("OLD", {}),
                                    .has_tool_calls = false,
                                    .usage = std::nullopt,
                                    .content_preview = "OLD"},
           corr);
    // Without this successful completion x would not count as done and could not be frozen.
    parent(kParent, events::WorkflowNodeCompleted{.node_id = "x", .success = true}, corr);

    auto ws = config::Workspace::load(dir_);
    ASSERT_TRUE(ws) << ws.error().message();
    runtime::RuntimeBuilder builder(std::move(*ws), dir_);
    builder.store(store_);
    auto rt = builder.build();
    ASSERT_TRUE(rt) << rt.error();
    rt_ = *rt;
  }
  void TearDown() override {
    // The runtime is dropped while its directory still exists. After a failed SetUp the pointer
    // may still be empty, and resetting it then does nothing.
    rt_.reset();
    fs::remove_all(dir_);
  }

  // A failed ASSERT leaves only this helper, not SetUp, which would go on with the next event. The
  // event is a named local because `append` takes a non-const reference.
  void parent(const std::string& stream, events::EventKind kind, const core::Uuid& corr) {
    auto e = events::Event::create(stream, std::move(kind), "engine");
    e.correlation_id = corr;
    ASSERT_TRUE(store_->append(e));
  }
  // The run streams other than the parent's.
  std::vector<std::string> new_runs() {
    std::vector<std::string> out;
    const auto streams = store_->list_streams().value();
    for (const auto& [id, n] : streams)
      if (id != kParent && id.find(":step:") == std::string::npos) out.push_back(id);
    return out;
  }

  fs::path dir_;
  std::shared_ptr<ScriptedStore> store_;
  runtime::RuntimePtr rt_;
};

// Each case arms the store, forks the parent at y and expects the fork to fail. The test then
// finds the one stream the fork created and checks its events, its end events and the copied step
// stream against the table. All cases share one store, so streams of earlier cases stay in it.
TEST_F(ResumeFailureTest, EveryFailureAfterTheFirstWriteEndsTheNewStream) {
  const std::string refused = "connection error: refused";
  struct Case {
    std::string what;
    std::size_t refuse_append;  // 1 PipelineRequested, 2 ResumeForked, 3 WorkflowStarted,
                                // 4 WorkflowNodeStarted, 5-10 the copies (7 ToolCallRequested,
                                // 8 ToolCallCompleted), 11 WorkflowNodeCompleted
    std::size_t stop_after_append;
    std::size_t sub_reads_allowed;  // the frozen sub-stream is read once to settle, once to copy
    std::string error;
    std::vector<std::string> opened;  // the new stream's kinds before its end events; none: no stream
    std::size_t copied;  // events in the new step stream
  };
  const std::vector<std::string> node_open = {"PipelineRequested", "ResumeForked", "WorkflowStarted",
                                              "WorkflowNodeStarted"};
  // Only the stop case gets this far: x is copied whole and closed before the stop takes effect.
  auto node_closed = node_open;
  node_closed.emplace_back("WorkflowNodeCompleted");
  // The last number follows from the append numbers. Refusing append 6 leaves only copy 5, so 1.
  // Refusing 8 leaves copies 5, 6 and 7 plus the completion written for the open call, so 4.
  // Refusing 11 comes after all six copies. The stop is requested after append 7, yet the
  // remaining copies are still written, so 6 again. With one read allowed, the settling read
  // passes and the copying read fails, so the node is open with 0 copies.
  const std::vector<Case> cases = {
      {"PipelineRequested refused", 1, 0, 9, "failed to append event: " + refused, {}, 0},
      {"ResumeForked refused", 2, 0, 9, "failed to append event: " + refused, {"PipelineRequested"}, 0},
      {"WorkflowStarted refused", 3, 0, 9, "failed to append event: " + refused,
       {"PipelineRequested", "ResumeForked"}, 0},
      {"WorkflowNodeStarted refused", 4, 0, 9, "failed to append event: " + refused,
       {"PipelineRequested", "ResumeForked", "WorkflowStarted"}, 0},
      {"sub-stream re-read refused", 0, 0, 1,
       fmt::format("failed to re-read sub-stream '{}': {}", kParentSub, refused), node_open, 0},
      {"second copy refused", 6, 0, 9, "failed to copy frozen event: " + refused, node_open, 1},
      // The call whose completion could not be copied is completed as stopped.
      {"a call's completion refused", 8, 0, 9, "failed to copy frozen event: " + refused, node_open, 4},
      {"WorkflowNodeCompleted refused", 11, 0, 9, "failed to append event: " + refused, node_open, 6},
      // A step is copied whole: the stop is seen before the next step.
      {"stopped during the copy", 0, 7, 9, "interrupted", node_closed, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::stop_source stop;
    store_->arm({c.refuse_append, c.stop_after_append, [&stop] { stop.request_stop(); }, kParentSub,
                 c.sub_reads_allowed});
    // Listing streams is not scripted, so taking this snapshot after arming uses up none of the
    // counts.
    const auto before = new_runs();
    auto outcome = resume_pipeline(*rt_, ResumeRequest{kParent, "y"}, stop.get_token(), nullptr);
    // Clearing the script lets the checks read freely and drops the callback, which refers to
    // `stop`, a local of this iteration.
    store_->arm({});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);

    auto runs = new_runs();
    // What remains are the run streams this case added; forks of earlier cases are in `before`.
    std::erase_if(runs, [&](const std::string& id) { return std::ranges::find(before, id) != before.end(); });
    // When the very first append is refused there is no stream to close, so not even end events
    // may appear.
    if (c.opened.empty()) {
      EXPECT_TRUE(runs.empty());  // nothing was written
      continue;
    }
    ASSERT_EQ(runs.size(), 1u);
    const auto events = store_->read_stream(runs[0], 1).value();
    std::vector<std::string> kinds;
    for (const auto& e : events) kinds.emplace_back(e.kind.name());
    auto want = c.opened;
    want.insert(want.end(), {"WorkflowCompleted", "PipelineCompleted"});
    EXPECT_EQ(kinds, want);
    // The checks below index from the end of the list, so they run only once the kinds are known
    // to match.
    if (kinds != want) continue;
    const auto corr = events.front().correlation_id;
    ASSERT_TRUE(corr);
    for (const auto& e : events) {
      // The end events must carry the same correlation id as the opening request, or a lookup by
      // that id would miss how the run ended.
      EXPECT_EQ(e.correlation_id, corr);
      EXPECT_EQ(e.source, "engine");
    }
    EXPECT_EQ(events[events.size() - 2].kind, events::EventKind(events::WorkflowCompleted{.success = false}));
    // The stored error is the same text the caller received.
    EXPECT_EQ(events.back().kind, events::EventKind(events::PipelineCompleted{
                                      .pipeline = "p", .success = false, .final_output = {}, .error = c.error}));
    // In the cases that copy nothing this stream was not written, and reading it must give an
    // empty list rather than an error.
    const auto copied = store_->read_stream(runs[0] + ":step:x", 1).value();
    EXPECT_EQ(copied.size(), c.copied);
    // A request adds one and a completion takes one away, so each id must end at 0. When append 8
    // is refused, c1 goes to 1 with the copied request and returns to 0 only through the
    // completion written in its place.
    std::map<std::string, int> calls;  // call id: requests minus completions
    for (const auto& e : copied) {
      if (const auto* r = e.kind.get_if<events::ToolCallRequested>()) ++calls[r->call_id];
      if (const auto* d = e.kind.get_if<events::ToolCallCompleted>()) --calls[d->call_id];
    }
    for (const auto& [id, open] : calls) EXPECT_EQ(open, 0) << id;
  }
}

}  // namespace
}  // namespace velk::handlers
