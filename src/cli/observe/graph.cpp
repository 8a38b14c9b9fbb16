/*
 * Turns a pipeline's steps and a run's events into the nodes that are drawn as boxes. layout_graph
 * first settles the level of each step from its dependencies, then replays the events into a
 * status map, and last joins the two by step id. The order matters: the per-level counts are
 * indexed by level, so the levels must be final before a node is added.
 */
#include "cli/observe/graph.hpp"

#include <algorithm>
#include <unordered_map>

namespace velk::cli::observe {

std::string_view step_status_name(StepStatus s) {
  switch (s) {
    case StepStatus::Pending: return "Pending";
    case StepStatus::Running: return "Running";
    case StepStatus::Ok: return "Ok";
    default: return "Failed";
  }
}

std::string_view step_status_icon(StepStatus s) {
  switch (s) {
    case StepStatus::Pending: return "·";
    case StepStatus::Running: return "◷";
    case StepStatus::Ok: return "✓";
    default: return "✗";
  }
}

PipelineGraph layout_graph(std::span<const config::PipelineStep> steps, std::span<const events::Event> events) {
  std::unordered_map<std::string, std::uint32_t> levels;
  // The pass limit ends the loop even when steps depend on each other in a circle, where levels
  // would rise in every pass. Listed as c, b, a, with c needing b and b needing a, c gets 1, then
  // 2, and the third pass changes nothing.
  for (std::size_t pass = 0; pass <= steps.size(); ++pass) {
    bool changed = false;
    for (const auto& step : steps) {
      std::uint32_t candidate = 0;
      if (!step.depends_on.empty()) {
        std::uint32_t highest = 0;
        for (const auto& dep : step.depends_on) {
          auto it = levels.find(dep);
          if (it != levels.end()) highest = std::max(highest, it->second);
        }
        candidate = highest + 1;
      }
      auto [it, inserted] = levels.try_emplace(step.id, candidate);
      if (inserted) {
        changed = true;
      } else if (it->second != candidate) {
        it->second = candidate;
        changed = true;
      }
    }
    if (!changed) break;
  }

  PipelineGraph graph;
  std::uint32_t highest = 0;
  for (const auto& [id, level] : levels) highest = std::max(highest, level);
  // With no steps, highest stays 0 and one level with a count of 0 remains.
  graph.level_counts.assign(static_cast<std::size_t>(highest) + 1, 0);

  std::unordered_map<std::string, StepStatus> status;
  for (const auto& e : events) {
    if (auto* s = e.kind.get_if<events::WorkflowNodeStarted>()) {
      status[s->node_id] = StepStatus::Running;
    } else if (auto* c = e.kind.get_if<events::WorkflowNodeCompleted>()) {
      status[c->node_id] = c->success ? StepStatus::Ok : StepStatus::Failed;
    }
  }

  for (const auto& step : steps) {
    GraphNode node;
    node.id = step.id;
    node.level = levels[step.id];
    graph.level_counts[node.level] += 1;
    if (const auto* a = step.agent()) node.label = a->agent;
    else if (const auto* t = step.tool()) node.label = "tool:" + t->tool;
    // Events for ids that no step has are ignored here.
    auto it = status.find(step.id);
    node.status = it == status.end() ? StepStatus::Pending : it->second;
    graph.nodes.push_back(std::move(node));
  }
  return graph;
}

}  // namespace velk::cli::observe
