/*
 * Starts a new pipeline run from an earlier run's recorded events, reusing the results of the
 * steps that the fork step does not affect. build_resume_plan checks the parent run and splits the
 * current pipeline's steps into a frozen list and a rerun list; reconstruct_frozen_outputs then
 * reads the frozen steps' texts back from their step streams. resume_pipeline ties these together:
 * it plans, collects outputs and has the run admitted, and only then writes. ForkWriter and
 * open_fork fill the opening of the new stream under one correlation id, before run_admitted takes
 * over with the frozen outputs as its seed.
 */
#include "handlers/resume_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace velk::handlers {

// One success is enough: a failed completion is skipped, not subtracted, so a node that failed and
// later succeeded counts as done.
StepSet completed_steps(std::span<const events::Event> events) {
  StepSet done;
  for (const auto& e : events) {
    if (auto* c = e.kind.get_if<events::WorkflowNodeCompleted>(); c && c->success) done.insert(c->node_id);
  }
  return done;
}

// This is wider than "upstream of the fork": with b and c both depending on a, a fork at b reruns
// {b} and freezes {a, c}, though c is only a sibling.
StepSet frozen_steps(std::span<const config::PipelineStep> steps, const StepSet& reexecuted) {
  StepSet frozen;
  for (const auto& s : steps)
    if (!reexecuted.contains(s.id)) frozen.insert(s.id);
  return frozen;
}

// The order comes from the plan's levels, not from the sorted set. An id in `set` that the plan
// does not hold is dropped silently.
std::vector<std::string> steps_in_plan_order(const config::ExecutionPlan& plan, const StepSet& set) {
  std::vector<std::string> out;
  for (const auto& level : plan.levels)
    for (const auto& id : level)
      if (set.contains(id)) out.push_back(id);
  return out;
}

}  // namespace velk::handlers

namespace velk::handlers {

namespace {

// The one place that spells a step stream's name; reading the parent, copying and the prefix
// search all rely on the same form.
std::string step_stream(const std::string& run_stream, const std::string& step) {
  return fmt::format("{}:step:{}", run_stream, step);
}

}  // namespace

// Walks the dependency edges backwards with an explicit stack. For a, b(a), c(b), d(a) and fork b:
// b is taken, c is pushed because it depends on b, and the result is {b, c}.
StepSet downstream_steps(std::span<const config::PipelineStep> steps, const std::string& fork) {
  StepSet result;
  std::vector<std::string> stack{fork};
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    // An id already in the result was expanded before. Skipping it handles a step reached by two
    // paths, and also ends the walk if the dependencies form a cycle, since this runs on the raw
    // steps.
    if (!result.insert(id).second) continue;
    for (const auto& s : steps)
      if (std::find(s.depends_on.begin(), s.depends_on.end(), id) != s.depends_on.end()) stack.push_back(s.id);
  }
  return result;
}

std::expected<void, std::string> verify_run_streams(events::EventStore& store, const std::string& parent) {
  std::vector<std::string> streams{parent};
  auto listed = store.list_streams();
  if (!listed) return std::unexpected(fmt::format(fmt::runtime(kErrReadParent), listed.error().message()));
  // An empty step name gives the bare prefix. Its ":step:" part keeps runs apart: parent "run-1"
  // looks for "run-1:step:", which does not match "run-10:step:a".
  const std::string step_prefix = step_stream(parent, "");
  for (const auto& [id, count] : *listed)
    if (id.starts_with(step_prefix)) streams.push_back(id);
  for (const auto& stream : streams) {
    if (auto n = store.verify_chain(stream); !n)
      return std::unexpected(fmt::format(fmt::runtime(events::kStreamChainBroken), stream, n.error().message()));
  }
  return {};
}

