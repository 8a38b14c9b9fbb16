#include "runtime/shutdown.hpp"

#include <vector>

namespace velk::runtime {

namespace {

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
  for (auto& h : handles)
    if (h.task.valid()) h.task.join_for(kPluginStopWait);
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
