// Running one pipeline of a project: the run handler, the agent step loop
// and the tool step, with the records that pass between them.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>
#include "config/agent.hpp"
#include "config/dag.hpp"
#include "config/pipeline.hpp"
#include "config/yaml.hpp"
#include "core/uuid.hpp"
#include "engine/tool_context.hpp"
#include "events/bus.hpp"
#include "handlers/tool_calls.hpp"
#include "llm/provider.hpp"
#include "rezu/orchestrator.hpp"
#include "runtime/context_window.hpp"
#include "runtime/mod.hpp"
#include "runtime/tool_host.hpp"

namespace velk::handlers {

inline constexpr std::string_view kEngineSource = "engine";
inline constexpr std::string_view kWorkflowEndReason = "workflow_end";

// Error texts of a run.
inline constexpr std::string_view kErrPipelineNotFound = "pipeline '{}' not found. Available: {}";
inline constexpr std::string_view kErrStepNotFound = "step '{}' not found in pipeline config";
inline constexpr std::string_view kErrAgentNotFound = "agent '{}' not found for step '{}'";
inline constexpr std::string_view kErrStepPanicked = "step task panicked: {}";
inline constexpr std::string_view kErrMissingInput = "missing required input '{}' for pipeline '{}'";
// The error of a run that was asked to stop (Ctrl-C).
inline constexpr std::string_view kErrInterrupted = "interrupted";
// The error of a run one of whose rows the store refused (the store's error
// fills the braces, e.g. "connection error: database or disk is full"): the
// run's outcome is failed, and the step whose event was refused stopped at
// once. A run whose own end events were refused fails with kErrEndRefused.
inline constexpr std::string_view kErrRowRefused = "the event store refused a row of the run: {}";
inline constexpr std::string_view kErrEndRefused = "the event store refused the run's end: {}";
inline constexpr std::string_view kErrStoreGone = "the run's events are not in the store: {}";
// The error result of a call whose judgement the store refused: it was not run.
inline constexpr std::string_view kErrCallUnrecorded = "not run: the event store refused its record";
// How long a failed run waits, in all, for the other steps of its level.
inline constexpr std::chrono::seconds kStepStopWait{5};
// Error texts of an agent step.
inline constexpr std::string_view kErrContextBuild = "[{}] context build failed: {}";
inline constexpr std::string_view kErrLlmCall = "[{}] LLM call failed: {}";
inline constexpr std::string_view kErrUnexpectedMessage = "[{}] unexpected message type from LLM";
inline constexpr std::string_view kErrSerializeArgs = "[{}] failed to serialize args: {}";
// Result texts of a tool call that did not run or failed.
inline constexpr std::string_view kToolError = "[tool error] {}";
inline constexpr std::string_view kDeniedByPolicy = "[denied by policy] {}";
inline constexpr std::string_view kRejectedByHuman = "[rejected by human]";
inline constexpr std::string_view kNoApprovalHandler = "[requires approval but no approval handler configured]";
inline constexpr std::string_view kMaxIterations = "[max iterations ({}) reached without final answer]";
// The error text of a call of a tool the step did not offer.
inline constexpr std::string_view kErrToolNotOffered = "tool '{}' is not available to this agent";

inline constexpr std::size_t kTaskOutputBytes = 2000;
inline constexpr std::size_t kPreviewBytes = 200;
inline constexpr std::size_t kContentPreviewBytes = 100;
inline constexpr std::size_t kDescriptionTaskBytes = 80;
inline constexpr float kAgentTemperature = 0.7f;
inline constexpr std::uint32_t kAgentMaxTokens = 4096;

// Outputs of steps taken over from a parent run by a fork-resume.
struct ResumeSeed {
  std::map<std::string, std::string> frozen_outputs;
  std::set<std::string> frozen_step_ids;
};

struct RunPipelineRequest {
  std::string pipeline;
  std::optional<std::string> stream_id;  // absent: a fresh run on a new stream
  std::optional<ResumeSeed> resume;
  std::map<std::string, std::string> inputs;
  core::Uuid correlation_id;
  // The run's ledger, when its caller keeps a share of it (the serve router):
  // whoever closes it first owns the run's end. None: the run makes its own.
  RunLedgerPtr ledger;

