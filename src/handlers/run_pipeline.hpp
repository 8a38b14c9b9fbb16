// Running one pipeline of a project: the run handler, over the run's texts
// (run_texts), its admission, the steps' contexts, the substitution of
// placeholders and the run's stream, each in a header of its own.
#pragma once

#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "handlers/admission.hpp"
#include "handlers/run_stream.hpp"
#include "handlers/run_texts.hpp"
#include "handlers/step_context.hpp"
#include "handlers/substitution.hpp"
#include "runtime/mod.hpp"

namespace velk::handlers {

struct RunPipelineResult {
  std::string pipeline_name;
  bool success = false;
  std::optional<std::string> final_output;
  std::map<std::string, StepResult> step_results;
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
