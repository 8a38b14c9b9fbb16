/*
 * Picks the step whose output stands as a run's final output and turns a plan's config error into
 * one line of text.
 */
#include "handlers/run_plan.hpp"

#include <fmt/format.h>

namespace velk::handlers {

std::optional<std::string> final_output_step(const std::optional<std::string>& output_step,
                                             const std::vector<std::vector<std::string>>& levels,
                                             const StepOutputs& outputs) {
  if (output_step && outputs.contains(*output_step)) return output_step;
  // The emptiness checks must precede back(), which is undefined on an empty vector. With levels
  // {{a},{b,c}} and outputs of only a and b, the result is none, not b.
  if (levels.empty() || levels.back().empty() || !outputs.contains(levels.back().back())) return std::nullopt;
  return levels.back().back();
}

std::expected<config::ExecutionPlan, std::string> wrap_plan_error(
    std::expected<config::ExecutionPlan, config::ConfigError> plan) {
  if (!plan) return std::unexpected(fmt::format(fmt::runtime(kPlanFailed), plan.error().message()));
  return std::move(*plan);
}

}  // namespace velk::handlers
