#include "runtime/shutdown.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/prompt_line.hpp"
#include "core/text.hpp"

namespace velk::runtime {

namespace {

// Waits for one stopped task: 5 s (a connector: 5 s and the store's longest
// append wait, which a request being written may still need), then, for an
// output, on for as long as it makes progress or waits for the store (each
// append is bounded by the store's own wait). True when the task ended; a
// task that overruns is left to end by itself.
bool await_stopped(connectors::PluginHandle& h) {
  if (!h.task.valid()) return true;
  if (!h.progress) {
    return h.task.join_for(h.is_output ? std::chrono::milliseconds(kPluginStopWait)
                                       : std::chrono::milliseconds(kPluginStopWait) + kConnectorStoreWait);
  }
  std::uint64_t seen = h.progress->steps();
  std::chrono::milliseconds limit = kPluginStopWait;
  while (!h.task.wait_for(limit)) {
    const std::uint64_t now = h.progress->steps();
    if (now == seen && !h.progress->storing()) break;
    seen = now;
    limit = kOutputStallWait;
  }
  return h.task.join_for(std::chrono::milliseconds(0));
}

// Takes the handles of one section (outputs or connectors) out of the list,
// in start order, cancels them all, then waits for each. The names of those
// given up on.
std::vector<std::string> stop_section(Runtime& runtime, bool outputs) {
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
  std::vector<std::string> given_up;
  for (auto& h : handles)
    if (!await_stopped(h)) given_up.push_back(h.name);
  return given_up;
}

}  // namespace

std::vector<std::string> stop_connectors(Runtime& runtime) {
  auto given_up = stop_section(runtime, false);
  // A webhook answers once its rows are stored, which may be before they
  // are offered: they are on the bus once this returns.
  if (runtime.bus) runtime.bus->await_offers();
  return given_up;
}

std::vector<std::string> stop_outputs(Runtime& runtime) { return stop_section(runtime, true); }

std::vector<std::string> stop_plugins(Runtime& runtime) {
  const std::string said = connectors_given_up_line(stop_connectors(runtime));
  if (!said.empty()) core::console_write(stderr, said);
  return stop_outputs(runtime);
}

void stop_mcp_servers(Runtime& runtime) {
  if (runtime.mcp_registry) runtime.mcp_registry->shutdown_all();
}

std::vector<std::string> shutdown_runtime(Runtime& runtime, std::vector<approval::ApprovalChannelHandle>& approvals) {
  auto given_up = stop_plugins(runtime);
  stop_mcp_servers(runtime);
  for (auto& h : approvals) approval::stop_approval_channels(std::move(h));
  approvals.clear();
  return given_up;
}

namespace {
std::string given_up_lines(std::string_view format, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += fmt::format(fmt::runtime(format), core::one_line(name));
  return out;
}
}  // namespace

std::string outputs_given_up_line(const std::vector<std::string>& names) {
  return given_up_lines(kOutputGivenUpLine, names);
}

std::string connectors_given_up_line(const std::vector<std::string>& names) {
  return given_up_lines(kConnectorGivenUpLine, names);
}

}  // namespace velk::runtime
