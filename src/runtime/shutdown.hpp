// Ending what a runtime started in the background.
#pragma once
#include <chrono>
#include <vector>

#include "approval/channel.hpp"
#include "events/store/sqlite.hpp"
#include "runtime/mod.hpp"

namespace velk::runtime {

inline constexpr std::chrono::seconds kPluginStopWait{5};
// How much longer a connector past that wait is waited for: the longest one
// append may wait out a write lock held elsewhere, so that a request whose
// rows were being written when the stop came is on the bus (or refused)
// before the stop goes on.
inline constexpr std::chrono::milliseconds kConnectorStoreWait = events::kLongestAppendWait;
// How long an output past its grace may go without a step of progress before
// shut-down gives up on it: a little more than the most one append of its
// records may wait.
inline constexpr std::chrono::milliseconds kOutputStallWait = events::kLongestAppendWait + std::chrono::seconds(1);

// Cancels every started connector (they take no more input: a webhook
// refuses new requests), then waits for each in start order, at most 5 s
// apiece and the store's longest append wait (a task that overruns that is
// left to end by itself). Once it returns, what the connectors accepted is on
// the bus. The outputs stay.
void stop_connectors(Runtime& runtime);

// The same for the outputs: each delivers what it was handed within its
// grace, then records the rest as not delivered, and ends. The 5 s wait is
// prolonged for an output while it records (batch by batch): it is given up
// only once it has gone 16 s without a step of progress (a delivery stuck
// past its grace, a store that does not answer).
void stop_outputs(Runtime& runtime);

// stop_connectors, then stop_outputs: no output stops while a connector may
// still publish. The runtime's list is empty afterwards; a second call does
// nothing.
void stop_plugins(Runtime& runtime);

// Shuts every MCP server of the runtime down, one after another (standard
// input closed, 250 ms grace, then the server's process group killed), then
// records McpServerDisconnected "shutdown" for each; a restart waiting out
// its back-off gives up at once. Nothing without servers, and nothing on a
// second call; the servers stay in the registry.
void stop_mcp_servers(Runtime& runtime);

// The commands' shut-down, whatever became of the run: stop_plugins (its
// connectors, then its outputs), then
// stop_mcp_servers, then every approval channel in list order (the list is
// empty afterwards).
void shutdown_runtime(Runtime& runtime, std::vector<approval::ApprovalChannelHandle>& approvals);

}  // namespace velk::runtime
