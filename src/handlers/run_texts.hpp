// The texts and limits of a run and its steps: error texts, result texts of
// calls that did not run, and the sizes and settings a run keeps to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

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
// How long a run that announces its end (fresh or resumed) goes on trying
// the rows of its end the store refused, before it leaves them.
inline constexpr std::chrono::seconds kEndRowsRetryBound{5};
// Written on the error stream when such a run's end could not be stored:
// its stream, its correlation id and the store's error. `velk runs` shows
// the run as running.
inline constexpr std::string_view kRunLeftOpenLine =
    "velk: the end of the run of stream '{}' (corr={}) could not be stored; the run stays open: {}\n";
// Written on the error stream when a row of such a run after its stored end
// (its shell session's close) could not be stored: the stream, the error.
// The run's outcome stands as stored.
inline constexpr std::string_view kAfterEndRefusedLine =
    "velk: a row of the run of stream '{}' after its end could not be stored: {}\n";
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
// A call refused at once because the approval channel that was to ask did
// not start; the braces hold which and why.
inline constexpr std::string_view kApprovalNotAsked = "[requires approval but nobody could be asked: {}]";
inline constexpr std::string_view kMaxIterations = "[max iterations ({}) reached without final answer]";
// The error text of a call of a tool the step did not offer.
inline constexpr std::string_view kErrToolNotOffered = "tool '{}' is not available to this agent";

inline constexpr std::size_t kTaskOutputBytes = 2000;
inline constexpr std::size_t kPreviewBytes = 200;
inline constexpr std::size_t kContentPreviewBytes = 100;
inline constexpr std::size_t kDescriptionTaskBytes = 80;
inline constexpr float kAgentTemperature = 0.7f;
inline constexpr std::uint32_t kAgentMaxTokens = 4096;

// Whether `run_error` (the error of run_pipeline or run_admitted) says that
// the store refused a row of the run (kErrRowRefused, kErrEndRefused or
// kErrStoreGone): the run is failed, and what it recorded may lack rows,
// its end events included.
bool is_row_refusal(std::string_view run_error);

}  // namespace velk::handlers