  // A fresh request with a new random correlation id.
  static RunPipelineRequest create(std::string pipeline, std::map<std::string, std::string> inputs);
};

struct StepResult {
  std::string step_id;
  std::string agent_name;  // the agent's name, or "tool:<tool>"
  std::string output;
  std::uint64_t iterations = 0;
  bool success = false;
  bool operator==(const StepResult&) const = default;
};

struct RunPipelineResult {
  std::string pipeline_name;
  bool success = false;
  std::optional<std::string> final_output;
  std::map<std::string, StepResult> step_results;
};

// Everything one agent step works with.
struct AgentStepContext {
  config::AgentConfig agent;
  std::string step_id;
  std::string task;     // placeholders already substituted
  std::string context;  // outputs of the step's dependencies; may be empty
  std::string stream_id;
  std::string project_root;
  std::optional<std::string> approval_channel;
  std::chrono::milliseconds approval_timeout = rezu::kDefaultApprovalTimeout;
  std::shared_ptr<const llm::LlmProvider> provider;
  rezu::OrchestratorHandle orchestrator;
  events::EventBusPtr bus;
  events::EventStorePtr store;
  std::shared_ptr<runtime::ToolHost> tools;
  engine::RunMemoryPtr memory;
  core::Uuid correlation_id;
  std::uint64_t default_max_iterations = 10;
  runtime::ContextConfig context_config;
  RunLedgerPtr calls;  // what the run's steps publish
};

// What a tool step task holds.
struct ToolStepCaptures {
  std::string step_id;
  std::string tool;
  std::string stream_id;
  std::string project_root;
  std::optional<std::string> approval_channel;
  std::chrono::milliseconds approval_timeout = rezu::kDefaultApprovalTimeout;
  nlohmann::json args;
  events::EventBusPtr bus;
  rezu::OrchestratorHandle orchestrator;
  std::shared_ptr<runtime::ToolHost> tools;
  engine::RunMemoryPtr memory;
  core::Uuid correlation_id;
  RunLedgerPtr calls;  // what the run's steps publish
};

// Publishes `kind` on `stream_id` with source "engine" and the correlation
// id; the store's error when it refused the row.
events::StoreResult<void> emit_engine_event(events::EventBus& bus, std::string stream_id, events::EventKind kind,
                                            const core::Uuid& correlation_id);

// A tool step's YAML arguments as JSON, with "${inputs.NAME}" and
// "${steps.ID.output}" replaced in every string value.
nlohmann::json substitute_step_args(const config::YamlValue& args, const std::map<std::string, std::string>& inputs,
                                    const std::map<std::string, std::string>& outputs);

// An agent step's task text: inputs, then the outputs of earlier steps cut
// to 2000 bytes.
std::string substitute_task(std::string_view task, const std::map<std::string, std::string>& inputs,
                            const std::map<std::string, std::string>& outputs);

// The result text of one judged tool call (runs the tool when approved).
std::string tool_call_result(const rezu::ApprovalOutcome& outcome, runtime::ToolHost& tools, std::string_view tool,
                             std::string_view arguments, const engine::ToolExecutionContext& ctx,
                             std::stop_token stop);

// The loop of one agent step: a StepResult, or an error text that ends the run.
std::expected<StepResult, std::string> run_agent_step(AgentStepContext ctx, std::stop_token stop = {});

// One tool call without an LLM.
std::expected<StepResult, std::string> run_tool_step(ToolStepCaptures captures, std::stop_token stop = {});

// Whether `run_error` (the error of run_pipeline or run_admitted) says that
// the store refused a row of the run (kErrRowRefused, kErrEndRefused or
// kErrStoreGone): the run is failed, and what it recorded may lack rows,
// its end events included.
bool is_row_refusal(std::string_view run_error);

// The error of a run whose `inputs` lack what the pipeline needs:
// "missing required input '<name>' for pipeline '<pipeline>'" for each
// required input it declares and `inputs` lacks (declared order), then, with
// `undeclared`, for each NAME of an exact "${inputs.NAME}" in a step's `task`
// or `args` that is neither given nor declared (step order, each once); all
// joined by "; ". None when nothing is missing. A declared input that is not
// required and not given stays a literal placeholder.
std::optional<std::string> missing_required_inputs(const config::PipelineConfig& pipeline,
                                                   const std::map<std::string, std::string>& inputs,
                                                   bool undeclared = true);

// A request that passed every check of a run; nothing of it is written yet.
struct AdmittedRun {
  config::PipelineConfig pipeline;
  config::ExecutionPlan plan;
  RunPipelineRequest request;
  std::string stream_id;  // the request's, or a new "pipeline-<name>-<uuid>"
};

// The checks of a run, which write nothing: the pipeline exists ("pipeline
// '{}' not found. Available: {}"), its plan builds ("failed to build
// execution plan: {}"), and no input it needs is missing
// (missing_required_inputs; a resumed run is checked for its declared
// required inputs only, as its plan was).
std::expected<AdmittedRun, std::string> admit_run(const runtime::Runtime& runtime, RunPipelineRequest request);

// A run stream from its first write on, and the one owner of the rule that a
// stream that has been written to gets its end events, exactly once.
//
// Whoever writes the stream's first event marks it written; from then on
// the run ends here: `fail` or `complete` stop the steps' publications
// (RunLedger::close, so every tool call is completed and nothing of a step
// follows), publish WorkflowCompleted and, when the stream announces its
// completion (a fresh or a resumed run; the serve router announces its own),
// PipelineCompleted, and close the run's shell session. A stream destroyed
// written but not ended is ended as failed with "interrupted". A run whose
// ledger someone else closed first (the serve router, giving up on it past
// its stop's bound) publishes no end: its request was closed already.
class RunStream {
 public:
  // `ledger`: the run's ledger when the caller made it (none: a new one).
  RunStream(const runtime::Runtime& runtime, std::string stream_id, std::string pipeline,
            core::Uuid correlation_id, bool announces_completion, RunLedgerPtr ledger = nullptr);
  ~RunStream();
  RunStream(const RunStream&) = delete;
  RunStream& operator=(const RunStream&) = delete;

