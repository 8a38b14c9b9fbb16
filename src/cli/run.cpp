/*
 * Runs one pipeline from the command line and turns its result into console text and an Outcome.
 * The command body executes inside run_stoppable, which links SIGINT and SIGTERM to a stop token
 * and picks the exit status after an interruption. Within it, the project is loaded and the inputs
 * are checked before the runtime is built; then approvals start, the pipeline runs and the runtime
 * is shut down before any result is reported. Once the runtime exists, each way out must pass
 * through shutdown_runtime.
 */
#include "cli/run.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <stop_token>

#include "cli/approval_start.hpp"
#include "cli/commands.hpp"
#include "cli/dotenv.hpp"
#include "cli/text.hpp"
#include "core/prompt_line.hpp"
#include "core/signals.hpp"
#include "config/workspace.hpp"
#include "handlers/run_pipeline.hpp"
#include "runtime/build_async.hpp"
#include "runtime/mcp_startup.hpp"
#include "runtime/shutdown.hpp"

namespace velk::cli {
namespace {
namespace fs = std::filesystem;
}  // namespace

// Splits each value at its first '=', so "q=a=b" gives key "q" and value "a=b". "q=" gives an
// empty value, and a repeated key keeps the last one. The first value without '=' fails the whole
// parse.
std::expected<std::map<std::string, std::string>, std::string> parse_run_inputs(
    const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& v : values) {
    auto eq = v.find('=');
    if (eq == std::string::npos) return std::unexpected(fmt::format(fmt::runtime(kErrInvalidInput), v));
    out[v.substr(0, eq)] = v.substr(eq + 1);
  }
  return out;
}

namespace {

// The run itself, inside the stop scope: `stop` fires on the first SIGINT or SIGTERM.
Outcome run_in_scope(const Run& cmd, const fs::path& root, std::stop_token stop) {
  std::error_code ec;
  // symlink_status does not follow links, so a project.yml that is a dangling link still counts as
  // present, and loading it gives the error instead of no_project.
  if (!fs::exists(fs::symlink_status(root / "project.yml", ec)))
    return std::unexpected(no_project(root));
  auto ws = config::Workspace::load(root);
  if (!ws) return std::unexpected(fmt::format("failed to load project: {}", ws.error().message()));
  auto it = ws->pipelines.find(cmd.pipeline);
  if (it == ws->pipelines.end()) {
    std::string names;
    for (const auto& [name, p] : ws->pipelines) names += (names.empty() ? "" : ", ") + name;
    return std::unexpected(
        fmt::format(fmt::runtime(kErrPipelineMissing), cmd.pipeline, names.empty() ? "(none)" : names));
  }
  std::string header = fmt::format("Pipeline: {}\n", printable(it->second.name));
  if (it->second.description) header += fmt::format("  {}\n", printable(*it->second.description));
  header += "\n";
  std::fputs(header.c_str(), stdout);
  // Flushed now so that the header is out before anything later writes to stderr. An input refused
  // below is therefore reported after the header.
  std::fflush(stdout);

  auto inputs = parse_run_inputs(cmd.inputs);
  if (!inputs) return std::unexpected(inputs.error());
  // Refused before anything is built or written.
  if (auto missing = handlers::missing_required_inputs(it->second, *inputs)) return std::unexpected(*missing);

  auto channel = approval_channel_name(cmd.approval, ws->project);
  // Copied before ws is moved into the builder, because start_approval needs the project settings
  // once the runtime exists. From the move on, neither ws nor the iterator into its pipelines may
  // be used.
  config::ProjectConfig project = ws->project;
  runtime::RuntimeBuilder builder(std::move(*ws), root);
  builder.loaded_env_files(loaded_dotenv_files());
  if (channel) builder.approval_channel(*channel);
  auto rt = runtime::build_async(std::move(builder));
  if (!rt) return std::unexpected(rt.error());
  auto approvals = start_approval(project, (*rt)->bus, cmd.approval, cmd.callback_url);
  if (!approvals) {
    // Nothing may outlive the command: the servers and connectors go too.
    std::vector<approval::ApprovalChannelHandle> none;
    runtime::shutdown_runtime(**rt, none);
    return std::unexpected(approvals.error());
  }

  warn_unavailable_mcp_tools(**rt, cmd.pipeline);
  auto request = handlers::RunPipelineRequest::create(cmd.pipeline, std::move(*inputs));
  // The steps' outputs are not shown: only the final output comes back.
  request.keep_step_results = false;
  auto result = handlers::run_pipeline(**rt, std::move(request), stop);

  // Shutdown comes before the result is examined, so a failed or interrupted run is cleaned up as
  // well. The outputs given up are kept to be reported below and to decide the final outcome.
  const auto outputs_given_up = runtime::shutdown_runtime(**rt, *approvals);
  if (const std::string unasked = approvals_not_asked_line((*rt)->bus); !unasked.empty()) {
    std::fflush(stdout);
    std::fputs(unasked.c_str(), stderr);
  }
  if (!outputs_given_up.empty()) {
    std::fflush(stdout);
    std::fputs(runtime::outputs_given_up_line(outputs_given_up).c_str(), stderr);
  }

  if (!result) return std::unexpected(result.error());
  // The final output goes once its printable form is made: a long one is
  // held twice at most.
  std::string tail = "---\n";
  tail += result->success ? "Pipeline completed successfully.\n" : "Pipeline completed with errors.\n";
  if (result->final_output) tail += "\nFinal output:\n";
  std::fputs(tail.c_str(), stdout);
  if (result->final_output) {
    const std::string shown = printable(*result->final_output);
    result->final_output.reset();
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputs("\n", stdout);
  }
  std::fflush(stdout);
  // Failing steps take precedence over outputs given up. A run whose steps all succeeded still
  // ends in an error if outputs were given up.
  if (!result->success) return std::unexpected(std::string(kErrFailingSteps));
  if (!outputs_given_up.empty()) return std::unexpected(std::string(runtime::kErrOutputsGivenUp));
  return {};
}

}  // namespace

Outcome run_stoppable(const std::function<Outcome(std::stop_token)>& body) {
  std::stop_source stop;
  int signal = 0;
  Outcome outcome;
  {
    // The scope covers the body alone. Its signal number is read before it is destroyed, and
    // exit_process is reached only after its destructor has run.
    core::InterruptScope scope([&stop] { stop.request_stop(); });
    outcome = body(stop.get_token());
    signal = scope.signal_number();
  }
  // The exit status follows the run's own outcome: a signal that came after
  // the run had ended (say, while the runtime shut down) changes nothing.
  if (signal != 0 && !outcome && outcome.error() == handlers::kErrInterrupted) {
    std::fflush(stdout);
    std::fputs(kInterruptedLine.data(), stderr);
    exit_process(signal == SIGTERM ? kTerminatedStatus : kInterruptedStatus);
  }
  return outcome;
}

// Looks the pipeline up in the runtime's own workspace, since callers have moved theirs into the
// builder. An unknown name is ignored without a message.
void warn_unavailable_mcp_tools(const runtime::Runtime& rt, const std::string& pipeline) {
  auto found = rt.workspace->pipelines.find(pipeline);
  if (found == rt.workspace->pipelines.end()) return;
  const std::string text = runtime::unavailable_mcp_tool_warnings(rt, found->second);
  if (!text.empty()) core::console_write(stderr, text);
}

Outcome run_command_run(const Run& cmd, const fs::path& root) {
  return run_stoppable([&](std::stop_token stop) { return run_in_scope(cmd, root, stop); });
}

}  // namespace velk::cli
