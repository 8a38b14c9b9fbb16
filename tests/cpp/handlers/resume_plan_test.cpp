// Fork-resume planning over a real SQLite store: the descendant set, the
// refusals in their order with their exact texts, and the output a frozen
// step handed on.
#include <gtest/gtest.h>

#include <filesystem>

#include "events/store/factory.hpp"
#include "handlers/resume_pipeline.hpp"

namespace velk::handlers {
namespace {

namespace fs = std::filesystem;

// Checks how a resume splits a pipeline at its fork into steps kept from the parent run and steps
// that run again. Two table tests call downstream_steps and reconstruct_step_output on values
// built in memory. The fixture tests write a parent run's events to a temporary store, then hand
// build_resume_plan that store, the in-memory workspace and a stream and fork. Success of a step
// comes from the stored events and the step graph from the workspace, so a test can change one and
// leave the other alone.
config::PipelineStep step(std::string id, std::vector<std::string> deps) {
  return config::PipelineStep{std::move(id), std::move(deps), config::AgentStep{"writer", "t"}};
}

// b and c depend on a, d on b and c.
std::vector<config::PipelineStep> diamond() {
  return {step("a", {}), step("b", {"a"}), step("c", {"a"}), step("d", {"b", "c"})};
}

TEST(DownstreamSteps, ForkAndEveryDescendant) {
  struct Case {
    std::vector<config::PipelineStep> steps;
    std::string fork;
    StepSet want;
  };
  // For fork "c" the answer is c and d, because d lists c among its dependencies; b shares only
  // the ancestor a with c and stays out.
  const std::vector<Case> cases = {
      {diamond(), "a", {"a", "b", "c", "d"}},
      {diamond(), "c", {"c", "d"}},
      {diamond(), "d", {"d"}},
      {diamond(), "zz", {"zz"}},                               // not a step: still in the result
      {{}, "x", {"x"}},                                        // no steps at all
      {{step("a", {"b"}), step("b", {"a"})}, "a", {"a", "b"}}, // a cycle ends too
  };
  for (const auto& c : cases) EXPECT_EQ(downstream_steps(c.steps, c.fork), c.want) << c.fork;
}

// The flag and the preview are set apart from the message, so a case can make them differ and show
// which one the reconstruction read.
events::Event llm_done(std::optional<events::Message> message, bool calls, std::optional<std::string> preview) {
  return events::Event::create("s",
                               events::LlmCallCompleted{.response_message = std::move(message),
                                                        .has_tool_calls = calls,
                                                        .usage = std::nullopt,
                                                        .content_preview = std::move(preview)},
                               "engine");
}

TEST(ReconstructOutput, LastToolFreeCallTextElsePreview) {
  using M = events::Message;
  // This message carries text as well as a call, so code that ignored has_tool_calls would return
  // "calling" where a case expects nothing.
  const auto tool_call = M::assistant("calling", {events::ToolCallInfo{"c1", "t", "{}"}});
  struct Case {
    std::vector<events::Event> events;
    std::optional<std::string> want;
  };
  // In the first case the preview "final" is shorter than the text "final answer", which proves
  // that the message text is preferred. The preview counts only when the message is absent or has
  // no text, and with neither the result is empty.
  const std::vector<Case> cases = {
      {{llm_done(M::assistant("first", {}), false, "first"), llm_done(tool_call, true, "calling"),
        llm_done(M::assistant("final answer", {}), false, "final")},
       "final answer"},
      // The last tool-free call wins even when a tool call follows it.
      {{llm_done(M::assistant("kept", {}), false, "k"), llm_done(tool_call, true, "calling")}, "kept"},
      {{llm_done(std::nullopt, false, "only the preview")}, "only the preview"},
      {{llm_done(M::assistant(std::nullopt, {}), false, "pre")}, "pre"},
      {{llm_done(M::assistant(std::nullopt, {}), false, std::nullopt)}, std::nullopt},
      {{llm_done(tool_call, true, "calling")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(reconstruct_step_output(cases[i].events), cases[i].want) << i;
}

class ResumePlanTest : public ::testing::Test {
 protected:
  // The random directory name keeps tests that run at the same time off each other's database. If
  // the store fails to open, the assertion leaves SetUp before the result is dereferenced, and
  // gtest then skips the test body.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velk-plan-" + core::Uuid::new_v4().to_string());
    fs::create_directories(dir_);
    auto s = events::open_store(events::StoreBackend::sqlite(dir_ / "events.db"));
    ASSERT_TRUE(s);
    store_ = *s;
    config::PipelineConfig p;
    p.name = "diamond";
    p.steps = diamond();
    ws_.pipelines["diamond"] = p;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // With no corr the event is stored without a correlation id. A failed assertion here leaves only
  // this helper, not the test that called it.
  void append(const std::string& stream, events::EventKind kind, std::optional<core::Uuid> corr = {}) {
    auto e = events::Event::create(stream, std::move(kind), "engine");
    e.correlation_id = corr;
    ASSERT_TRUE(store_->append(e));
  }
  // A parent run of the diamond whose steps ended as `done` says.
  void parent(const std::string& stream, std::map<std::string, bool> done) {
    append(stream, events::PipelineRequested{.pipeline = "diamond", .inputs = {{"topic", "x"}}}, corr_);
    // The map yields steps by id, not in the order given. A step absent from `done` gets no events
    // at all, which differs from a failed one, whose completion is stored with success false.
    for (const auto& [id, ok] : done) {
      append(stream, events::WorkflowNodeStarted{.node_id = id, .description = "d"}, corr_);
      append(stream, events::WorkflowNodeCompleted{.node_id = id, .success = ok}, corr_);
    }
  }
  // The workspace is read anew on each call, so a test can edit ws_ between two plans over the
  // same stored events.
  std::expected<ResumePlan, std::string> plan(const std::string& stream, const std::string& fork) {
    return build_resume_plan(*store_, ws_, ResumeRequest{stream, fork});
  }

  fs::path dir_;
  events::EventStorePtr store_;
  config::Workspace ws_;
  core::Uuid corr_ = core::Uuid::new_v4();
};

TEST_F(ResumePlanTest, PlanListsFrozenAndReexecutedInPlanOrder) {
  // Step c failed, but as the fork it runs again, so its failure does not matter. Only a and b lie
  // outside the set {c, d}, and both succeeded.
  parent("p1", {{"a", true}, {"b", true}, {"c", false}});
  auto p = plan("p1", "c");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->pipeline, "diamond");
  EXPECT_EQ(p->inputs, (std::map<std::string, std::string>{{"topic", "x"}}));
  EXPECT_EQ(p->parent_stream_id, "p1");
  EXPECT_EQ(p->parent_correlation_id, corr_);
  EXPECT_EQ(p->fork_step, "c");
  EXPECT_EQ(p->frozen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p->reexecuted, (std::vector<std::string>{"c", "d"}));

  // Forking at the first step freezes nothing, whatever the parent did.
  auto first = plan("p1", "a");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->frozen.empty());
  EXPECT_EQ(first->reexecuted, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(ResumePlanTest, ParentWithoutCorrelationGetsAFreshOne) {
  append("p2", events::PipelineRequested{.pipeline = "diamond", .inputs = {}});
  auto p1 = plan("p2", "a");
  auto p2 = plan("p2", "a");
  ASSERT_TRUE(p1 && p2);
  // Both plans come from the same stream, so differing ids show that the id is made per plan and
  // not derived from the stream.
  EXPECT_NE(p1->parent_correlation_id, p2->parent_correlation_id);
}

TEST_F(ResumePlanTest, RefusalsInOrderWithTheirTexts) {
  parent("ok", {{"a", true}, {"b", true}, {"c", true}, {"d", true}});
  // Steps b and c are siblings, so this stream shows that a failed step blocks the resume without
  // leading to the fork: being outside the fork's descendants is enough.
  parent("sibling-failed", {{"a", true}, {"b", false}, {"c", true}});
  append("not-a-run", events::WorkflowCompleted{.success = true});
  append("other", events::PipelineRequested{.pipeline = "gone", .inputs = {}});
  config::PipelineConfig cyclic;
  cyclic.name = "cyclic";
  cyclic.steps = {step("a", {"b"}), step("b", {"a"})};
  ws_.pipelines["cyclic"] = cyclic;
  append("cyc", events::PipelineRequested{.pipeline = "cyclic", .inputs = {}});

  struct Case {
    std::string stream, fork, error;
  };
  const std::vector<Case> cases = {
      {"nothing", "a", "parent stream 'nothing' has no events"},
      {"not-a-run", "a", "parent stream 'not-a-run' has no PipelineRequested event — not a pipeline run"},
      {"other", "a", "pipeline 'gone' from parent stream not found in current project"},
      {"ok", "zz", "fork step 'zz' not found in pipeline 'diamond'. Available: [a, b, c, d]"},
      {"sibling-failed", "c",
       "step 'b' is upstream of fork point 'c' but did not complete successfully in parent stream — cannot resume"},
      {"cyc", "a", "failed to build execution plan: cycle detected in pipeline `cyclic` steps: "},
  };
  for (const auto& c : cases) {
    auto p = plan(c.stream, c.fork);
    ASSERT_FALSE(p) << c.stream;
    // An expected text ending in ": " is compared as a prefix, which leaves the cycle details
    // after it open; the other texts must match whole.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(p.error().starts_with(c.error)) << p.error();
    } else {
      EXPECT_EQ(p.error(), c.error);
    }
  }
  // A fork step missing from the pipeline is reported before a plan failure.
  auto p = plan("cyc", "zz");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "fork step 'zz' not found in pipeline 'cyclic'. Available: [a, b]");
}

TEST_F(ResumePlanTest, PlanFollowsTheCurrentConfiguration) {
  parent("p", {{"a", true}, {"b", true}, {"c", true}, {"d", true}});
  // This has to be a copy, because `steps` below refers to the workspace's own vector and the
  // second half of the test restores it from here.
  const auto original = ws_.pipelines["diamond"].steps;
  // A step added upstream of the fork is frozen but never completed.
  auto& steps = ws_.pipelines["diamond"].steps;
  steps.push_back(step("pre", {}));
  // Index 2 is c, as the new step went to the end. Now c waits for "pre", which does not descend
  // from c and has no completion in the parent's events.
  steps[2].depends_on.push_back("pre");
  auto p = plan("p", "c");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(),
            "step 'pre' is upstream of fork point 'c' but did not complete successfully in parent stream — cannot "
            "resume");
  // A step added downstream simply runs again.
  steps = original;
  // Since "post" depends on d, it descends from the fork c and needs no completion in the parent
  // run.
  steps.push_back(step("post", {"d"}));
  auto ok = plan("p", "c");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->frozen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ok->reexecuted, (std::vector<std::string>{"c", "d", "post"}));
}

}  // namespace
}  // namespace velk::handlers
