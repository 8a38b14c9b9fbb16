// Serving one pipeline: every PipelineRequested that names it, seen on the
// runtime's bus, becomes a run on the request's stream, reported by one
// PipelineCompleted with source "velk-serve".
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "events/bus.hpp"
#include "events/catch_up.hpp"
#include "runtime/mod.hpp"

namespace velk::handlers {

inline constexpr std::string_view kServeSource = "velk-serve";
inline constexpr std::string_view kReceivedLine = "  -> received PipelineRequested for '{}' (corr={}, stream={})\n";
inline constexpr std::string_view kErrServedPipelineMissing = "pipeline '{}' not found";
// The error of a request that the router stopped, or never started, at shut-down.
inline constexpr std::string_view kErrRequestInterrupted = "interrupted";

// Written on the error stream for each request that a stop left open past
// its bound, closed by the router itself: stream, correlation id, bound in seconds.
inline constexpr std::string_view kRequestLeftOpenLine =
    "velk serve: the request of stream '{}' (corr={}) did not end within {}s of the stop; recorded as interrupted\n";
// How long a stop waits for the requests it stopped before it closes them.
inline constexpr std::chrono::milliseconds kRequestStopBound{60000};

// Publishes the outcome of one served request: PipelineCompleted on
// `stream_id` with the request's correlation id and source "velk-serve". A
// failed publication is dropped.
void emit_serve_event(events::EventBus& bus, std::string stream_id, std::string pipeline, bool success,
                      std::optional<std::string> final_output, std::optional<std::string> error,
                      const core::Uuid& correlation_id);

// How one served request ended: the fields of its PipelineCompleted.
struct ServedOutcome {
  bool success = false;
  std::optional<std::string> final_output;
  std::optional<std::string> error;
};

// Runs one request and says how it ended, without publishing: a pipeline
// missing from the workspace gives "pipeline '<name>' not found"; a run error
// its text ("interrupted" when `stop` ended the run); a run with failed steps
// success false with its final output. `out` receives the run's progress lines.
ServedOutcome serve_request(const runtime::Runtime& runtime, const std::string& pipeline, const std::string& stream_id,
                            std::map<std::string, std::string> inputs, const core::Uuid& correlation_id,
                            std::stop_token stop = {}, std::FILE* out = stdout);

// One request: serve_request, then its one PipelineCompleted.
void serve_event_router(const runtime::Runtime& runtime, const std::string& pipeline, const std::string& stream_id,
                        std::map<std::string, std::string> inputs, const core::Uuid& correlation_id,
                        std::stop_token stop = {});

// The request loop of `velk serve`.
//
// It subscribes to the runtime's bus when made, so that what is published
// after construction is seen; the subscription admits only requests for the
// served pipeline and, when its queue overflows, reads what it missed back
// from the store, so no request is lost to a burst. Only a PipelineRequested
// whose pipeline is the served one byte for byte is taken, and not one whose
// source is "engine": that one records a run its own process is carrying out.
//
// Requests of different streams run at once, each on a thread of its own;
// requests of one stream run one after another in arrival order: the next
// starts once the previous one's PipelineCompleted has been published.
//
// Every request taken ends with exactly one PipelineCompleted: its run's, or
// "interrupted" when the stop came first.
class EventRouter {
 public:
  // `out` receives one line per accepted request and the runs' progress
  // lines; `err` the lines of requests closed past the stop's bound. Both
  // should not block (serve hands streams of core::LineWriter).
  EventRouter(std::string pipeline, runtime::RuntimePtr runtime, std::FILE* out = stdout, std::FILE* err = stderr);
  ~EventRouter();
  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;

  // Takes events until `stop` is requested or the subscription ends (the bus
  // is gone). Never fails. Call once.
  void run(std::stop_token stop = {});

  // Asks every running request to stop; requests taken from now on are
  // answered "interrupted" without running. Returns at once.
  void interrupt();

  // Call once `run` has returned and the inputs have stopped publishing.
  // Interrupts, takes every request offered until now (each answered
  // "interrupted"; also those its queue could not hold, read back from the
  // store), then waits until every request has published its end,
  // at most `bound`. Past it, each request still open is closed with
  // PipelineCompleted "interrupted" here, with a line on `err`, and its own
  // end, should it come later, is not published. Requests taken afterwards
  // are answered "interrupted".
  void stop_requests(std::chrono::milliseconds bound = kRequestStopBound);

  // How many requests have been taken and not yet answered.
  std::size_t pending() const;
  // How many request threads run, also those a stop left behind past its bound.
  std::size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  events::CatchUpSubscription subscription_;
  // Takes one admitted request.
  void take(const events::Event& event);
};

}  // namespace velk::handlers
