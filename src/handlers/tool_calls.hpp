// The tool calls of one run: each call the run starts gets exactly one
// ToolCallCompleted, and all of them come before the run's end events.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "events/bus.hpp"

namespace velk::handlers {

// The error of a call that was still running when its run ended.
inline constexpr std::string_view kErrToolCallStopped = "interrupted: the run was stopped";

// The calls of one run between their ToolCallRequested and their
// ToolCallCompleted, shared by the run and its steps.
//
// A step opens a call (its ToolCallRequested is published) and completes it
// with its own result. When the run ends first, `close` completes every call
// still open with the error result "[tool error] interrupted: the run was
// stopped"; a result that comes later is dropped, and no call opens any
// more. Publishing happens under the ledger's lock, so a completion that has
// begun is in the store before `close` returns.
class ToolCallLedger {
 public:
  ToolCallLedger(events::EventBusPtr bus, core::Uuid correlation_id);

  // Publishes ToolCallRequested on `step_stream` and records the call as
  // open; the ticket names it for `complete` (call ids of different steps
  // may be equal). None, with nothing published, once the run has ended.
  std::optional<std::uint64_t> open(const std::string& step_stream, const std::string& call_id,
                                    std::string tool_name, std::string arguments_preview);

  // Publishes the call's ToolCallCompleted with `result`. False, with nothing
  // published, when the call is not open (the run ended before it came).
  bool complete(std::uint64_t ticket, std::string result, std::uint64_t duration_ms);

  // Completes every open call with the interrupted error result; afterwards
  // nothing opens or completes. A second call does nothing.
  void close();

 private:
  struct OpenCall {
    std::string step_stream;
    std::string call_id;
    std::chrono::steady_clock::time_point opened;
  };
  void publish_completed(const std::string& step_stream, const std::string& call_id, std::string result,
                         std::uint64_t duration_ms);

  events::EventBusPtr bus_;
  core::Uuid correlation_id_;
  std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, OpenCall> open_;
};

using ToolCallLedgerPtr = std::shared_ptr<ToolCallLedger>;

}  // namespace velk::handlers
