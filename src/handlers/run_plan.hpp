// What a fresh run and a fork-resume both make of a pipeline's plan: the plan
// itself with its failure worded for people, and the step whose output is
// the run's final output.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "config/dag.hpp"
#include "config/error.hpp"

namespace velk::handlers {

using StepOutputs = std::map<std::string, std::string>;

inline constexpr std::string_view kPlanFailed = "failed to build execution plan: {}";

// The step whose output is a run's final output: `output_step` when it has
// an output; else the last step id of the last level when that one has;
// else none.
std::optional<std::string> final_output_step(const std::optional<std::string>& output_step,
                                             const std::vector<std::vector<std::string>>& levels,
                                             const StepOutputs& outputs);

// The plan, or "failed to build execution plan: {}" around the error's text.
std::expected<config::ExecutionPlan, std::string> wrap_plan_error(
    std::expected<config::ExecutionPlan, config::ConfigError> plan);

}  // namespace velk::handlers