std::expected<ResumePlan, std::string> build_resume_plan(events::EventStore& store, const config::Workspace& workspace,
                                                         const ResumeRequest& request) {
  const std::string& parent = request.parent_stream_id;
  // A fork copies only history whose chain holds; checked before anything
  // of the parent is read, since a reader trusts the columns verify checks.
  if (auto verified = verify_run_streams(store, parent); !verified) return std::unexpected(verified.error());
  auto events = store.read_stream(parent, 1);
  if (!events) return std::unexpected(fmt::format(fmt::runtime(kErrReadParent), events.error().message()));
  if (events->empty()) return std::unexpected(fmt::format(fmt::runtime(kErrParentEmpty), parent));

  // Points into `events`, so that vector must stay alive and unchanged until the plan is returned.
  // The first PipelineRequested wins.
  const events::PipelineRequested* requested = nullptr;
  std::optional<core::Uuid> requested_correlation;
  for (const auto& e : *events) {
    if (const auto* r = e.kind.get_if<events::PipelineRequested>()) {
      requested = r;
      requested_correlation = e.correlation_id;
      break;
    }
  }
  if (!requested) return std::unexpected(fmt::format(fmt::runtime(kErrNotARun), parent));

  // The recorded name is looked up in today's workspace, so the steps below are the current ones.
  // A step added since the parent ran, and not downstream of the fork, ends up frozen and is
  // refused as incomplete.
  auto found = workspace.pipelines.find(requested->pipeline);
  if (found == workspace.pipelines.end())
    return std::unexpected(fmt::format(fmt::runtime(kErrParentPipelineMissing), requested->pipeline));
  const config::PipelineConfig& pipeline = found->second;

  const auto& steps = pipeline.steps;
  // Needed because downstream_steps returns the fork id even if no step has it; an unknown id
  // would otherwise freeze the whole pipeline and leave nothing to run again.
  if (std::none_of(steps.begin(), steps.end(), [&](const auto& s) { return s.id == request.fork_step; })) {
    std::string ids;
    for (const auto& s : steps) ids += (ids.empty() ? "" : ", ") + s.id;
    return std::unexpected(
        fmt::format(fmt::runtime(kErrForkStepMissing), request.fork_step, requested->pipeline, ids));
  }

  auto plan = wrap_plan_error(config::ExecutionPlan::build(pipeline));
  if (!plan) return std::unexpected(std::move(plan.error()));

  const StepSet reexecuted = downstream_steps(steps, request.fork_step);
  const StepSet frozen = frozen_steps(steps, reexecuted);
  const StepSet completed = completed_steps(*events);
  std::vector<std::string> frozen_order = steps_in_plan_order(*plan, frozen);
  // Going through the steps in plan order makes the error name the earliest unusable step.
  for (const auto& id : frozen_order) {
    if (!completed.contains(id))
      return std::unexpected(fmt::format(fmt::runtime(kErrUpstreamIncomplete), id, request.fork_step));
    // The search cannot come up empty, since each frozen id was taken from `steps`; that is why
    // the iterator is used without a check against end().
    auto step = std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.id == id; });
    if (step->tool()) return std::unexpected(fmt::format(fmt::runtime(kErrFrozenToolStep), id, id));
  }
  // The fork runs with the parent's recorded inputs: a required input the
  // pipeline gained since is refused here, as the run would refuse it.
  if (auto missing = missing_required_inputs(pipeline, requested->inputs, false))
    return std::unexpected(std::move(*missing));

  // Filled by position. `frozen` and `reexecuted` have the same type, so swapping them here or in
  // the struct would still compile and would rerun the wrong steps.
  return ResumePlan{requested->pipeline,
                    requested->inputs,
                    parent,
                    requested_correlation ? *requested_correlation : core::Uuid::new_v4(),
                    request.fork_step,
                    std::move(frozen_order),
                    steps_in_plan_order(*plan, reexecuted)};
}

std::expected<ResumePlan, std::string> plan_resume(const runtime::Runtime& runtime, const ResumeRequest& request) {
  return build_resume_plan(*runtime.store, *runtime.workspace, request);
}

std::optional<std::string> reconstruct_step_output(std::span<const events::Event> step_events) {
  // Scans from the end, so the latest call without tool calls decides. With calls recorded as text
  // "x", text "y", then one with tool calls, the last is passed over and "y" is returned.
  for (auto it = step_events.rbegin(); it != step_events.rend(); ++it) {
    const auto* done = it->kind.get_if<events::LlmCallCompleted>();
    if (!done || done->has_tool_calls) continue;
    if (done->response_message) {
      const auto* assistant = std::get_if<events::Message::Assistant>(&done->response_message->value);
      if (assistant && assistant->content) return *assistant->content;
    }
    // Reached when the message is absent, is not an assistant message or has no content. Earlier
    // calls are not tried, as their text would not be the step's final answer.
    return done->content_preview;
  }
  return std::nullopt;
}

