/*
 * Puts the events of a run's steps on the bus and counts the publications under way, so that
 * closing can wait for them and then finish what is still open. A step's publication checks the
 * phase and takes a slot under the mutex, publishes with the mutex released, then gives the slot
 * back. Tickets lead into two maps, one for open tool calls and one for gate openings with their
 * closing events; close empties both. Rows of the run's end go another way, with no phase check,
 * where refused rows can queue for another try. Retries therefore have to be asked for before
 * close, and store_end_rows called after it.
 */
#include "handlers/run_ledger.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "handlers/run_pipeline.hpp"
#include "runtime/result_text.hpp"

namespace velk::handlers {

RunLedger::RunLedger(events::EventBusPtr bus, core::Uuid correlation_id)
    : bus_(std::move(bus)), correlation_id_(correlation_id) {}

// Relies on the declared order Running, Ending, Closed: in Ending, a caller passing Running is
// turned away and one passing Ending gets in. A true answer must be matched by one leave, or close
// waits forever.
bool RunLedger::enter(Phase latest) {
  std::lock_guard lock(mu_);
  if (phase_ > latest) return false;
  ++publishing_;
  return true;
}

void RunLedger::leave() {
  std::lock_guard lock(mu_);
  if (--publishing_ == 0) idle_.notify_all();
}

// Checks no phase and takes no slot; the caller has done both. Call it without holding mu_,
// because a refusal locks mu_ again in note_refusal.
RunLedger::Passed RunLedger::publish(events::Event event) { return noted(bus_->publish(std::move(event))); }

RunLedger::Passed RunLedger::noted(events::StoreResult<void> published) {
  if (published) return {};
  note_refusal(published.error());
  return std::unexpected(rezu::GateRefusal::PublishFailed);
}

// Stamps the run's correlation id here. An event that arrives ready-made through the gate keeps
// the id its creator gave it.
RunLedger::Passed RunLedger::publish(std::string stream, events::EventKind kind) {
  auto event = events::Event::create(std::move(stream), std::move(kind), std::string(kEngineSource));
  event.correlation_id = correlation_id_;
  return publish(std::move(event));
}

void RunLedger::note_refusal(const events::StoreError& error) {
  std::lock_guard lock(mu_);
  if (!refusal_) refusal_ = error;
  latest_refusal_ = error;
  ++refusals_noted_;
  // Moves forward from Running alone, so a refusal noted after close does not reopen the ledger to
  // finishing events.
  if (phase_ == Phase::Running) phase_ = Phase::Ending;
}

// Compare a reading from before an action with one from after it to learn whether the action
// brought a new refusal, as RunStream::end does around closing the shell session.
std::uint64_t RunLedger::refusals_noted() const {
  std::lock_guard lock(mu_);
  return refusals_noted_;
}

std::optional<events::StoreError> RunLedger::latest_refusal() const {
  std::lock_guard lock(mu_);
  return latest_refusal_;
}

bool RunLedger::retries_end_rows() const {
  std::lock_guard lock(mu_);
  return retry_end_;
}

std::optional<events::StoreError> RunLedger::refusal() const {
  std::lock_guard lock(mu_);
  return refusal_;
}

RunLedger::Passed RunLedger::begin(std::string stream, events::EventKind kind) {
  if (!enter(Phase::Running)) return std::unexpected(rezu::GateRefusal::RunEnded);
  auto passed = publish(std::move(stream), std::move(kind));
  leave();
  return passed;
}

RunLedger::Passed RunLedger::record(std::string stream, events::EventKind kind) {
  if (!enter(Phase::Ending)) return std::unexpected(rezu::GateRefusal::RunEnded);
  auto passed = publish(std::move(stream), std::move(kind));
  leave();
  return passed;
}

std::expected<std::uint64_t, rezu::GateRefusal> RunLedger::open(const std::string& step_stream,
                                                                const std::string& call_id, std::string tool_name,
                                                                std::string arguments_preview) {
  std::uint64_t ticket;
  {
    // Phase check, entry and slot share one locked section. A close that comes during the
    // publication then waits for the slot and finds the call in open_.
    std::lock_guard lock(mu_);
    if (phase_ != Phase::Running) return std::unexpected(rezu::GateRefusal::RunEnded);
    ticket = next_ticket_++;
    open_.emplace(ticket, OpenCall{step_stream, call_id, std::chrono::steady_clock::now()});
    ++publishing_;
  }
  auto passed = publish(step_stream, events::ToolCallRequested{.tool_name = std::move(tool_name),
                                                               .arguments = std::move(arguments_preview),
                                                               .call_id = call_id});
  // The entry of a refused request goes before the slot does, so a waiting close does not complete
  // a call that was not requested. The slot is given back by hand because leave would lock mu_ a
  // second time.
  std::lock_guard lock(mu_);
  // A request the store did not take opened no call: nothing to complete.
  if (!passed) open_.erase(ticket);
  if (--publishing_ == 0) idle_.notify_all();
  if (!passed) return std::unexpected(passed.error());
  return ticket;
}

RunLedger::Passed RunLedger::complete(std::uint64_t ticket, std::string result, std::uint64_t duration_ms) {
  OpenCall call;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(ticket);
    // The phase is tested as well as the ticket: while close waits for its slots the entries are
    // still in open_, and a late result must not slip in.
    if (phase_ == Phase::Closed || it == open_.end()) return std::unexpected(rezu::GateRefusal::RunEnded);
    call = it->second;
    // Taking the entry out before publishing means a second complete with the same ticket gets
    // RunEnded, not a second row.
    open_.erase(it);
    ++publishing_;
  }
  auto passed = publish_completed(call.step_stream, call.call_id, std::move(result), duration_ms);
  std::lock_guard lock(mu_);
  // A completion the store refused leaves the call open: the run's end
  // completes it, as ended with its result not stored, if the store takes
  // rows again by then.
  if (!passed) {
    // Tells close that the call did end, and after how long. The entry returns under its old
    // ticket before the slot is released, so a waiting close sees it.
    call.ended_ms = duration_ms;
    open_.emplace(ticket, std::move(call));
  }
  if (--publishing_ == 0) idle_.notify_all();
  return passed;
}

