/*
 * Turns a person's answer into a granted or denied event and gets it recorded at most once per
 * request. A decision goes first to the route registered for its approval id on the bus; only when
 * there is none does it take the store path, which claims the approval, looks for an earlier
 * decision and then publishes. Shut-down of the channels' tasks is handled here too.
 */
#include "approval/channel.hpp"

#include <chrono>
#include <cstdint>

#include "events/approval_waits.hpp"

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

std::optional<events::Event> stored_decision(events::EventStore& store, const std::string& stream_id,
                                             const std::string& approval_id) {
  std::optional<events::Event> first;
  for (const std::string_view tag : {events::ApprovalGranted::kTag, events::ApprovalDenied::kTag}) {
    auto found = store.read_stream_page(stream_id, 1, tag, UINT64_MAX);
    // A failed read of one kind is skipped, so a decision of the other kind can still be found.
    if (!found) continue;
    for (auto& e : *found) {
      const auto* g = e.kind.get_if<events::ApprovalGranted>();
      const auto* d = e.kind.get_if<events::ApprovalDenied>();
      if ((g && g->approval_id == approval_id) || (d && d->approval_id == approval_id)) {
        // Grants are read before denials, so the lower sequence decides: a grant at 9 gives way to
        // a denial at 5.
        if (!first || e.sequence < first->sequence) first = std::move(e);
        break;
      }
    }
  }
  return first;
}

bool decision_stored(events::EventStore& store, const std::string& stream_id, const std::string& approval_id) {
  return stored_decision(store, stream_id, approval_id).has_value();
}

HandedDecision record_decision(const events::EventBusPtr& bus, const std::string& approval_id,
                               events::Event decision) {
  const auto& store = bus->store();
  if (!store) return bus->publish(std::move(decision)) ? HandedDecision::Recorded : HandedDecision::Failed;
  // Taken while nobody waits for the request and nobody else decides it;
  // under it, a request already decided is not decided again.
  const auto taken = events::take_approval_to_decide(*store, approval_id);
  // The claim must come before the lookup below and last until the publish returns; otherwise two
  // deciders could both find no decision and both publish.
  if (!taken) return HandedDecision::WaitedElsewhere;
  if (decision_stored(*store, decision.stream_id, approval_id)) return HandedDecision::Refused;
  return bus->publish(std::move(decision)) ? HandedDecision::Recorded : HandedDecision::Failed;
}

HandedDecision hand_decision(const events::EventBusPtr& bus, const std::string& approval_id, events::Event decision) {
  // The decision is not moved here, because the NoRoute case still needs it after the switch.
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
  return record_decision(bus, approval_id, std::move(decision));
}

void stop_approval_channels(ApprovalChannelHandle handle) {
  // Every task is asked to stop before the first join, so they wind down together instead of one
  // after another.
  for (core::Task& t : handle.tasks) t.request_stop();
  for (core::Task& t : handle.tasks) {
    if (t.valid()) t.join_for(std::chrono::seconds(5));
  }
}

}  // namespace velk::approval
