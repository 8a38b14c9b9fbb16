#include "approval/service.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/timefmt.hpp"

namespace velk::approval {
namespace {

constexpr std::uint64_t kBatch = 1024;

// a - b in nanoseconds.
__int128 nanos_between(const core::Timestamp& a, const core::Timestamp& b) {
  return (static_cast<__int128>(a.seconds) - b.seconds) * 1'000'000'000 +
         (static_cast<__int128>(a.nanos) - static_cast<__int128>(b.nanos));
}

}  // namespace

std::expected<ApprovalReplayReport, std::string> replay_pending_approvals(const events::EventBusPtr& bus,
                                                                         std::chrono::nanoseconds max_age) {
  std::unordered_map<std::string, events::Event> pending;
  std::unordered_set<std::string> decided;
  std::uint64_t position = 0;
  while (true) {
    auto batch = bus->store()->read_all_with_global_seq(position, kBatch);
    if (!batch) return std::unexpected(fmt::format(fmt::runtime(kReplayTailError), batch.error().message()));
    for (auto& [event, pos] : *batch) {
      if (const auto* r = event.kind.get_if<events::ApprovalRequested>()) {
        std::string id = r->approval_id;
        pending.insert_or_assign(std::move(id), std::move(event));
      } else if (const auto* g = event.kind.get_if<events::ApprovalGranted>()) {
        decided.insert(g->approval_id);
      } else if (const auto* d = event.kind.get_if<events::ApprovalDenied>()) {
        decided.insert(d->approval_id);
      }
    }
    if (batch->size() < kBatch) break;
    position = batch->back().second;
  }
  for (const std::string& id : decided) pending.erase(id);

  ApprovalReplayReport report;
  if (pending.empty()) return report;
  const core::Timestamp now = core::Timestamp::now();
  const __int128 threshold = max_age.count();
  for (auto& [id, event] : pending) {
    const auto& r = *event.kind.get_if<events::ApprovalRequested>();
    if (nanos_between(now, event.timestamp) < threshold) {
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
    if (bus->publish(std::move(denial))) report.expired.push_back(id);
  }
  return report;
}

}  // namespace velk::approval
