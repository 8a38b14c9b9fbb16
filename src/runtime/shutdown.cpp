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

}  // namespace velk::runtime
