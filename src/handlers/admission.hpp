// A run's request and the checks it passes before anything of it is
// written: the pipeline, its plan and its inputs.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "config/dag.hpp"
#include "config/pipeline.hpp"
#include "core/uuid.hpp"
#include "handlers/run_ledger.hpp"
#include "runtime/mod.hpp"

namespace velk::handlers {

// Outputs of steps taken over from a parent run by a fork-resume.
struct ResumeSeed {
  std::map<std::string, std::string> frozen_outputs;
  std::set<std::string> frozen_step_ids;
};

// A run's inputs, shared and never changed: a served run reads them from the
// request event that carried them instead of holding a copy of a long input.
using RunInputs = std::shared_ptr<const std::map<std::string, std::string>>;

// Inputs of their own, for a caller that holds none shared.
RunInputs own_inputs(std::map<std::string, std::string> inputs);

struct RunPipelineRequest {
  std::string pipeline;
  std::optional<std::string> stream_id;  // absent: a fresh run on a new stream
  std::optional<ResumeSeed> resume;
  RunInputs inputs;  // never null
  core::Uuid correlation_id;
  // The run's ledger, when its caller keeps a share of it (the serve router):
  // whoever closes it first owns the run's end. None: the run makes its own.
  RunLedgerPtr ledger;
  // Whether the result carries the steps' results. A caller that uses only
  // the final output (the serve router, `velk run`) asks for none: the final
  // output, which may be a long text, is then not copied back into its step's
  // result.
  bool keep_step_results = true;

  // A fresh request with a new random correlation id.
  static RunPipelineRequest create(std::string pipeline, std::map<std::string, std::string> inputs);
};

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

}  // namespace velk::handlers
