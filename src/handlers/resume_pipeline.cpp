#include "handlers/resume_pipeline.hpp"

#include <fmt/format.h>

namespace velk::handlers {

std::optional<std::string> output_of_step(const std::optional<std::string>& step, const StepOutputs& outputs) {
  if (!step) return std::nullopt;
  auto it = outputs.find(*step);
  if (it == outputs.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> default_final_output(std::optional<std::string> candidate,
                                                const std::vector<std::vector<std::string>>& levels,
                                                const StepOutputs& outputs) {
  if (candidate) return candidate;
  if (levels.empty() || levels.back().empty()) return std::nullopt;
  return output_of_step(levels.back().back(), outputs);
}

StepSet completed_steps(std::span<const events::Event> events) {
  StepSet done;
  for (const auto& e : events) {
    if (auto* c = e.kind.get_if<events::WorkflowNodeCompleted>(); c && c->success) done.insert(c->node_id);
  }
  return done;
}

StepSet frozen_steps(std::span<const config::PipelineStep> steps, const StepSet& reexecuted) {
  StepSet frozen;
  for (const auto& s : steps)
    if (!reexecuted.contains(s.id)) frozen.insert(s.id);
  return frozen;
}

std::vector<std::string> steps_in_plan_order(const config::ExecutionPlan& plan, const StepSet& set) {
  std::vector<std::string> out;
  for (const auto& level : plan.levels)
    for (const auto& id : level)
      if (set.contains(id)) out.push_back(id);
  return out;
}

std::expected<config::ExecutionPlan, std::string> wrap_plan_error(
    std::expected<config::ExecutionPlan, config::ConfigError> plan) {
  if (!plan) return std::unexpected(fmt::format(fmt::runtime(kPlanFailed), plan.error().message()));
  return std::move(*plan);
}

}  // namespace velk::handlers
