// Cross-reference validation of a loaded workspace.
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/dag.hpp"
#include "config/workspace.hpp"

namespace velk::config {

namespace {

// The message templates are filled by position. Two string arguments swapped at a call still
// format without complaint, so check the argument order whenever one of these texts changes.
constexpr std::string_view kUnknownAgentTool = "agent `{}` references unknown tool `{}`";
constexpr std::string_view kUnknownStepAgent = "step `{}` references unknown agent `{}`";
constexpr std::string_view kUnknownStepTool = "tool step `{}` references unknown tool `{}`";
// Doubled braces are fmt's escape for literal ones: with the reference `fetch`, this prints
// `${steps.fetch.output}`. The referenced id is passed twice, once for each place it appears.
constexpr std::string_view kRefNotInDependsOn =
    "tool step `{}` references `${{steps.{}.output}}` in args but `{}` is not in depends_on";
constexpr std::string_view kRefUnknownStep = "tool step `{}` references unknown step `${{steps.{}.output}}`";
constexpr std::string_view kUnknownDependency = "step `{}` depends on unknown step `{}`";
constexpr std::string_view kUnknownOutputStep = "output references unknown step `{}`";
constexpr std::string_view kRepeatedStepId = "step id `{}` is given to more than one step";

constexpr std::string_view kHintKnownTools = "known tools: {}";
constexpr std::string_view kHintAgents = "available agents: {}";
constexpr std::string_view kHintSteps = "available steps: {}";
constexpr std::string_view kHintAddDependency = "add `{}` to step `{}`'s depends_on list";
constexpr std::string_view kHintUniqueIds = "give each step its own id";

constexpr std::string_view kAgentFile = "agents/{}.yml";
constexpr std::string_view kPipelineFile = "pipelines/{}.yml";

// This is searched for as plain text and not formatted, so its brace stays single, unlike those in
// the templates above.
constexpr std::string_view kRefOpen = "${steps.";
constexpr std::string_view kRefSuffix = ".output";

ConfigError invalid(std::string message, std::string hint, std::string file) {
    return ConfigError(ConfigError::Validation{std::move(message), std::move(hint), std::move(file)});
}

// Scans from left to right and resumes after each closing brace. In `run ${steps.fetch.output}
// now` the opening is found at offset 4, `inner` becomes `fetch.output` and the id kept is
// `fetch`.
void collect_from_text(std::string_view text, std::vector<std::string>& refs) {
    std::size_t from = 0;
    for (;;) {
        const auto open = text.find(kRefOpen, from);
        if (open == std::string_view::npos) return;
        const auto close = text.find('}', open);
        // An opening with no `}` after it ends the scan, since any later opening would lack one
        // too.
        if (close == std::string_view::npos) return;
        const std::string_view inner =
            text.substr(open + kRefOpen.size(), close - open - kRefOpen.size());
        // The strict `>` asks for a non-empty id: `${steps..output}` leaves just `.output` and is
        // passed over, as is `${steps.fetch.status}`. Only the final `.output` is cut off, so an
        // id may itself contain dots.
        if (inner.size() > kRefSuffix.size() && inner.ends_with(kRefSuffix)) {
            const std::string_view id = inner.substr(0, inner.size() - kRefSuffix.size());
            // The caller hands the same `refs` to each text of a value, so this search keeps ids
            // unique across all of them, not just within one text.
            if (std::find(refs.begin(), refs.end(), id) == refs.end()) refs.emplace_back(id);
        }
        from = close + 1;
    }
}

// Collects the ids of all steps before looking any up, so a step may refer to one written later.
// Steps are then checked in written order, followed by the pipeline's output and last by the
// search for cycles; the first failure ends the run.
std::expected<void, ConfigError> validate_pipeline(const PipelineConfig& pipeline,
                                                   const AgentMap& agents,
                                                   const KnownToolSources& sources,
                                                   const std::string& known_tools_hint,
                                                   const std::string& file) {
    // Step ids in order; a repeated one would leave one of its steps unrun.
    std::vector<std::string_view> ids;
    // Both containers hold views into `pipeline.steps`, which must stay unchanged while they live.
    // The set answers lookups, and the vector keeps the written order for the hint.
    std::set<std::string_view> id_set;
    for (const auto& step : pipeline.steps) {
        if (!id_set.insert(step.id).second)
            return std::unexpected(invalid(fmt::format(kRepeatedStepId, step.id), std::string(kHintUniqueIds), file));
        ids.push_back(step.id);
    }
    const std::string steps_hint = fmt::format(kHintSteps, fmt::join(ids, ", "));
    auto is_step = [&](std::string_view id) { return id_set.contains(id); };

    for (const auto& step : pipeline.steps) {
        if (const AgentStep* a = step.agent()) {
            if (!agents.contains(a->agent)) {
                // `agents` is a sorted map, so the hint lists the names in the same order on each
                // run.
                std::vector<std::string_view> names;
                for (const auto& [name, agent] : agents) names.push_back(name);
                return std::unexpected(invalid(fmt::format(kUnknownStepAgent, step.id, a->agent),
                                               fmt::format(kHintAgents, fmt::join(names, ", ")),
                                               file));
            }
        } else if (const ToolStep* t = step.tool()) {
            // With Python tool files present an unknown name passes here, and `check_loaded_tools`
            // has to catch it once the tools are loaded.
            if (!is_known_tool(sources, t->tool) && !sources.python_tool_files) {
                return std::unexpected(invalid(fmt::format(kUnknownStepTool, step.id, t->tool),
                                               known_tools_hint, file));
            }
            std::vector<std::string> refs;
            collect_step_output_refs(t->args, refs);
            for (const auto& ref : refs) {
                if (ref == step.id) continue;
                if (std::find(step.depends_on.begin(), step.depends_on.end(), ref) ==
                    step.depends_on.end()) {
                    return std::unexpected(
                        invalid(fmt::format(kRefNotInDependsOn, step.id, ref, ref),
                                fmt::format(kHintAddDependency, ref, step.id), file));
                }
                // Reached only for a reference that is listed in `depends_on`. An id that no step
                // has is thus reported as a bad placeholder here, before the dependency loop below
                // would report it as a bad dependency.
                if (!is_step(ref)) {
                    return std::unexpected(
                        invalid(fmt::format(kRefUnknownStep, step.id, ref), steps_hint, file));
                }
            }
        }
        // Runs for agent steps and tool steps alike.
        for (const auto& dep : step.depends_on) {
            if (!is_step(dep)) {
                return std::unexpected(
                    invalid(fmt::format(kUnknownDependency, step.id, dep), steps_hint, file));
            }
        }
    }

    if (pipeline.output && !is_step(pipeline.output->step)) {
        return std::unexpected(
            invalid(fmt::format(kUnknownOutputStep, pipeline.output->step), steps_hint, file));
    }

    // Comes last, when every id in `depends_on` is known to name a step and no id is repeated. An
    // empty result from `find_cycle` means there is no cycle.
    const auto edges = step_edges(pipeline);
    if (auto cycle = dag::find_cycle(edges); !cycle.empty())
        return std::unexpected(ConfigError(ConfigError::Cycle{pipeline.name, std::move(cycle)}));
    return {};
}

}  // namespace

// `Workspace::load` records the real file, which need not match the name: an agent `bot` declared
// in `main.yaml` is shown as `agents/main.yaml`. The fallback serves callers that validate without
// a file table.
std::string SourceFiles::agent(const std::string& name) const {
    auto it = agents.find(name);
    return it != agents.end() ? it->second : fmt::format(kAgentFile, name);
}

std::string SourceFiles::pipeline(const std::string& name) const {
    auto it = pipelines.find(name);
    return it != pipelines.end() ? it->second : fmt::format(kPipelineFile, name);
}

void collect_step_output_refs(const YamlValue& value, std::vector<std::string>& refs) {
    switch (value.kind()) {
        case YamlValue::Kind::String:
            collect_from_text(value.scalar_text(), refs);
            break;
        case YamlValue::Kind::Sequence:
            for (const auto& item : value.items()) collect_step_output_refs(item, refs);
            break;
        case YamlValue::Kind::Mapping:
            // Keys are walked like values, so a placeholder used as a mapping key also needs its
            // dependency.
            for (const auto& [key, item] : value.entries()) {
                collect_step_output_refs(key, refs);
                collect_step_output_refs(item, refs);
            }
            break;
        default:
            break;
    }
}

// Agents are checked before pipelines, each in name order because the maps are sorted, so the same
// workspace gives the same first error.
std::expected<void, ConfigError> Workspace::validate(const AgentMap& agents,
                                                     const PipelineMap& pipelines,
                                                     const KnownToolSources& sources,
                                                     const SourceFiles& files) {
    // Built once and shared by the agent loop and each pipeline, all of which report unknown tools
    // with it.
    const std::string known_tools_hint =
        fmt::format(kHintKnownTools, fmt::join(known_tool_names(sources), ", "));

    for (const auto& [name, agent] : agents) {
        for (const auto& tool : agent.tools) {
            if (!is_known_tool(sources, tool) && !sources.python_tool_files) {
                return std::unexpected(invalid(fmt::format(kUnknownAgentTool, agent.name, tool),
                                               known_tools_hint, files.agent(name)));
            }
        }
    }
    for (const auto& [name, pipeline] : pipelines)
        if (auto r = validate_pipeline(pipeline, agents, sources, known_tools_hint, files.pipeline(name)); !r)
            return r;
    return {};
}

// Repeats the tool-name checks of `validate` without the allowance for Python files: here a name
// that is neither known nor loaded is an error. Ids, dependencies and cycles are not looked at
// again.
std::expected<void, ConfigError> Workspace::check_loaded_tools(
    const std::function<bool(std::string_view)>& loaded) const {
    const KnownToolSources sources = known_tool_sources();
    // `loaded` is asked only about names the static test does not know. It must hold a callable,
    // as calling an empty `std::function` throws.
    auto known = [&](std::string_view name) { return is_known_tool(sources, name) || loaded(name); };
    // A lambda, so the list of names is put together only when an error needs it.
    auto hint = [&] { return fmt::format(kHintKnownTools, fmt::join(known_tool_names(sources), ", ")); };
    for (const auto& [name, agent] : agents) {
        for (const auto& tool : agent.tools) {
            if (!known(tool)) {
                return std::unexpected(invalid(fmt::format(kUnknownAgentTool, agent.name, tool), hint(),
                                               files.agent(name)));
            }
        }
    }
    for (const auto& [name, pipeline] : pipelines) {
        for (const auto& step : pipeline.steps) {
            // Null for a step that is not a tool step, which the test below then skips.
            const ToolStep* t = step.tool();
            if (t && !known(t->tool)) {
                return std::unexpected(invalid(fmt::format(kUnknownStepTool, step.id, t->tool), hint(),
                                               files.pipeline(name)));
            }
        }
    }
    return {};
}

}  // namespace velk::config
