// The gate the events of one run's step pass through. The run that hands out
// the gate ends it: while the run is ending nothing new starts through it,
// and once the run has ended nothing passes, so nothing a step causes
// follows the run's end events. What a step opened (a model call, an
// approval request) is either settled by the step or closed by the run's
// end with the closing event the step gave when it opened it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "events/bus.hpp"

namespace velk::rezu {

enum class GateRefusal {
  RunEnded,       // the run is ending (for what starts) or has ended
  PublishFailed,  // the bus did not take the event
};

class StepGate {
 public:
  using Ticket = std::uint64_t;
  using Passed = std::expected<void, GateRefusal>;

  virtual ~StepGate() = default;

  // Publishes an event that starts something (a request to a person, say).
  // Refused, with nothing published, once the run is ending.
  virtual Passed begin_event(events::Event event) = 0;

  // Publishes an event that belongs to something already under way (the
  // judgement of an open tool call, a finished compaction). Refused, with
  // nothing published, once the run has ended.
  virtual Passed record_event(events::Event event) = 0;

  // What an opening starts: something new (a model call), refused once the
  // run is ending; or a part of a call already under way (its approval
  // request), refused once the run has ended.
  enum class Opens { New, WithinCall };

  // Publishes `start` and keeps `closing`: when the run ends before
  // `settle_event`, the run publishes `closing` before its end events. The
  // ticket names what was opened.
  virtual std::expected<Ticket, GateRefusal> open_event(events::Event start, events::Event closing,
                                                        Opens opens = Opens::New) = 0;

  // Ends what `ticket` opened, publishing `end` when given (nothing when
  // not). Refused, with nothing published, when the run's end closed it
  // already.
  virtual Passed settle_event(Ticket ticket, std::optional<events::Event> end) = 0;
};

using StepGatePtr = std::shared_ptr<StepGate>;

// A gate that never refuses: every event goes straight to `bus`. For work
// done outside a run.
class OpenGate final : public StepGate {
 public:
  explicit OpenGate(events::EventBusPtr bus) : bus_(std::move(bus)) {}

  Passed begin_event(events::Event event) override { return publish(std::move(event)); }
  Passed record_event(events::Event event) override { return publish(std::move(event)); }
  std::expected<Ticket, GateRefusal> open_event(events::Event start, events::Event, Opens) override {
    if (auto passed = publish(std::move(start)); !passed) return std::unexpected(passed.error());
    std::lock_guard lock(mu_);
    return next_++;
  }
  Passed settle_event(Ticket, std::optional<events::Event> end) override {
    if (!end) return {};
    return publish(std::move(*end));
  }

 private:
  Passed publish(events::Event event) {
    if (!bus_ || !bus_->publish(std::move(event))) return std::unexpected(GateRefusal::PublishFailed);
    return {};
  }

  events::EventBusPtr bus_;
  std::mutex mu_;
  Ticket next_ = 0;
};

}  // namespace velk::rezu
