#include "approval/channel.hpp"

#include <chrono>

namespace velk::approval {

events::Event decision_event(bool granted, const std::string& approval_id, const std::string& stream_id,
                             std::string decided_by, const std::optional<core::Uuid>& correlation_id) {
  events::EventKind kind;
  if (granted) {
    kind = events::ApprovalGranted{.approval_id = approval_id, .stream_id = stream_id,
                                   .decided_by = std::move(decided_by), .reason = std::nullopt};
  } else {
    kind = events::ApprovalDenied{.approval_id = approval_id, .stream_id = stream_id,
                                  .decided_by = std::move(decided_by), .reason = std::nullopt};
  }
  events::Event e = events::Event::create(stream_id, std::move(kind), std::string(kChannelSource));
  e.correlation_id = correlation_id;
  return e;
}

HandedDecision hand_decision(const events::EventBusPtr& bus, const std::string& approval_id, events::Event decision) {
  switch (bus->decision_routes().hand(approval_id, decision)) {
    case events::RouteResult::Recorded:
      return HandedDecision::Recorded;
    case events::RouteResult::Refused:
      return HandedDecision::Refused;
    case events::RouteResult::Failed:
      return HandedDecision::Failed;
    case events::RouteResult::NoRoute:
      break;
  }
  return bus->publish(std::move(decision)) ? HandedDecision::Recorded : HandedDecision::Failed;
}

void stop_approval_channels(ApprovalChannelHandle handle) {
  for (core::Task& t : handle.tasks) t.request_stop();
  for (core::Task& t : handle.tasks) {
    if (t.valid()) t.join_for(std::chrono::seconds(5));
  }
}

}  // namespace velk::approval