void RunLedger::stop_starting() {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::Running) phase_ = Phase::Ending;
}

// Needs a slot already taken through enter, and gives it back whether or not the store accepted
// the event.
RunLedger::Passed RunLedger::publish_left(events::Event event) {
  auto passed = publish(std::move(event));
  leave();
  return passed;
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
    if (phase_ > (opens == Opens::New ? Phase::Running : Phase::Ending))
      return std::unexpected(rezu::GateRefusal::RunEnded);
    // Drawn from the same counter as tool call tickets, so a number names either a call or a gate
    // opening, not both.
    ticket = next_ticket_++;
    held_.emplace(ticket, std::move(closing));
    ++publishing_;
  }
  const bool published = publish(std::move(start)).has_value();
  std::lock_guard lock(mu_);
  // Nothing was opened when the start is not in the store: nothing to close.
  if (!published) held_.erase(ticket);
  if (--publishing_ == 0) idle_.notify_all();
  if (!published) return std::unexpected(rezu::GateRefusal::PublishFailed);
  return ticket;
}

RunLedger::Passed RunLedger::settle_event(Ticket ticket, std::optional<events::Event> end) {
  return settle(ticket, end ? &*end : nullptr, false);
}

RunLedger::Passed RunLedger::settle_lent(Ticket ticket, events::Event& end) { return settle(ticket, &end, true); }

RunLedger::Passed RunLedger::settle(Ticket ticket, events::Event* end, bool lent) {
  std::optional<events::Event> closing;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(ticket);
    if (phase_ == Phase::Closed || it == held_.end()) return std::unexpected(rezu::GateRefusal::RunEnded);
    // With no end event the opening is just forgotten: nothing is published, so no slot is needed,
    // and close will not write its closing event.
    if (!end) {
      held_.erase(it);
      return {};
    }
    closing = std::move(it->second);
    held_.erase(it);
    ++publishing_;
  }
  auto passed = lent ? noted(bus_->publish_lent(*end)) : publish(std::move(*end));
  std::lock_guard lock(mu_);
  // An end the store refused leaves the opening held: the run's end closes
  // it if the store takes rows again by then.
  if (!passed) held_.emplace(ticket, std::move(*closing));
  if (--publishing_ == 0) idle_.notify_all();
  return passed;
}

