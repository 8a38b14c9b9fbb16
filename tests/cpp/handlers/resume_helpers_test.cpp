/*
 * Feeds hand-built plans, outputs and events straight to the helpers that decide what a resumed
 * run keeps and returns, with no store or runtime involved.
 */
#include "handlers/resume_pipeline.hpp"

#include <gtest/gtest.h>

namespace velk::handlers {
namespace {

using Levels = std::vector<std::vector<std::string>>;

TEST(FinalOutput, OutputStepThenLastStepOfLastLevel) {
  struct Case {
    std::optional<std::string> output_step;
    Levels levels;
    StepOutputs outputs;
    std::optional<std::string> want;
  };
  // The step `zz` has no output, so the choice falls back to the last step of the last level, `y`.
  // Only that step counts: with a last level of b and c and no output for c there is no result,
  // though b has one, and an empty last level does not fall back to the level before it.
  const std::vector<Case> cases = {
      {std::nullopt, {{"a"}, {"b"}}, {{"a", "x"}, {"b", "y"}}, "y"},
      {"a", {{"a"}, {"b"}}, {{"a", "x"}, {"b", "y"}}, "x"},
      {"zz", {{"a"}, {"b"}}, {{"a", "x"}, {"b", "y"}}, "y"},
      {std::nullopt, {{"a"}, {"b", "c"}}, {{"a", "x"}, {"b", "y"}}, std::nullopt},
      {std::nullopt, {}, {{"a", "x"}}, std::nullopt},
      {std::nullopt, {{"a"}, {}}, {{"a", "x"}}, std::nullopt},
      {std::nullopt, {{"a"}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto step = final_output_step(c.output_step, c.levels, c.outputs);
    EXPECT_EQ(step ? std::optional<std::string>(c.outputs.at(*step)) : std::nullopt, c.want);
  }
}

TEST(ResumeSets, CompletedFrozenAndPlanOrder) {
  auto node = [](std::string id, bool ok) {
    return events::Event::create("s", events::WorkflowNodeCompleted{.node_id = std::move(id), .success = ok}, "engine");
  };
  // One success is enough: a failed first and then succeeded, so it counts, while b only failed.
  std::vector<events::Event> evs{node("a", false), node("a", true), node("b", false),
                                 events::Event::create("s", events::WorkflowCompleted{.success = true}, "engine")};
  EXPECT_EQ(completed_steps(evs), (StepSet{"a"}));

  std::vector<config::PipelineStep> steps(3);
  steps[0].id = "a";
  steps[1].id = "b";
  steps[2].id = "c";
  // The set names the steps to run again, and the rest are frozen.
  EXPECT_EQ(frozen_steps(steps, {"b"}), (StepSet{"a", "c"}));

  config::ExecutionPlan plan{{{"a"}, {"b", "c"}}};
  EXPECT_EQ(steps_in_plan_order(plan, {"c", "a"}), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(steps_in_plan_order(plan, {}).empty());
}

}  // namespace
}  // namespace velk::handlers