std::expected<std::map<std::string, std::string>, std::string> reconstruct_frozen_outputs(events::EventStore& store,
                                                                                          const ResumePlan& plan) {
  std::map<std::string, std::string> outputs;
  for (const auto& id : plan.frozen) {
    const std::string sub = step_stream(plan.parent_stream_id, id);
    auto sub_events = store.read_stream(sub, 1);
    if (!sub_events) return std::unexpected(fmt::format(fmt::runtime(kErrReadFrozen), sub, sub_events.error().message()));
    auto output = reconstruct_step_output(*sub_events);
    if (!output) return std::unexpected(fmt::format(fmt::runtime(kErrReconstruct), id));
    outputs[id] = std::move(*output);
  }
  return outputs;
}

std::expected<void, std::string> append_event_direct(events::EventStore& store, events::Event& event) {
  if (auto r = store.append(event); !r) return std::unexpected(fmt::format(fmt::runtime(kErrAppend), r.error().message()));
  return {};
}

namespace {

// The new stream's events, each a new event with source "engine" and the
// fork's correlation id, appended straight to the store.
class ForkWriter {
 public:
  ForkWriter(events::EventStore& store, core::Uuid correlation_id) : store_(store), corr_(correlation_id) {}

  std::expected<void, std::string> append(std::string stream_id, events::EventKind kind) {
    auto event = events::Event::create(std::move(stream_id), std::move(kind), std::string(kEngineSource));
    // Set before the append, because the event is stored as it stands at that moment.
    event.correlation_id = corr_;
    return append_event_direct(store_, event);
  }

  // Copies the parent step stream's events, in order, to `new_sub`; each
  // keeps its timestamp, kind and source. Every ToolCallRequested copied
  // gets its ToolCallCompleted, even when the copy stops partway or the
  // parent never recorded one: a fork holds no open tool call.
  std::expected<void, std::string> copy_step(std::vector<events::Event> parent_sub, const std::string& new_sub) {
    std::vector<std::string> open;  // call ids, in request order
    std::expected<void, std::string> copied;
    for (auto& original : parent_sub) {
      // The kind and source are moved out of the parent's event, which is why parent_sub is taken
      // by value and why the code below inspects `copy` rather than `original`.
      events::Event copy{core::Uuid::new_v4(), new_sub,      0, original.timestamp, std::move(original.kind),
                         corr_,                std::nullopt, std::move(original.source)};
      // Goes to the store itself instead of through append(), which would create a new event with
      // the engine as its source. On failure the loop ends before the event is tracked, so an
      // unstored request is not counted as open.
      if (auto r = store_.append(copy); !r) {
        copied = std::unexpected(fmt::format(fmt::runtime(kErrCopyFrozen), r.error().message()));
        break;
      }
      if (const auto* requested = copy.kind.get_if<events::ToolCallRequested>()) {
        open.push_back(requested->call_id);
      } else if (const auto* done = copy.kind.get_if<events::ToolCallCompleted>()) {
        // Removes a single entry, so a call id requested twice needs two completions. A completion
        // with no open request is copied but changes nothing here.
        if (auto it = std::find(open.begin(), open.end(), done->call_id); it != open.end()) open.erase(it);
      }
    }
    const std::string stopped = fmt::format(fmt::runtime(kToolError), kErrToolCallStopped);
    // Runs after a full copy and after a broken one. Requests A and B with a completion for A
    // leave [B], so one error result is written, for B.
    for (const auto& call_id : open) {
      auto r = append(new_sub, events::ToolCallCompleted{.call_id = call_id,
                                                         .result = stopped,
                                                         .result_preview = stopped,
                                                         .is_error = true,
                                                         .duration_ms = 0});
      // The first error is the one reported; a failure while closing calls does not replace a copy
      // error, and the remaining calls are still attempted.
      if (!r && copied) copied = std::unexpected(std::move(r.error()));
    }
    return copied;
  }