bool RunLedger::close() {
  std::map<std::uint64_t, OpenCall> left;
  std::map<std::uint64_t, events::Event> held;
  {
    std::unique_lock lock(mu_);
    const bool first = phase_ != Phase::Closed;
    // Set before the wait, so that no step can take a new slot and the count can only fall to
    // zero.
    phase_ = Phase::Closed;
    // What has begun is in the store before anything else happens; a second
    // caller also waits for the first one's completions.
    idle_.wait(lock, [this] { return publishing_ == 0; });
    if (!first) return false;
    // Swapped after the wait, since a publication refused in the meantime may have put its entry
    // back.
    left.swap(open_);
    held.swap(held_);
    ++publishing_;
  }
  // What a step opened below the call (an approval request, a model call)
  // is closed before the call itself. A refused closing is noted (the run
  // then fails) and, when retries are asked, kept for store_end_rows; the
  // others still go.
  for (auto& [ticket, closing] : held) (void)end_row(closing);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [ticket, call] : left) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - call.opened).count();
    // A call whose completion was refused after 1500 ms is written as not stored with 1500; one
    // still running 4000 ms after it was opened is written as interrupted with 4000.
    auto completed = completed_event(
        call.step_stream, call.call_id,
        fmt::format(fmt::runtime(kToolError), call.ended_ms ? kErrToolResultNotStored : kErrToolCallStopped),
        call.ended_ms.value_or(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0))));
    (void)end_row(completed);
  }
  leave();
  return true;
}

void RunLedger::retry_end_rows() {
  std::lock_guard lock(mu_);
  retry_end_ = true;
}

// The bound is a length of time, counted from the start of store_end_rows and not from this call.
void RunLedger::retry_end_rows_for(std::chrono::milliseconds bound) {
  std::lock_guard lock(mu_);
  retry_end_ = true;
  end_bound_ = bound;
}

events::StoreResult<void> RunLedger::end_row(events::Event& event) {
  {
    std::lock_guard lock(mu_);
    // If the first of three rows is refused, the other two are queued without being tried, even if
    // the store has recovered, since storing them now would put them ahead of the first. They are
    // not noted as refusals.
    if (retry_end_ && !end_kept_.empty()) {
      end_kept_.push_back(event);
      return std::unexpected(events::StoreError::connection(std::string(kErrKeptBehind)));
    }
  }
  auto published = bus_->publish_lent(event);
  if (published) return published;
  note_refusal(published.error());
  std::lock_guard lock(mu_);
  if (retry_end_) end_kept_.push_back(event);
  return published;
}

bool RunLedger::store_end_rows() {
  auto backoff = std::chrono::milliseconds(100);
  std::unique_lock lock(mu_);
  std::optional<std::chrono::steady_clock::time_point> give_up_at;
  if (end_bound_) give_up_at = std::chrono::steady_clock::now() + *end_bound_;
  while (!end_kept_.empty()) {
    if (!retry_end_) return false;
    // Past the bound the rows are dropped; the last wait ends at it, so
    // that the last try comes at the bound.
    if (give_up_at && std::chrono::steady_clock::now() >= *give_up_at) {
      end_kept_.clear();
      return false;
    }
    // With a bound of 1000 ms and quick refusals, the waits are 100, 200, 400 and then 300 instead
    // of 800, which puts the last try at the bound. Rounding up keeps a remainder below one
    // millisecond from becoming a wait of zero.
    auto wait = backoff;
    if (give_up_at)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*give_up_at - std::chrono::steady_clock::now()));
    if (end_cv_.wait_for(lock, wait, [this] { return end_given_up_; })) {
      end_kept_.clear();
      return false;
    }
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
    while (!end_kept_.empty()) {
      // A copy is sent because the row must stay queued if it is refused. While the lock is
      // released end_row can only append, so the front is still this row when it is erased.
      events::Event next = end_kept_.front();
      lock.unlock();
      auto published = bus_->publish(std::move(next));
      lock.lock();
      if (!published) break;
      end_kept_.erase(end_kept_.begin());
    }
  }
  return true;
}

void RunLedger::give_up_end_rows() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a waiter between its check and its sleep cannot miss it. The flag
    // stays set, and a pass of tries already under way runs on until its next wait.
    end_given_up_ = true;
  }
  end_cv_.notify_all();
}

events::Event RunLedger::completed_event(const std::string& step_stream, const std::string& call_id,
                                        std::string result, std::uint64_t duration_ms) const {
  // The error flag and the preview are both taken from the text before it is moved into the event.
  const bool is_error = runtime::is_error_result(result);
  std::string preview = runtime::cut_utf8(result, kPreviewBytes);
  auto event = events::Event::create(step_stream,
                                     events::ToolCallCompleted{.call_id = call_id,
                                                               .result = std::move(result),
                                                               .result_preview = std::move(preview),
                                                               .is_error = is_error,
                                                               .duration_ms = duration_ms},
                                     std::string(kEngineSource));
  event.correlation_id = correlation_id_;
  return event;
}

RunLedger::Passed RunLedger::publish_completed(const std::string& step_stream, const std::string& call_id,
                                               std::string result, std::uint64_t duration_ms) {
  return publish(completed_event(step_stream, call_id, std::move(result), duration_ms));
}

}  // namespace velk::handlers
