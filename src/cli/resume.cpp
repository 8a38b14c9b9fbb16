#include "cli/resume.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/approval_start.hpp"
#include "cli/commands.hpp"
#include "cli/dotenv.hpp"
#include "cli/run.hpp"
#include "cli/stream_ref.hpp"
#include "config/workspace.hpp"
#include "core/prompt_line.hpp"
#include "events/store/factory.hpp"
#include "runtime/build_async.hpp"
#include "runtime/shutdown.hpp"

namespace velk::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[0m";

// Never onto the line of an open approval prompt.
void put(std::FILE* out, const std::string& text) { core::console_write(out, text); }

// Stops what the runtime and the command started, as `velk run` does.
void shut_down(runtime::Runtime& rt, std::vector<approval::ApprovalChannelHandle>& approvals) {
  runtime::shutdown_runtime(rt, approvals);
}

// Every refusal of a fork, read from the store alone: the plan, then the
// frozen steps' outputs the fork would read back first. Nothing is started
// and nothing written, so the dry run and a refused fork leave the store as
// it was and say the same.
std::expected<handlers::ResumePlan, std::string> check_fork(const handlers::ResumeRequest& request,
                                                            const config::Workspace& ws, const fs::path& root,
                                                            bool dry_run) {
  auto backend = resolve_store(root);
  if (!backend) return std::unexpected(backend.error());
  std::error_code ec;
  if (backend->is_sqlite() && !fs::exists(backend->path(), ec)) {
    // A store that is not there holds no parent; the fork does not create it.
    if (dry_run) return std::unexpected(fmt::format(fmt::runtime(kErrNoStoreForDryRun), backend->path().string()));
    return std::unexpected(fmt::format(fmt::runtime(handlers::kErrParentEmpty), request.parent_stream_id));
  }
  auto store = events::open_store_async(*backend);
  if (!store) return std::unexpected(fmt::format("failed to open event store: {}", store.error().message()));
  auto plan = handlers::build_resume_plan(**store, ws, request);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (auto outputs = handlers::reconstruct_frozen_outputs(**store, *plan); !outputs)
    return std::unexpected(std::move(outputs.error()));
  return plan;
}

}  // namespace

void print_resume_plan(const handlers::ResumePlan& plan, bool dry_run, std::FILE* out) {
  std::string text = dry_run ? fmt::format("{}Resume plan{} {}(dry-run){}\n", kBold, kReset, kDim, kReset)
                             : fmt::format("{}Resume plan{}\n", kBold, kReset);
  text += fmt::format("  pipeline: {}    fork at: {}{}{}\n", plan.pipeline, kYellow, plan.fork_step, kReset);
  text += fmt::format("  parent:   {}{}{}\n", kDim, plan.parent_stream_id, kReset);
  if (!plan.frozen.empty()) {
    text += fmt::format("  {}frozen ({}):{}    {}\n", kDim, plan.frozen.size(), kReset, fmt::join(plan.frozen, ", "));
    text += fmt::format("  {}↳ events copied verbatim from parent; current configs NOT applied{}\n", kDim, kReset);
  } else {
    text += fmt::format("  {}frozen:{}        (none — fork step is the first step)\n", kDim, kReset);
  }
  text += fmt::format("  {}re-execute ({}):{} {}\n", kYellow, plan.reexecuted.size(), kReset,
                      fmt::join(plan.reexecuted, ", "));
  if (!dry_run) text += "\n";
  put(out, text);
}

namespace {

// The command; a real fork runs inside the stop scope, and `stop` fires on
// the first SIGINT or SIGTERM.
Outcome resume_in_scope(const std::string& parent_stream, const std::string& from_step, bool dry_run,
                        const std::optional<std::string>& approval, const std::optional<std::string>& callback_url,
                        const fs::path& root, std::stop_token stop) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root / "project.yml", ec)))
    return std::unexpected(no_project(root));
  auto ws = config::Workspace::load(root);
  if (!ws) return std::unexpected(fmt::format("failed to load project: {}", ws.error().message()));
  const handlers::ResumeRequest request{parent_stream, from_step};
  // Refused before the runtime starts anything (tool servers, the approval
  // replay): a refused fork writes nothing.
  auto plan = check_fork(request, *ws, root, dry_run);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (dry_run) {
    print_resume_plan(*plan, true);
    return {};
  }

  auto channel = approval_channel_name(approval, ws->project);
  config::ProjectConfig project = ws->project;
  runtime::RuntimeBuilder builder(std::move(*ws), root);
  builder.loaded_env_files(loaded_dotenv_files());
  if (channel) builder.approval_channel(*channel);
  auto rt = runtime::build_async(std::move(builder));
  if (!rt) return std::unexpected(rt.error());
  std::vector<approval::ApprovalChannelHandle> approvals;
  auto started = start_approval(project, (*rt)->bus, approval, callback_url);
  if (!started) {
    shut_down(**rt, approvals);
    return std::unexpected(started.error());
  }
  approvals = std::move(*started);

  warn_unavailable_mcp_tools(**rt, plan->pipeline);
  print_resume_plan(*plan, false);
  auto outcome = handlers::resume_pipeline(**rt, request, stop);
  shut_down(**rt, approvals);
  if (const std::string unasked = approvals_not_asked_line((*rt)->bus); !unasked.empty()) {
    std::fflush(stdout);
    std::fputs(unasked.c_str(), stderr);
  }
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  const auto& result = outcome->result;
  std::string tail = fmt::format("---\nNew stream: {}\n", outcome->new_stream_id);
  tail += result.success ? fmt::format("{}Pipeline completed successfully.{}\n", kGreen, kReset)
                         : fmt::format("{}Pipeline completed with errors.{}\n", kYellow, kReset);
  if (result.final_output) tail += fmt::format("\nFinal output:\n{}\n", *result.final_output);
  put(stdout, tail);
  if (!result.success) return std::unexpected(std::string(kErrFailingSteps));
  return {};
}

}  // namespace

Outcome resume(const std::string& given_stream, const std::string& from_step, bool dry_run,
               const std::optional<std::string>& approval, const std::optional<std::string>& callback_url,
               const fs::path& root) {
  // The run as `velk runs` shows it, or a prefix, names its whole id.
  auto named = resolve_run_ref(root, given_stream);
  if (!named) return std::unexpected(named.error());
  const std::string& parent_stream = *named;
  // A dry run writes nothing and has nothing to stop.
  if (dry_run) return resume_in_scope(parent_stream, from_step, true, approval, callback_url, root, {});
  // Ctrl-C and SIGTERM stop the fork as they stop `velk run`.
  return run_stoppable([&](std::stop_token stop) {
    return resume_in_scope(parent_stream, from_step, false, approval, callback_url, root, stop);
  });
}

}  // namespace velk::cli
