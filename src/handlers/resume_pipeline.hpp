// Fork-resume: a new run of a recorded pipeline run from a chosen step. The
// steps outside the fork step's descendants are frozen (their recorded events
// are copied and their outputs reused); the fork step and its descendants run
// again with the current configuration. The parent stream is never changed.
// Also the pure helpers of a resume: the step sets it freezes and runs again.
#pragma once
#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>
#include "config/dag.hpp"
#include "config/pipeline.hpp"
#include "config/workspace.hpp"
#include "core/uuid.hpp"
#include "events/event.hpp"
#include "events/store/store.hpp"
#include "handlers/run_pipeline.hpp"
#include "handlers/run_plan.hpp"
#include "runtime/mod.hpp"

namespace velk::handlers {

using StepSet = std::set<std::string>;

// The node ids of every successful WorkflowNodeCompleted among `events`.
StepSet completed_steps(std::span<const events::Event> events);

// The ids of the pipeline's steps that are not in `reexecuted`.
StepSet frozen_steps(std::span<const config::PipelineStep> steps, const StepSet& reexecuted);

// The plan's step ids that belong to `set`, in level order.
std::vector<std::string> steps_in_plan_order(const config::ExecutionPlan& plan, const StepSet& set);

// Refusals of a fork, checked in this order before anything is written. The
// first: a stream of the parent run (its own, or a step's) whose chain does
// not verify, in the words of `velk verify -s` (events::kStreamChainBroken).
inline constexpr std::string_view kErrReadParent = "failed to read parent stream: {}";
inline constexpr std::string_view kErrParentEmpty = "parent stream '{}' has no events";
inline constexpr std::string_view kErrNotARun =
    "parent stream '{}' has no PipelineRequested event — not a pipeline run";
inline constexpr std::string_view kErrParentPipelineMissing = "pipeline '{}' from parent stream not found in current project";
inline constexpr std::string_view kErrForkStepMissing = "fork step '{}' not found in pipeline '{}'. Available: [{}]";
inline constexpr std::string_view kErrUpstreamIncomplete =
    "step '{}' is upstream of fork point '{}' but did not complete successfully in parent stream — cannot resume";
// A tool step makes no model call, so no output of it can be read back.
inline constexpr std::string_view kErrFrozenToolStep =
    "step '{}' is a tool step; its output cannot be carried into a fork. Fork at '{}' or before it.";
// Failures of the fork itself.
inline constexpr std::string_view kErrRereadParent = "failed to re-read parent stream: {}";
inline constexpr std::string_view kErrReadFrozen = "failed to read frozen sub-stream '{}': {}";
inline constexpr std::string_view kErrReconstruct =
    "could not reconstruct output for frozen step '{}' from parent stream — missing terminal LlmCallCompleted "
    "event";
inline constexpr std::string_view kErrRereadFrozen = "failed to re-read sub-stream '{}': {}";
inline constexpr std::string_view kErrAppend = "failed to append event: {}";
inline constexpr std::string_view kErrCopyFrozen = "failed to copy frozen event: {}";
inline constexpr std::string_view kFrozenDescription = "frozen from parent stream {}";
inline constexpr std::string_view kResumedUserMessage = "pipeline: {} (resumed)";

struct ResumeRequest {
  std::string parent_stream_id;  // the parent's run stream
  std::string fork_step;         // the step from which to run again
};

// A checked fork, as the current configuration sees it.
struct ResumePlan {
  std::string pipeline;                       // from the parent's PipelineRequested
  std::map<std::string, std::string> inputs;  // the parent's inputs
  std::string parent_stream_id;
  core::Uuid parent_correlation_id;           // a fresh one when the parent's had none
  std::string fork_step;
  std::vector<std::string> frozen;            // plan order
  std::vector<std::string> reexecuted;        // the fork step and its descendants, plan order
};

struct ResumeOutcome {
  std::string new_stream_id;
  std::vector<std::string> frozen;
  RunPipelineResult result;
};

// The fork step and every step depending on it, transitively. The fork id is
// always in the result, even when no step has that id.
StepSet downstream_steps(std::span<const config::PipelineStep> steps, const std::string& fork);

// Verifies the hash chain of the run stream `parent` and of each of its step
// streams ("<parent>:step:<id>"); the first that fails gives
// events::kStreamChainBroken. What a fork copies or reads must verify.
std::expected<void, std::string> verify_run_streams(events::EventStore& store, const std::string& parent);

// Validates a fork against the parent stream and the current workspace and
// describes it. Verifies the parent run's streams first (verify_run_streams),
// then reads the parent run stream; writes nothing. The error is the
// first failed check's text; each frozen step (in plan order) must have
// completed in the parent and be an agent step, and the parent's recorded
// inputs must hold every input the pipeline now requires
// (missing_required_inputs, declared inputs only).
std::expected<ResumePlan, std::string> build_resume_plan(events::EventStore& store, const config::Workspace& workspace,
                                                         const ResumeRequest& request);

// build_resume_plan over the runtime's store and workspace.
std::expected<ResumePlan, std::string> plan_resume(const runtime::Runtime& runtime, const ResumeRequest& request);

// The output a frozen step handed on in the parent: of the last LlmCallCompleted
// without tool calls of its sub-stream, the assistant text, else the preview.
std::optional<std::string> reconstruct_step_output(std::span<const events::Event> step_events);

// The output of each frozen step of `plan` (step id to text), read back from
// the parent's step streams in plan order; the first step that gives none
// fails ("failed to read frozen sub-stream '{}': {}" or "could not
// reconstruct output ..."). Reads only; what the dry run checks too.
std::expected<std::map<std::string, std::string>, std::string> reconstruct_frozen_outputs(events::EventStore& store,
                                                                                          const ResumePlan& plan);

// Appends `event` to the store directly, bypassing the bus (no subscriber
// sees it). Fails with "failed to append event: {}".
std::expected<void, std::string> append_event_direct(events::EventStore& store, events::Event& event);

// Carries the fork out: plans, settles every frozen output and admits the
// run (admit_run) before anything is written, then writes the new run's
// opening events and the frozen steps' copied events straight to the store,
// and runs the rest through run_admitted with a resume seed. The new stream
// is a RunStream from its first append on: any failure after it leaves what
// was appended and ends the stream as a failed run (WorkflowCompleted
// {false}, PipelineCompleted {false, the error}, published on the bus).
// Each frozen step is copied whole; `stop` is looked at between frozen steps
// (the error is then "interrupted"), and every copied ToolCallRequested has
// its ToolCallCompleted.
std::expected<ResumeOutcome, std::string> resume_pipeline(const runtime::Runtime& runtime, const ResumeRequest& request,
                                                          std::stop_token stop = {}, std::FILE* out = stdout);

}  // namespace velk::handlers
