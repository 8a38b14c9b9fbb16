// Which approval channel a command's runtime addresses, and the channels a
// command starts on the runtime's bus to answer approval requests.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval/channel.hpp"
#include "config/project.hpp"
#include "events/bus.hpp"

namespace velk::cli {

inline constexpr std::string_view kErrWebhookApproval =
    "this build has no webhook approval channel; use --approval terminal, or remove --approval to use the "
    "`approvals:` section of project.yml";
inline constexpr std::string_view kErrUnknownApprovalMode =
    "unknown approval mode '{}'. Expected 'terminal' (or remove --approval to use project.yml::approvals)";
inline constexpr std::string_view kApprovalChannelStartFailed = "approval channel '{}' failed to start: {}\n";
// Said at the end of a command some of whose calls needed a person that a
// channel which did not start was to ask: how many, and the channels.
inline constexpr std::string_view kApprovalsNotAskedLine =
    "approvals could not be asked: {} call(s) needing a person were refused because approval channel {} did "
    "not start\n";

// The channel name for RuntimeBuilder::approval_channel, or none.
std::optional<std::string> approval_channel_name(const std::optional<std::string>& mode,
                                                 const config::ProjectConfig& project);

// Starts the approval channels (in start order), then replays approvals left
// pending by an earlier process. `callback_url` is carried, never read.
std::expected<std::vector<approval::ApprovalChannelHandle>, std::string> start_approval(
    const config::ProjectConfig& project, const events::EventBusPtr& bus, const std::optional<std::string>& mode,
    const std::optional<std::string>& callback_url);

// kApprovalsNotAskedLine when a call was refused because its channel did
// not start; empty otherwise.
std::string approvals_not_asked_line(const events::EventBusPtr& bus);

}  // namespace velk::cli