  const std::string& id() const { return stream_id_; }
  const core::Uuid& correlation_id() const { return correlation_id_; }
  const RunLedgerPtr& ledger() const { return ledger_; }

  // The stream has an event of this run (written just now, or before the
  // run began: the request of a served run).
  void mark_written() { written_ = true; }

  // Ends a failed run (nothing is published on a stream never written) and
  // gives the error back for the caller to return: the refusal_error when
  // there is one (a refused row is the cause, whatever the steps made of
  // it), else `error`.
  std::string fail(std::string error);

  // Ends a run that went through all its levels: WorkflowCompleted
  // {success}, ResponseReady when it succeeded with a final output, then
  // PipelineCompleted when announced. A run with a refused row ends as
  // failed instead, and its refusal_error is returned.
  std::optional<std::string> complete(bool success, const std::optional<std::string>& final_output);

  // The run's error when the store refused one of its rows (kErrRowRefused
  // with the first refusal) or its end events (kErrEndRefused), or when the
  // store's file is no longer where it was opened (kErrStoreGone); none
  // while every row is in.
  std::optional<std::string> refusal_error() const;

 private:
  void end(bool success, const std::optional<std::string>& final_output, const std::optional<std::string>& error);

  const runtime::Runtime& runtime_;
  std::string stream_id_;
  std::string pipeline_;
  core::Uuid correlation_id_;
  bool announces_;
  RunLedgerPtr ledger_;
  // Every refusal of a row of this stream, whoever published it, reaches the ledger.
  events::RefusalWatch refusals_;
  // The first refusal before the end events, and that of the end events.
  std::optional<events::StoreError> refused_before_end_;
  std::optional<events::StoreError> end_refused_;
  bool written_ = false;
  bool ended_ = false;
};

// Runs the pipeline named by the request: admit_run, then the start events
// of a fresh run (PipelineRequested) and of any run not resumed
// (WorkflowStarted), the levels, and the end (RunStream). Plan and step lines
// of a fresh run are printed to `out`. The error is one line of text. Each
// step runs with its own stop token; when a step fails with an error, or
// `stop` fires (then the error is "interrupted"), nothing new starts, the
// other steps of the level are asked to stop and awaited (at most
// kStepStopWait in all), and the run ends as failed. Nothing is published
// when admission fails.
std::expected<RunPipelineResult, std::string> run_pipeline(const runtime::Runtime& runtime,
                                                           RunPipelineRequest request, std::stop_token stop = {},
                                                           std::FILE* out = stdout);

// The levels and the end of an admitted run whose stream's opening events
// are written (by the caller, e.g. a fork): every error ends `stream`.
std::expected<RunPipelineResult, std::string> run_admitted(const runtime::Runtime& runtime, AdmittedRun run,
                                                           RunStream& stream, std::stop_token stop = {},
                                                           std::FILE* out = stdout);

}  // namespace velk::handlers
