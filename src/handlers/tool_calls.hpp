// The run ledger: what the steps of one run publish, gated by the run's end.
// Each tool call the run starts gets exactly one ToolCallCompleted, nothing
// new starts once the run is ending, and nothing of a step follows the run's
// end events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "events/bus.hpp"
#include "rezu/step_gate.hpp"

namespace velk::handlers {

// The error of a call that was still running when its run ended.
inline constexpr std::string_view kErrToolCallStopped = "interrupted: the run was stopped";

// The events of one run's steps between the run's start and its end, shared
// by the run and its steps.
//
// The ledger has three phases. Running: everything is published. Ending
// (`stop_starting`): nothing new starts (no model call, no step, no tool
// call), but what has started may still finish (a reply that arrives, a
// call's own result, a final answer). Closed (`close`): every call still open
// completes with the error result "[tool error] interrupted: the run was
// stopped", and nothing of a step is published any more.
//
// Publishing happens outside the ledger's lock, so the steps of one level
// publish at the same time (the store commits them together); `close` waits
// for every publication that has begun, so all of them are in the store
// before it returns and before the run publishes its end.
//
// The ledger is also the gate (rezu::StepGate) that the parts below the run
// publish a step's other events through: the orchestrator (intentions,
// approval requests and their decisions), compaction and memory writes.
// What they open is closed by `close` with the closing event they gave,
// before the open tool calls are completed.
class RunLedger final : public rezu::StepGate {
 public:
  RunLedger(events::EventBusPtr bus, core::Uuid correlation_id);

  // Publishes an event that starts something of a step (WorkflowNodeStarted,
  // LlmCallStarted). False, with nothing published, once the run is ending.
  bool begin(std::string stream, events::EventKind kind);

  // Publishes an event that finishes what a step started (LlmCallCompleted,
  // WorkflowNodeCompleted). False, with nothing published, once closed.
  bool record(std::string stream, events::EventKind kind);

  // Publishes ToolCallRequested on `step_stream` and records the call as
  // open; the ticket names it for `complete` (call ids of different steps
  // may be equal). None, with nothing published, once the run is ending.
  std::optional<std::uint64_t> open(const std::string& step_stream, const std::string& call_id,
                                    std::string tool_name, std::string arguments_preview);

  // Publishes the call's ToolCallCompleted with `result`. False, with nothing
  // published, when the call is not open (closed before it came).
  bool complete(std::uint64_t ticket, std::string result, std::uint64_t duration_ms);

  // From now on nothing new starts. Idempotent.
  void stop_starting();

  // Waits for the publications under way, then publishes the closing
  // event of everything opened through the gate and not settled, and
  // completes every open call with the interrupted error result; afterwards
  // nothing is published. Returns once all of it is in the store; a second
  // call only waits for the first one's publications. True for the call that
  // closed the ledger: the run's end belongs to it (the serve router closes
  // a run it gave up on, so that nothing of the run follows its end).
  bool close();

  // rezu::StepGate: begin_event and open_event of something new as
  // `begin`, record_event and open_event within a call as `record`;
  // settle_event until `close`.
  Passed begin_event(events::Event event) override;
  Passed record_event(events::Event event) override;
  std::expected<Ticket, rezu::GateRefusal> open_event(events::Event start, events::Event closing,
                                                      Opens opens = Opens::New) override;
  Passed settle_event(Ticket ticket, std::optional<events::Event> end) override;

 private:
  struct OpenCall {
    std::string step_stream;
    std::string call_id;
    std::chrono::steady_clock::time_point opened;
  };
  enum class Phase { Running, Ending, Closed };

  // Takes a publication slot when the phase allows it.
  bool enter(Phase latest);
  void leave();
  void publish(std::string stream, events::EventKind kind);
  // Publishes in a slot already taken and leaves it.
  Passed publish_left(events::Event event);
  void publish_completed(const std::string& step_stream, const std::string& call_id, std::string result,
                         std::uint64_t duration_ms);

  events::EventBusPtr bus_;
  core::Uuid correlation_id_;
  std::mutex mu_;
  std::condition_variable idle_;
  Phase phase_ = Phase::Running;
  std::size_t publishing_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, OpenCall> open_;
  // What was opened through the gate, by ticket: its closing event.
  std::map<std::uint64_t, events::Event> held_;
};

using RunLedgerPtr = std::shared_ptr<RunLedger>;

}  // namespace velk::handlers
