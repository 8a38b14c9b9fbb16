// Approval channels: where a person answers the orchestrator's approval
// requests. A channel never calls the orchestrator; it watches the bus for
// ApprovalRequested events addressed to its name, asks a person, and
// publishes ApprovalGranted or ApprovalDenied.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"
#include "core/uuid.hpp"
#include "events/bus.hpp"

namespace velk::approval {

inline constexpr std::string_view kChannelSource = "approval_channel";

// What a started channel yields; its owner keeps it until shut-down.
struct ApprovalChannelHandle {
  std::string name;
  std::vector<core::Task> tasks;  // in spawn order
};

class ApprovalChannel {
 public:
  virtual ~ApprovalChannel() = default;
  // Requests whose `channel` equals this name exactly belong to the channel.
  virtual const std::string& name() const = 0;
  // Starts listening on `bus`; an error is one line of text.
  virtual std::expected<ApprovalChannelHandle, std::string> start(events::EventBusPtr bus) = 0;
};

// A person's decision on a request: on the request payload's stream, with
// the request event's correlation id and source "approval_channel".
events::Event decision_event(bool granted, const std::string& approval_id, const std::string& stream_id,
                             std::string decided_by, const std::optional<core::Uuid>& correlation_id);

enum class HandedDecision {
  Recorded,
  Refused,          // the request has its decision already, or its wait is over
  WaitedElsewhere,  // a run of another live process waits for it: decided there only
  Failed,           // the store did not take it
};

// The first decision (granted or denied) the store holds on the request
// `approval_id` of stream `stream_id`; none when there is none or the read
// fails.
std::optional<events::Event> stored_decision(events::EventStore& store, const std::string& stream_id,
                                             const std::string& approval_id);
// Whether the store holds a decision on the request (stored_decision).
bool decision_stored(events::EventStore& store, const std::string& stream_id, const std::string& approval_id);

// Records a person's decision: through the route of the one waiting for it
// in this process when there is one (refused once that wait is over, so that
// no decision follows the end of the run that asked). Otherwise it is
// published on `bus` only while no live process waits for the request or
// decides it, and only when the store holds no decision on it yet: one
// request, one decision.
HandedDecision hand_decision(const events::EventBusPtr& bus, const std::string& approval_id, events::Event decision);
// The same for a decision nobody in this process waits for (the start-up
// replay's closing of an old request).
HandedDecision record_decision(const events::EventBusPtr& bus, const std::string& approval_id,
                               events::Event decision);

// Cancels every task of the handle, then waits for each in order (at most
// 5 seconds each). Cannot fail.
void stop_approval_channels(ApprovalChannelHandle handle);

}  // namespace velk::approval
