// Time to cut large pipelines into levels and to validate them.
#include <chrono>
#include <cstdio>
#include <string>

#include "config/dag.hpp"
#include "config/workspace.hpp"

using velk::config::AgentStep;
using velk::config::ExecutionPlan;
using velk::config::PipelineConfig;
using velk::config::PipelineStep;

namespace {

// With chain set, each step depends on the one before, so 4 steps form a graph 4 deep; otherwise
// steps 1 to 3 all depend on step0 and the graph is 2 deep.
PipelineConfig make_pipeline(const char* name, int steps, bool chain) {
    PipelineConfig p;
    p.name = name;
    for (int i = 0; i < steps; ++i) {
        PipelineStep s;
        s.id = "step" + std::to_string(i);
        if (i > 0) s.depends_on.push_back(chain ? "step" + std::to_string(i - 1) : "step0");
        s.kind = AgentStep{"agent", "task"};
        p.steps.push_back(std::move(s));
    }
    return p;
}

// Keeps the shortest of the rounds, since other load on the machine only adds time. f runs once
// per round, so it must be repeatable.
template <class F>
double best_ms(F&& f, int rounds = 20) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    for (int n : {1000, 10000}) {
        for (bool chain : {true, false}) {
            const PipelineConfig p = make_pipeline(chain ? "chain" : "fan-out", n, chain);
            std::size_t levels = 0;
            // The level count is carried out of the lambda for the report; each round overwrites
            // it with the same plan's figure.
            const double plan = best_ms([&] { levels = ExecutionPlan::build(p)->levels.size(); });
            velk::config::AgentMap agents;
            // Each generated step names this agent, so the map given to validate has to hold it.
            agents["agent"].name = "agent";
            velk::config::PipelineMap pipelines;
            pipelines[p.name] = p;
            bool ok = false;
            // ok keeps the last round's outcome, printed beside the time so that a rejected
            // pipeline is visible.
            const double check = best_ms([&] {
                ok = velk::config::Workspace::validate(agents, pipelines, {}).has_value();
            });
            std::printf("%-8s %6d steps: plan %8.3f ms (%zu levels), validate %8.3f ms (%s)\n",
                        p.name.c_str(), n, plan, levels, check, ok ? "ok" : "FAILED");
        }
    }
    return 0;
}
