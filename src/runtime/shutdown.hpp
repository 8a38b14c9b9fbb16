// Ending what a runtime started in the background.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "approval/channel.hpp"
#include "events/store/store.hpp"
#include "runtime/mod.hpp"

namespace velk::runtime {

inline constexpr std::chrono::seconds kPluginStopWait{5};
// How much longer a connector past that wait is waited for, so that a
// request whose rows were being written when the stop came is on the bus (or
// refused) before the stop goes on: the longest one append may wait out a
// write lock held elsewhere, twice (a webhook gives its requests that long,
// then makes them give up, and one carried in another writer's commit ends
// with that commit's wait), and a second more.
inline constexpr std::chrono::milliseconds kConnectorStoreWait =
    2 * events::kLongestAppendWait + std::chrono::seconds(1);
// How long an output past its first 5 s may go without a step of progress,
// and outside a store call, before shut-down gives up on it.
inline constexpr std::chrono::milliseconds kOutputStallWait = events::kLongestAppendWait + std::chrono::seconds(1);

// Cancels every started connector (they take no more input: a webhook
// refuses new requests), then waits for each in start order, at most 5 s
// apiece and kConnectorStoreWait (a task that overruns that is left to end by
// itself). Once it returns, what the connectors accepted is on the bus. The
// outputs stay. The names of the connectors given up on: what they store
// later reaches no one.
std::vector<std::string> stop_connectors(Runtime& runtime);

// Said for a connector that shut-down gave up on: its name.
inline constexpr std::string_view kConnectorGivenUpLine =
    "velk: connector '{}' did not finish at the stop: a request it was still storing may be left without an end\n";
// The error of a command whose stop gave up on a connector.
inline constexpr std::string_view kErrConnectorsGivenUp =
    "the stop left a connector storing requests that no one will end";

// Said for an output that shut-down gave up on: its name. What it had
// admitted and not yet recorded then is left without a record.
inline constexpr std::string_view kOutputGivenUpLine =
    "velk: output '{}' did not finish at the stop: the events it had not yet recorded are left without a record\n";

// The same for the outputs: each delivers what it was handed within its
// grace, then records the rest as not delivered, and ends. The 5 s wait is
// prolonged for an output while it records (batch by batch) or waits for
// the store: it is given up only once it has gone 16 s without a step of
// progress outside a store call (say, a write that blocks). Returns the
// names of the outputs given up on.
[[nodiscard]] std::vector<std::string> stop_outputs(Runtime& runtime);

// stop_connectors, then stop_outputs: no output stops while a connector may
// still publish. The runtime's list is empty afterwards; a second call does
// nothing. The names of the outputs given up on (a connector given up on is
// said on standard error).
std::vector<std::string> stop_plugins(Runtime& runtime);

// Shuts every MCP server of the runtime down, one after another (standard
// input closed, 250 ms grace, then the server's process group killed), then
// records McpServerDisconnected "shutdown" for each; a restart waiting out
// its back-off gives up at once. Nothing without servers, and nothing on a
// second call; the servers stay in the registry.
void stop_mcp_servers(Runtime& runtime);

// The commands' shut-down, whatever became of the run: stop_plugins (its
// connectors, then its outputs), then
// stop_mcp_servers, then every approval channel in list order (the list is
// empty afterwards). The names of the outputs given up on (see stop_outputs):
// a command says them (outputs_given_up_line) and does not exit 0.
std::vector<std::string> shutdown_runtime(Runtime& runtime, std::vector<approval::ApprovalChannelHandle>& approvals);

// The error of a command whose stop gave up on an output.
inline constexpr std::string_view kErrOutputsGivenUp = "the stop left admitted events of an output without a record";

// kOutputGivenUpLine for each name, in order; empty for none.
std::string outputs_given_up_line(const std::vector<std::string>& names);
// kConnectorGivenUpLine for each name, in order; empty for none.
std::string connectors_given_up_line(const std::vector<std::string>& names);

}  // namespace velk::runtime
