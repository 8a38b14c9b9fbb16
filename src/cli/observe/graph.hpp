// The pipeline graph of one run as the observe screen draws it: every step
// with its level (longest dependency chain), label and status from the events.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/pipeline.hpp"
#include "events/event.hpp"

namespace velk::cli::observe {

enum class StepStatus : std::uint8_t { Pending = 0, Running = 1, Ok = 2, Failed = 3 };

// "Pending", "Running", "Ok" or "Failed".
std::string_view step_status_name(StepStatus s);
// "·", "◷", "✓" or "✗".
std::string_view step_status_icon(StepStatus s);

struct GraphNode {
  std::string id;
  std::string label;  // agent name, or "tool:<name>"
  std::uint32_t level = 0;
  StepStatus status = StepStatus::Pending;
};

struct PipelineGraph {
  std::vector<GraphNode> nodes;               // one per step, in step order
  std::vector<std::uint32_t> level_counts;   // nodes per level; at least one entry
};

// Levels by repeated passes (at most steps + 1) over the steps in order, a
// dependency not yet known counting as level 0; statuses from the last
// WorkflowNodeStarted/WorkflowNodeCompleted of each node id.
PipelineGraph layout_graph(std::span<const config::PipelineStep> steps, std::span<const events::Event> events);

}  // namespace velk::cli::observe
