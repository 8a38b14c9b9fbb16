/*
 * Publishes the events of one run's steps and holds them back once the run ends. A publisher
 * checks the phase and takes a slot under `mu_`, publishes with the lock released, then gives the
 * slot back. `close` shuts the phase first, waits until no slot is taken, and then publishes the
 * endings still owed. Calls from `open` and events from `open_event` draw tickets from one counter
 * but wait in separate maps, `open_` and `held_`. An entry goes into its map before its start
 * event is published, so a `close` that comes in between still finds it.
 */
#include "handlers/tool_calls.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "handlers/run_pipeline.hpp"
#include "runtime/result_text.hpp"

namespace velk::handlers {

RunLedger::RunLedger(events::EventBusPtr bus, core::Uuid correlation_id)
    : bus_(std::move(bus)), correlation_id_(correlation_id) {}

// Phases compare in the order they are declared, so `enter(Phase::Ending)` lets Running and Ending
// through and refuses Closed. Each true result must be matched by exactly one `leave`, or `close`
// waits forever.
bool RunLedger::enter(Phase latest) {
  std::lock_guard lock(mu_);
  if (phase_ > latest) return false;
  ++publishing_;
  return true;
}

void RunLedger::leave() {
  std::lock_guard lock(mu_);
  // The count reaches zero under the same lock that the waiter in `close` checks it with, so the
  // wake-up cannot be lost.
  if (--publishing_ == 0) idle_.notify_all();
}

void RunLedger::publish(std::string stream, events::EventKind kind) {
  emit_engine_event(*bus_, std::move(stream), std::move(kind), correlation_id_);
}

bool RunLedger::begin(std::string stream, events::EventKind kind) {
  if (!enter(Phase::Running)) return false;
  publish(std::move(stream), std::move(kind));
  leave();
  return true;
}

bool RunLedger::record(std::string stream, events::EventKind kind) {
  if (!enter(Phase::Ending)) return false;
  publish(std::move(stream), std::move(kind));
  leave();
  return true;
}

std::optional<std::uint64_t> RunLedger::open(const std::string& step_stream, const std::string& call_id,
                                             std::string tool_name, std::string arguments_preview) {
  std::uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    // The phase check, the ticket and the slot share one locked section. Either the phase has
    // already moved on and the call is refused, or `close` waits for the slot and then sees the
    // call in `open_`.
    if (phase_ != Phase::Running) return std::nullopt;
    ticket = next_ticket_++;
    open_.emplace(ticket, OpenCall{step_stream, call_id, std::chrono::steady_clock::now()});
    ++publishing_;
  }
  publish(step_stream, events::ToolCallRequested{
                           .tool_name = std::move(tool_name), .arguments = std::move(arguments_preview), .call_id = call_id});
  leave();
  return ticket;
}

bool RunLedger::complete(std::uint64_t ticket, std::string result, std::uint64_t duration_ms) {
  OpenCall call;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(ticket);
    if (phase_ == Phase::Closed || it == open_.end()) return false;
    // The entry is moved out and erased while locked, so a second `complete` with the same ticket
    // returns false and the call gets one completion. Ending is still accepted here; only Closed
    // refuses.
    call = std::move(it->second);
    open_.erase(it);
    ++publishing_;
  }
  publish_completed(call.step_stream, call.call_id, std::move(result), duration_ms);
  leave();
  return true;
}

void RunLedger::stop_starting() {
  std::lock_guard lock(mu_);
  // Only Running moves on: a closed ledger must not fall back to Ending, where `record` would
  // publish again.
  if (phase_ == Phase::Running) phase_ = Phase::Ending;
}

RunLedger::Passed RunLedger::publish_left(events::Event event) {
  // The bus has answered before the slot is given back, so `close` cannot overtake this event.
  const bool published = bus_->publish(std::move(event)).has_value();
  leave();
  if (!published) return std::unexpected(rezu::GateRefusal::PublishFailed);
  return {};
}

RunLedger::Passed RunLedger::begin_event(events::Event event) {
  if (!enter(Phase::Running)) return std::unexpected(rezu::GateRefusal::RunEnded);
  return publish_left(std::move(event));
}

RunLedger::Passed RunLedger::record_event(events::Event event) {
  if (!enter(Phase::Ending)) return std::unexpected(rezu::GateRefusal::RunEnded);
  return publish_left(std::move(event));
}

std::expected<RunLedger::Ticket, rezu::GateRefusal> RunLedger::open_event(events::Event start, events::Event closing,
                                                                          Opens opens) {
  Ticket ticket;
  {
    std::lock_guard lock(mu_);
    // In Ending, an open with `Opens::New` is refused while any other kind still passes; Closed
    // refuses both.
    if (phase_ > (opens == Opens::New ? Phase::Running : Phase::Ending))
      return std::unexpected(rezu::GateRefusal::RunEnded);
    ticket = next_ticket_++;
    held_.emplace(ticket, std::move(closing));
    ++publishing_;
  }
  const bool published = bus_->publish(std::move(start)).has_value();
  std::lock_guard lock(mu_);
  // Nothing was opened when the start is not in the store: nothing to close.
  if (!published) held_.erase(ticket);
  // The erase above and this decrement happen under one lock. Otherwise `close` could wake between
  // them and publish a closing event for a start that was never stored.
  if (--publishing_ == 0) idle_.notify_all();
  if (!published) return std::unexpected(rezu::GateRefusal::PublishFailed);
  return ticket;
}

RunLedger::Passed RunLedger::settle_event(Ticket ticket, std::optional<events::Event> end) {
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(ticket);
    if (phase_ == Phase::Closed || it == held_.end()) return std::unexpected(rezu::GateRefusal::RunEnded);
    // The ticket is used up even when no end event is given; the held closing event is then
    // dropped unpublished.
    held_.erase(it);
    if (!end) return {};
    ++publishing_;
  }
  return publish_left(std::move(*end));
}

bool RunLedger::close() {
  std::map<std::uint64_t, OpenCall> left;
  std::map<std::uint64_t, events::Event> held;
  {
    std::unique_lock lock(mu_);
    const bool first = phase_ != Phase::Closed;
    phase_ = Phase::Closed;
    // What has begun is in the store before anything else happens; a second
    // caller also waits for the first one's completions.
    idle_.wait(lock, [this] { return publishing_ == 0; });
    if (!first) return false;
    left.swap(open_);
    held.swap(held_);
    ++publishing_;
  }
  // What a step opened below the call (an approval request, a model call)
  // is closed before the call itself.
  for (auto& [ticket, closing] : held) (void)bus_->publish(std::move(closing));
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [ticket, call] : left) {
    // Time since `open` took the call in, so a call opened 2.5 seconds ago reports 2500. The clamp
    // below keeps a negative value from wrapping to a huge unsigned one.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - call.opened).count();
    publish_completed(call.step_stream, call.call_id, fmt::format(fmt::runtime(kToolError), kErrToolCallStopped),
                      static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
  }
  leave();
  return true;
}

void RunLedger::publish_completed(const std::string& step_stream, const std::string& call_id, std::string result,
                                  std::uint64_t duration_ms) {
  // The error flag is read from the result text, so `complete` and `close` mark errors by the same
  // test. Flag and preview must both be taken before the text is moved into the event.
  const bool is_error = runtime::is_error_result(result);
  std::string preview = runtime::cut_utf8(result, kPreviewBytes);
  publish(step_stream, events::ToolCallCompleted{.call_id = call_id,
                                                 .result = std::move(result),
                                                 .result_preview = std::move(preview),
                                                 .is_error = is_error,
                                                 .duration_ms = duration_ms});
}

}  // namespace velk::handlers
