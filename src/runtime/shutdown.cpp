#include "runtime/shutdown.hpp"

#include <cstdint>
#include <vector>

namespace velk::runtime {

namespace {

// Waits for one stopped task: 5 s (a connector: 5 s and the store's longest
// append wait, which a request being written may still need), then on for as long as its progress after
// the grace (if it has any) goes on. A task that overruns is left to end by
// itself.
void await_stopped(connectors::PluginHandle& h) {
  if (!h.task.valid()) return;
  if (!h.progress) {
    h.task.join_for(h.is_output ? std::chrono::milliseconds(kPluginStopWait)
                                : std::chrono::milliseconds(kPluginStopWait) + kConnectorStoreWait);
    return;
  }
  std::uint64_t seen = h.progress->steps();
  std::chrono::milliseconds limit = kPluginStopWait;
  while (!h.task.wait_for(limit)) {
    const std::uint64_t now = h.progress->steps();
    if (now == seen) break;
    seen = now;
    limit = kOutputStallWait;
  }
  h.task.join_for(std::chrono::milliseconds(0));
}

// Takes the handles of one section (outputs or connectors) out of the list,
// in start order, cancels them all, then waits for each.
void stop_section(Runtime& runtime, bool outputs) {
  std::vector<connectors::PluginHandle> handles;
  {
    std::lock_guard lock(*runtime.plugin_handles_mu);
    auto& all = *runtime.plugin_handles;
    std::vector<connectors::PluginHandle> kept;
    for (auto& h : all) (h.is_output == outputs ? handles : kept).push_back(std::move(h));
    all.swap(kept);
  }
  for (auto& h : handles) {
    h.cancel.request_stop();
    h.task.request_stop();
  }
  for (auto& h : handles) await_stopped(h);
}

}  // namespace

void stop_connectors(Runtime& runtime) { stop_section(runtime, false); }

void stop_outputs(Runtime& runtime) { stop_section(runtime, true); }

void stop_plugins(Runtime& runtime) {
  stop_connectors(runtime);
  stop_outputs(runtime);
}

void stop_mcp_servers(Runtime& runtime) {
  if (runtime.mcp_registry) runtime.mcp_registry->shutdown_all();
}

void shutdown_runtime(Runtime& runtime, std::vector<approval::ApprovalChannelHandle>& approvals) {
  stop_plugins(runtime);
  stop_mcp_servers(runtime);
  for (auto& h : approvals) approval::stop_approval_channels(std::move(h));
  approvals.clear();
}

}  // namespace velk::runtime
