#pragma once
// Dependency graphs of pipeline steps: the levels of an execution plan and
// the depth-first cycle search of validation.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/pipeline.hpp"

namespace velk::config::dag {

// One step as the graph sees it: its id and the ids it depends on.
struct StepEdges {
    std::string_view id;
    std::span<const std::string> depends_on;
};

// Outcome of cutting steps into levels. When `unplaced` is empty, `levels`
// holds every distinct id once, each level sorted byte-wise; otherwise
// `unplaced` lists the ids caught in or behind a cycle (in no particular
// order) and `levels` is meaningless.
struct Levels {
    std::vector<std::vector<std::string>> levels;
    std::vector<std::string> unplaced;
};

// Kahn's algorithm level by level. Dependencies naming no step are ignored;
// a dependency listed twice counts twice; a repeated step id gathers the
// dependencies of every step bearing it.
Levels compute_levels(std::span<const StepEdges> steps);

// Depth-first search over the dependency edges, starting from each step in
// order. A repeated id keeps the dependencies of its last step. Returns the
// ids on the stack from the entry holding the dependency that closed a cycle
// up to the top, or an empty list when there is no cycle. Dependencies naming
// no step are passed over.
std::vector<std::string> find_cycle(std::span<const StepEdges> steps);

}  // namespace velk::config::dag

namespace velk::config {

// The levels of one pipeline: each level the sorted ids of the steps whose
// dependencies all lie in earlier levels. Levels run in order, the steps of a
// level concurrently.
struct ExecutionPlan {
    std::vector<std::vector<std::string>> levels;

    // Cuts the pipeline's steps into levels (reads only its name and the ids
    // and dependencies of its steps). A dependency cycle gives `Cycle` with
    // every step left unplaced. A pipeline without steps has no levels.
    static std::expected<ExecutionPlan, ConfigError> build(const PipelineConfig& pipeline);

    bool operator==(const ExecutionPlan&) const = default;
};

// The graph view of a pipeline's steps; the views point into `pipeline`.
std::vector<dag::StepEdges> step_edges(const PipelineConfig& pipeline);

}  // namespace velk::config
