/*
 * Settles the approval requests that the store holds without a decision. Three scans by event kind
 * collect the requests by id and the ids already granted or denied, and taking the second set from
 * the first leaves the pending ones. Each of these is left to a live process, delivered again or
 * denied, in no fixed order, and its id lands in at most one list of the report.
 */
#include "approval/service.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "approval/channel.hpp"
#include "core/timefmt.hpp"
#include "events/approval_waits.hpp"

namespace velk::approval {
namespace {

// True when `now` - `then` is below `limit`; compared as whole seconds and
// nanoseconds so that no product can overflow.
bool younger_than(const core::Timestamp& now, const core::Timestamp& then, std::chrono::nanoseconds limit) {
  constexpr std::int64_t kNano = 1'000'000'000;
  std::int64_t secs = now.seconds - then.seconds;
  std::int64_t nanos = static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(then.nanos);
  // Division truncates toward zero and the remainder keeps its sign, so afterwards nanos lies
  // strictly within one second of zero and a single borrow is enough.
  secs += nanos / kNano;  // leap-second nanos may exceed one second
  nanos %= kNano;
  // From 99 s 900,000,000 ns to 100 s 200,000,000 ns gives 1 s and -700,000,000 ns; the borrow
  // makes it 0 s and 300,000,000 ns.
  if (nanos < 0) {
    nanos += kNano;
    secs -= 1;
  }
  std::int64_t limit_secs = limit.count() / kNano;
  std::int64_t limit_nanos = limit.count() % kNano;
  // An age equal to the limit is not younger: 300 s against 300 s gives false. A `then` later than
  // `now` gives a negative age, which is below any positive limit.
  return secs < limit_secs || (secs == limit_secs && nanos < limit_nanos);
}

}  // namespace

std::expected<ApprovalReplayReport, std::string> replay_pending_approvals(const events::EventBusPtr& bus,
                                                                         std::chrono::nanoseconds max_age) {
  return replay_pending_approvals(bus, max_age, core::Timestamp::now());
}

std::expected<ApprovalReplayReport, std::string> replay_pending_approvals(const events::EventBusPtr& bus,
                                                                         std::chrono::nanoseconds max_age,
                                                                         core::Timestamp now) {
  std::unordered_map<std::string, events::Event> pending;
  std::unordered_set<std::string> decided;
  // Only the approval kinds are read, through the kind index; requests come
  // in global order so that a repeated id keeps its latest request.
  std::optional<events::StoreError> decode_failure;
  auto decode = [&decode_failure](const events::StoredRow& row) -> std::optional<events::Event> {
    auto ev = events::decode_stored_event(row.data, row.sequence);
    if (!ev) {
      decode_failure = ev.error();
      return std::nullopt;
    }
    return std::move(*ev);
  };
  // Returns the error text, or nothing on success, so the `if` around each call is entered on
  // failure.
  auto scan = [&](std::string_view tag, auto&& keep) -> std::optional<std::string> {
    auto r = bus->store()->scan_kind(tag, [&](const events::StoredRow& row) {
      auto event = decode(row);
      if (!event) return false;
      keep(std::move(*event));
      return true;
    });
    if (!r) return fmt::format(fmt::runtime(kReplayTailError), r.error().message());
    // The row callback can only answer true or false, so a decoding failure travels through
    // decode_failure and is looked at separately from the scan's own result.
    if (decode_failure) return fmt::format(fmt::runtime(kReplayTailError), decode_failure->message());
    return std::nullopt;
  };
  if (auto e = scan(events::ApprovalRequested::kTag, [&](events::Event event) {
        if (const auto* r = event.kind.get_if<events::ApprovalRequested>()) {
          // Copied first because r points into the event that the next line moves away.
          std::string id = r->approval_id;
          pending.insert_or_assign(std::move(id), std::move(event));
        }
      }))
    return std::unexpected(*e);
  if (auto e = scan(events::ApprovalGranted::kTag, [&](events::Event event) {
        if (const auto* g = event.kind.get_if<events::ApprovalGranted>()) decided.insert(g->approval_id);
      }))
    return std::unexpected(*e);
  if (auto e = scan(events::ApprovalDenied::kTag, [&](events::Event event) {
        if (const auto* d = event.kind.get_if<events::ApprovalDenied>()) decided.insert(d->approval_id);
      }))
    return std::unexpected(*e);
  // Decisions count whatever their position: a request repeated after its decision is dropped too.
  for (const std::string& id : decided) pending.erase(id);

  ApprovalReplayReport report;
  if (pending.empty()) return report;
  for (auto& [id, event] : pending) {
    // The pointer needs no check, since only events that passed the same get_if entered the map.
    const auto& r = *event.kind.get_if<events::ApprovalRequested>();
    // A run of a live process waits for it: that run decides it, nobody here.
    if (events::approval_waited_for(*bus->store(), id)) {
      report.waited_elsewhere.push_back(id);
      continue;
    }
    if (younger_than(now, event.timestamp, max_age)) {
      // This empties the event and r refers into it, so neither is used afterwards; id is the
      // map's key and stays intact.
      bus->deliver(std::make_shared<const events::Event>(std::move(event)));
      report.redelivered.push_back(id);
      continue;
    }
    events::Event denial = events::Event::create(
        r.stream_id,
        events::ApprovalDenied{.approval_id = id, .stream_id = r.stream_id, .decided_by = "orchestrator",
                               .reason = std::string(kRestartTimeout)},
        "orchestrator");
    denial.correlation_id = event.correlation_id;
    // With any other result the id is left out of the report and the loop goes on to the next
    // request.
    if (record_decision(bus, id, std::move(denial)) == HandedDecision::Recorded) report.expired.push_back(id);
  }
  return report;
}

}  // namespace velk::approval
