#include "runtime/shutdown.hpp"

#include <vector>

namespace velk::runtime {

void stop_plugins(Runtime& runtime) {
  std::vector<connectors::PluginHandle> handles;
  {
    std::lock_guard lock(*runtime.plugin_handles_mu);
    handles.swap(*runtime.plugin_handles);
  }
  for (auto& h : handles) {
    h.cancel.request_stop();
    h.task.request_stop();
  }
  for (auto& h : handles)
    if (h.task.valid()) h.task.join_for(kPluginStopWait);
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
