// `velk resume`: fork a recorded pipeline run from a chosen step, or print the
// plan of such a fork without writing anything (dry run).
#pragma once
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "handlers/resume_pipeline.hpp"

namespace velk::cli {

inline constexpr std::string_view kErrNoStoreForDryRun = "no event store found at {}. Cannot dry-run resume.";

// Writes the plan, line by line, with its terminal styles (also when `out` is
// not a terminal). A real run adds one empty line after it.
void print_resume_plan(const handlers::ResumePlan& plan, bool dry_run, std::FILE* out = stdout);

// The resume command on the project at `root`. The fork is first checked
// against the store alone (the plan and the frozen steps' outputs): a refusal
// starts nothing and writes nothing, with the same text on both roads. A dry
// run then prints the plan; it starts no runtime and no channel. Otherwise
// the runtime is built, the approval channels started, the plan printed, the
// fork run, everything the runtime started shut down (as after `velk run`)
// and the outcome printed; a run with failing steps ends with "pipeline had
// failing steps".
Outcome resume(const std::string& parent_stream, const std::string& from_step, bool dry_run,
               const std::optional<std::string>& approval, const std::optional<std::string>& callback_url,
               const std::filesystem::path& root);

}  // namespace velk::cli