 private:
  events::EventStore& store_;
  core::Uuid corr_;
};

// The fork's opening after its PipelineRequested: ResumeForked,
// WorkflowStarted, then each frozen step copied whole. `stop` is looked at
// between frozen steps only.
std::expected<void, std::string> open_fork(events::EventStore& store, ForkWriter& writer, const ResumePlan& plan,
                                           const std::vector<events::Event>& parent_events,
                                           const std::string& stream, std::uint64_t node_count,
                                           const std::stop_token& stop) {
  if (auto r = writer.append(stream, events::ResumeForked{.parent_stream_id = plan.parent_stream_id,
                                                          .parent_correlation_id = plan.parent_correlation_id,
                                                          .fork_at_step = plan.fork_step});
      !r)
    return r;
  if (auto r = writer.append(stream, events::WorkflowStarted{
                                         .user_message = fmt::format(fmt::runtime(kResumedUserMessage), plan.pipeline),
                                         .node_count = node_count});
      !r)
    return r;

  for (const auto& id : plan.frozen) {
    // Checked before the step's first event, so an interruption leaves no step started but not
    // completed in the new stream.
    if (stop.stop_requested()) return std::unexpected(std::string(kErrInterrupted));
    // Fallback text, kept only when the parent stream has no WorkflowNodeStarted for this step.
    std::string description = fmt::format(fmt::runtime(kFrozenDescription), plan.parent_stream_id);
    for (const auto& e : parent_events) {
      const auto* started = e.kind.get_if<events::WorkflowNodeStarted>();
      if (started && started->node_id == id) {
        description = started->description;
        break;
      }
    }
    if (auto r = writer.append(stream, events::WorkflowNodeStarted{.node_id = id, .description = std::move(description)});
        !r)
      return r;
    const std::string parent_sub = step_stream(plan.parent_stream_id, id);
    // Read again because reconstruct_frozen_outputs kept only the output texts, while the copy
    // needs the whole event list.
    auto sub_events = store.read_stream(parent_sub, 1);
    if (!sub_events)
      return std::unexpected(fmt::format(fmt::runtime(kErrRereadFrozen), parent_sub, sub_events.error().message()));
    if (auto r = writer.copy_step(std::move(*sub_events), step_stream(stream, id)); !r) return r;
    // Success can be stated because build_resume_plan refused any frozen step without a successful
    // completion. It also lets the fork serve as a parent later: completed_steps will find these
    // steps in the new stream.
    if (auto r = writer.append(stream, events::WorkflowNodeCompleted{.node_id = id, .success = true}); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<ResumeOutcome, std::string> resume_pipeline(const runtime::Runtime& runtime, const ResumeRequest& request,
                                                          std::stop_token stop, std::FILE* out) {
  // Admission: every check and every read of the parent, before the first write.
  auto plan = plan_resume(runtime, request);
  if (!plan) return std::unexpected(std::move(plan.error()));
  events::EventStore& store = *runtime.store;
  // The plan carries ids and inputs but not the events, which open_fork needs for the steps'
  // descriptions.
  auto parent_events = store.read_stream(plan->parent_stream_id, 1);
  if (!parent_events)
    return std::unexpected(fmt::format(fmt::runtime(kErrRereadParent), parent_events.error().message()));
  auto frozen_outputs = reconstruct_frozen_outputs(store, *plan);
  if (!frozen_outputs) return std::unexpected(std::move(frozen_outputs.error()));
  const std::string stream = fmt::format("pipeline-{}-{}", plan->pipeline, core::Uuid::new_v4().to_string());
  // Shared by the admitted run, the RunStream and the ForkWriter, so the copied opening and the
  // steps run afterwards carry the same id.
  const core::Uuid corr = core::Uuid::new_v4();
  // The outputs are moved into the seed, but plan->frozen is copied, since open_fork and the
  // returned outcome still use it.
  auto admitted = admit_run(
      runtime, RunPipelineRequest{plan->pipeline, stream,
                                  ResumeSeed{std::move(*frozen_outputs), StepSet(plan->frozen.begin(), plan->frozen.end())},
                                  own_inputs(plan->inputs), corr});
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // Counts frozen and rerun steps alike: levels of 1, 2 and 1 steps give 4. It must be taken
  // before `admitted` is moved into run_admitted.
  std::uint64_t node_count = 0;
  for (const auto& level : admitted->plan.levels) node_count += level.size();

  // Opening. From the first write on, every error ends the new stream
  // (RunStream), so that it never looks like a run still going.
  RunStream run_stream(runtime, stream, plan->pipeline, corr, true);
  ForkWriter writer(store, corr);
  // If this first append fails, the error is returned without run_stream.fail, as the new stream
  // has no opening event to close off. Later errors from open_fork do go through fail.
  if (auto r = writer.append(stream, events::PipelineRequested{.pipeline = plan->pipeline, .inputs = plan->inputs});
      !r)
    return std::unexpected(std::move(r.error()));
  run_stream.mark_written();
  if (auto r = open_fork(store, writer, *plan, *parent_events, stream, node_count, stop); !r)
    return std::unexpected(run_stream.fail(std::move(r.error())));

  // The levels and the end.
  auto result = run_admitted(runtime, std::move(*admitted), run_stream, std::move(stop), out);
  if (!result) return std::unexpected(std::move(result.error()));
  return ResumeOutcome{stream, std::move(plan->frozen), std::move(*result)};
}

}  // namespace velk::handlers
