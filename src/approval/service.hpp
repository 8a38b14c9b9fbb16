// Start-up replay of pending approvals: requests still young are offered
// again to this process's channels, older ones are closed with a denial.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/timefmt.hpp"
#include "events/bus.hpp"

namespace velk::approval {

inline constexpr std::chrono::seconds kReplayMaxAge{300};
inline constexpr std::string_view kReplayTailError = "approval replay: tail: {}";
inline constexpr std::string_view kRestartTimeout = "restart_timeout";

struct ApprovalReplayReport {
  std::vector<std::string> expired;      // denied with "restart_timeout" by this replay
  std::vector<std::string> redelivered;  // delivered again to the bus subscribers
  // Left alone: a run of a live process (another, or this one) still waits
  // for each.
  std::vector<std::string> waited_elsewhere;
};

// Reads the approval events of the bus's store (nothing else). A request
// that a live process waits for (events/approval_waits.hpp) is left to it.
// Any other request without a decision younger
// than `max_age` is delivered again (EventBus::deliver); one of that age or
// older gets an ApprovalDenied {decided_by "orchestrator", reason
// "restart_timeout"} on its stream with its correlation id. A failed read
// ends the replay before anything is delivered or published.
std::expected<ApprovalReplayReport, std::string> replay_pending_approvals(const events::EventBusPtr& bus,
                                                                         std::chrono::nanoseconds max_age);
// The same, with ages measured at `now` instead of the current time.
std::expected<ApprovalReplayReport, std::string> replay_pending_approvals(const events::EventBusPtr& bus,
                                                                         std::chrono::nanoseconds max_age,
                                                                         core::Timestamp now);

}  // namespace velk::approval
