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
#include <vector>

#include "core/uuid.hpp"
#include "events/bus.hpp"
#include "rezu/step_gate.hpp"

namespace velk::handlers {

// The error of a call that was still running when its run ended.
inline constexpr std::string_view kErrToolCallStopped = "interrupted: the run was stopped";
// The error of a call that ran to its end but whose result the store refused
// (what it returned is not known to the run).
inline constexpr std::string_view kErrToolResultNotStored = "the call ended and its result was not stored";
// The outcome of a row of a run's end held back unpublished behind an
// earlier one the store refused (see RunLedger::end_row).
inline constexpr std::string_view kErrKeptBehind = "kept behind an earlier row of the run's end";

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
//
// A row the store refuses is never passed over: the ledger remembers the
// first refusal (`refusal`), answers the publication with
// GateRefusal::PublishFailed, and from then on nothing new starts, as in the
// ending phase. The step whose event was refused stops at once and fails with
// the store's error; the run's outcome is failed.
class RunLedger final : public rezu::StepGate {
 public:
  RunLedger(events::EventBusPtr bus, core::Uuid correlation_id);

  // Publishes an event that starts something of a step (WorkflowNodeStarted).
  // RunEnded, with nothing published, once the run is ending; PublishFailed
  // when the store refused it.
  Passed begin(std::string stream, events::EventKind kind);

  // Publishes an event that finishes what a step started
  // (WorkflowNodeCompleted). RunEnded, with nothing published, once closed;
  // PublishFailed when the store refused it.
  Passed record(std::string stream, events::EventKind kind);

  // Publishes ToolCallRequested on `step_stream` and records the call as
  // open; the ticket names it for `complete` (call ids of different steps
  // may be equal). RunEnded, with nothing published, once the run is
  // ending; PublishFailed, with no call open, when the store refused the
  // request: the call must not run.
  std::expected<std::uint64_t, rezu::GateRefusal> open(const std::string& step_stream, const std::string& call_id,
                                                       std::string tool_name, std::string arguments_preview);

  // Publishes the call's ToolCallCompleted with `result`. RunEnded, with
  // nothing published, when the call is not open (closed before it came);
  // PublishFailed when the store refused it (the call then stays open, for
  // `close` to complete).
  Passed complete(std::uint64_t ticket, std::string result, std::uint64_t duration_ms);

  // The store's first refusal of a row published through the ledger or
  // noted by `note_refusal`; none while every row went in.
  std::optional<events::StoreError> refusal() const;

  // Remembers a refusal of a row of the run published elsewhere (its start
  // and end events); from then on nothing new starts.
  void note_refusal(const events::StoreError& error);

  // How many refusals were noted so far, and the latest of them.
  std::uint64_t refusals_noted() const;
  std::optional<events::StoreError> latest_refusal() const;

  // Whether `retry_end_rows` was asked.
  bool retries_end_rows() const;

  // From now on nothing new starts. Idempotent.
  void stop_starting();

  // Waits for the publications under way, then publishes the closing
  // event of everything opened through the gate and not settled, and
  // completes every open call with the interrupted error result (a call
  // that ended and whose completion was refused: with the error saying its
  // result was not stored); afterwards
  // nothing is published. Returns once all of it is in the store; a second
  // call only waits for the first one's publications. True for the call that
  // closed the ledger: the run's end belongs to it (the serve router closes
  // a run it gave up on, so that nothing of the run follows its end).
  bool close();

  // Asks that the rows of the run's end the store refuses (the closings
  // `close` publishes, the run's end events passed to `end_row`) be kept and
  // tried again, in order, by `store_end_rows`, until they are stored or
  // `give_up_end_rows` is called. Off by default: a refused end row is then
  // only noted.
  void retry_end_rows();

  // As `retry_end_rows`, bounded: `store_end_rows` also gives up by itself
  // once `bound` has passed since it began (looked at between tries; the
  // last try comes at the bound). For a run that no stop gives up on.
  void retry_end_rows_for(std::chrono::milliseconds bound);

  // Publishes one row of the run's end (after `close`), lent: `event` is as
  // it was afterwards. With retries asked, a refused row is kept (a copy),
  // and a row that comes while one is kept is kept behind it unpublished, so
  // that the end's rows are stored in their order.
  events::StoreResult<void> end_row(events::Event& event);

  // With retries asked: tries the kept rows again in order, waiting between
  // tries (100 ms doubling to 1 s), until every one is stored (true) or
  // `give_up_end_rows` is called or the bound of `retry_end_rows_for` has
  // passed (false). Without retries: whether none is
  // kept.
  bool store_end_rows();

  // Ends `store_end_rows` at its next wait; what is still kept is dropped.
  void give_up_end_rows();

  // rezu::StepGate: begin_event and open_event of something new as
  // `begin`, record_event and open_event within a call as `record`;
  // settle_event until `close` (an end the store refused leaves the opening
  // held, for `close` to publish its closing event).
  Passed begin_event(events::Event event) override;
  Passed record_event(events::Event event) override;
  std::expected<Ticket, rezu::GateRefusal> open_event(events::Event start, events::Event closing,
                                                      Opens opens = Opens::New) override;
  Passed settle_event(Ticket ticket, std::optional<events::Event> end) override;
  // settle_event with an end the caller lends: `end` is as it was
  // afterwards, published or not, so that a long text it carries is taken
  // back rather than copied.
  Passed settle_lent(Ticket ticket, events::Event& end);

 private:
  struct OpenCall {
    std::string step_stream;
    std::string call_id;
    std::chrono::steady_clock::time_point opened;
    // Set once the call has ended and its completion was refused: how long
    // it ran.
    std::optional<std::uint64_t> ended_ms;
  };
  enum class Phase { Running, Ending, Closed };

  // Takes a publication slot when the phase allows it.
  bool enter(Phase latest);
  void leave();
  // Publishes, noting a refusal.
  Passed publish(events::Event event);
  Passed noted(events::StoreResult<void> published);
  // settle_event and settle_lent (`end` lent): no end when null.
  Passed settle(Ticket ticket, events::Event* end, bool lent);
  Passed publish(std::string stream, events::EventKind kind);
  // Publishes in a slot already taken and leaves it.
  Passed publish_left(events::Event event);
  events::Event completed_event(const std::string& step_stream, const std::string& call_id, std::string result,
                                std::uint64_t duration_ms) const;
  Passed publish_completed(const std::string& step_stream, const std::string& call_id, std::string result,
                         std::uint64_t duration_ms);

  events::EventBusPtr bus_;
  core::Uuid correlation_id_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::optional<events::StoreError> refusal_;
  std::optional<events::StoreError> latest_refusal_;
  std::uint64_t refusals_noted_ = 0;
  Phase phase_ = Phase::Running;
  std::size_t publishing_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, OpenCall> open_;
  // What was opened through the gate, by ticket: its closing event.
  std::map<std::uint64_t, events::Event> held_;
  // The rows of the run's end the store refused, in order, while retries are asked.
  bool retry_end_ = false;
  bool end_given_up_ = false;
  std::optional<std::chrono::milliseconds> end_bound_;  // none: until given up
  std::condition_variable end_cv_;
  std::vector<events::Event> end_kept_;
};

using RunLedgerPtr = std::shared_ptr<RunLedger>;

}  // namespace velk::handlers
