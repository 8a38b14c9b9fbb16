// Pipeline runs rebuilt from their event streams; shared by `velk runs` and
// the observe screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/timefmt.hpp"
#include "events/store/store.hpp"

namespace velk::cli {

enum class RunStatus : std::uint8_t { Running = 0, Ok = 1, Failed = 2 };

// The widest a run's id is printed (by `velk runs` and the fork popup);
// a longer id is shortened in the middle with "…", a form the commands that
// take a run id accept.
inline constexpr std::size_t kRunIdWidth = 40;

// "running", "ok" or "FAIL".
std::string_view run_status_text(RunStatus s);
// "◷", "✓" or "✗".
std::string_view run_status_icon(RunStatus s);

struct RunFork {
  std::string parent_stream_id;
  std::string fork_at_step;
};

struct RunSummary {
  std::string stream_id;
  std::string pipeline;                              // of its PipelineRequested
  core::Timestamp started_at;                        // its timestamp
  std::optional<std::chrono::nanoseconds> duration;  // completion minus start
  RunStatus status = RunStatus::Running;
  std::string prompt;                                // inputs as "k=v", sorted, joined by " "
  std::optional<std::string> error;
  std::optional<RunFork> fork;                       // the stream's first ResumeForked, on its first run
};

// Every run of the store, one per PipelineRequested (a stream that took
// several requests, such as a served chat, has one run per request, each
// with its own end and time), only those of `pipeline` when given, newest
// first (equal start times keep stream-id, then stream order). A run's end
// is the PipelineCompleted of its pipeline that names it by causation id, or
// else by correlation id, or else the first end left after it: a stream's
// requests end in order. Reads only the requests, completions and forks,
// through the kind index. Fails with "failed to list streams: {}" (the store failed) or
// "failed to read stream {}: {}" (one of those events could not be decoded).
std::expected<std::vector<RunSummary>, std::string> load_run_summaries(events::EventStore& store,
                                                                       const std::optional<std::string>& pipeline);

// The compact JSON line of a run for `velk runs --raw` (keys in name order),
// without the line break. Fails with the JSON writer's message.
std::expected<std::string, std::string> run_summary_json(const RunSummary& run);

}  // namespace velk::cli
