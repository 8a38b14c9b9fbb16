// Pure helpers of pipeline runs and fork-resume: the final output of a run,
// the step sets of a resume, and the wording of a plan failure.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "config/dag.hpp"
#include "config/pipeline.hpp"
#include "events/event.hpp"

namespace velk::handlers {

using StepOutputs = std::map<std::string, std::string>;
using StepSet = std::set<std::string>;

inline constexpr std::string_view kPlanFailed = "failed to build execution plan: {}";

// A copy of the output recorded for `step`; none without a step or an output.
std::optional<std::string> output_of_step(const std::optional<std::string>& step, const StepOutputs& outputs);

// `candidate` when present; else the output of the last step id of the last
// level; else none.
std::optional<std::string> default_final_output(std::optional<std::string> candidate,
                                                const std::vector<std::vector<std::string>>& levels,
                                                const StepOutputs& outputs);

// The node ids of every successful WorkflowNodeCompleted among `events`.
StepSet completed_steps(std::span<const events::Event> events);

// The ids of the pipeline's steps that are not in `reexecuted`.
StepSet frozen_steps(std::span<const config::PipelineStep> steps, const StepSet& reexecuted);

// The plan's step ids that belong to `set`, in level order.
std::vector<std::string> steps_in_plan_order(const config::ExecutionPlan& plan, const StepSet& set);

// The plan, or "failed to build execution plan: {}" around the error's text.
std::expected<config::ExecutionPlan, std::string> wrap_plan_error(
    std::expected<config::ExecutionPlan, config::ConfigError> plan);

}  // namespace velk::handlers
