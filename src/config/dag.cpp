/*
 * Orders pipeline steps by their dependencies and finds cycles among them. A pipeline is first
 * reduced to views of its ids and dependencies; the level cut then counts unmet dependencies and
 * peels off the steps that have none, while the separate cycle search walks the edges with its own
 * stack. Both work on views into the caller's strings and copy ids only into their results, so the
 * pipeline must stay alive and unchanged while they run.
 */
#include "config/dag.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>

namespace velk::config::dag {

Levels compute_levels(std::span<const StepEdges> steps) {
    Levels out;
    if (steps.empty()) return out;

    struct Node {
        std::size_t in_degree = 0;
        std::vector<std::string_view> dependents;
    };
    std::unordered_map<std::string_view, Node> nodes;
    nodes.reserve(steps.size());
    for (const auto& step : steps) nodes.try_emplace(step.id);
    // Ids in order of first appearance, so the initial queue is deterministic.
    std::vector<std::string_view> order;
    order.reserve(nodes.size());
    {
        std::unordered_map<std::string_view, bool> seen;
        seen.reserve(steps.size());
        for (const auto& step : steps)
            if (seen.try_emplace(step.id, true).second) order.push_back(step.id);
    }
    for (const auto& step : steps) {
        for (const auto& dep : step.depends_on) {
            auto it = nodes.find(dep);
            if (it == nodes.end()) continue;
            it->second.dependents.push_back(step.id);
            // The count rises once per listed dependency, and `dependents` gains an entry each
            // time, so a dependency listed twice is also released twice and the count still ends
            // at zero.
            ++nodes[step.id].in_degree;
        }
    }

    std::deque<std::string_view> ready;
    for (auto id : order)
        if (nodes[id].in_degree == 0) ready.push_back(id);

    std::size_t placed = 0;
    while (!ready.empty()) {
        // The width is fixed before the loop, so steps released while this level is filled wait
        // for the next one. With b needing a, and c needing a and b, placing a leaves b at 0 and c
        // at 1; the levels are a, then b, then c.
        const std::size_t width = ready.size();
        std::vector<std::string> level;
        level.reserve(width);
        for (std::size_t i = 0; i < width; ++i) {
            const std::string_view id = ready.front();
            ready.pop_front();
            level.emplace_back(id);
            for (auto dependent : nodes[id].dependents) {
                auto& node = nodes[dependent];
                if (--node.in_degree == 0) ready.push_back(dependent);
            }
        }
        std::stable_sort(level.begin(), level.end());
        placed += level.size();
        out.levels.push_back(std::move(level));
    }

    // `order` holds distinct ids, so a shortfall means some counts never reached zero: those steps
    // are on a cycle or depend on one.
    if (placed != order.size()) {
        out.levels.clear();
        for (auto id : order)
            if (nodes[id].in_degree > 0) out.unplaced.emplace_back(id);
    }
    return out;
}

std::vector<std::string> find_cycle(std::span<const StepEdges> steps) {
    enum class Mark { Unvisited, InProgress, Finished };
    struct Node {
        std::span<const std::string> depends_on;
        Mark mark = Mark::Unvisited;
    };
    std::unordered_map<std::string_view, Node> nodes;
    nodes.reserve(steps.size());
    // Assignment replaces the earlier edges of a repeated id, unlike the level cut, which adds
    // them up.
    for (const auto& step : steps) nodes[step.id].depends_on = step.depends_on;

    struct Frame {
        std::string_view id;
        std::size_t next = 0;
    };
    // An explicit stack in place of recursion, so a long dependency chain cannot exhaust the call
    // stack. A node is InProgress exactly while it has a frame here.
    std::vector<Frame> stack;
    for (const auto& start : steps) {
        auto& root = nodes[start.id];
        if (root.mark != Mark::Unvisited) continue;
        root.mark = Mark::InProgress;
        stack.push_back({start.id, 0});
        while (!stack.empty()) {
            Frame& top = stack.back();
            Node& node = nodes[top.id];
            if (top.next == node.depends_on.size()) {
                node.mark = Mark::Finished;
                stack.pop_back();
                continue;
            }
            // `next` advances before any push, because `push_back` may move the frames and leave
            // `top` dangling.
            const std::string& dep = node.depends_on[top.next++];
            auto it = nodes.find(dep);
            if (it == nodes.end()) continue;
            switch (it->second.mark) {
                case Mark::Unvisited:
                    it->second.mark = Mark::InProgress;
                    stack.push_back({it->first, 0});
                    break;
                case Mark::Finished:
                    break;
                // The dependency is still on the stack, so the search below finds its frame. If a
                // needs b, b needs c and c needs b, the stack is a, b, c and the result is b, c,
                // without a.
                case Mark::InProgress: {
                    auto first = std::find_if(stack.begin(), stack.end(),
                                              [&](const Frame& f) { return f.id == dep; });
                    std::vector<std::string> cycle;
                    for (; first != stack.end(); ++first) cycle.emplace_back(first->id);
                    return cycle;
                }
            }
        }
    }
    return {};
}

}  // namespace velk::config::dag

namespace velk::config {

std::vector<dag::StepEdges> step_edges(const PipelineConfig& pipeline) {
    std::vector<dag::StepEdges> edges;
    edges.reserve(pipeline.steps.size());
    for (const auto& step : pipeline.steps) edges.push_back({step.id, step.depends_on});
    return edges;
}

std::expected<ExecutionPlan, ConfigError> ExecutionPlan::build(const PipelineConfig& pipeline) {
    const auto edges = step_edges(pipeline);
    dag::Levels result = dag::compute_levels(edges);
    if (!result.unplaced.empty())
        return std::unexpected(
            ConfigError(ConfigError::Cycle{pipeline.name, std::move(result.unplaced)}));
    return ExecutionPlan{std::move(result.levels)};
}

}  // namespace velk::config
