// Serving one pipeline: every PipelineRequested that names it, seen on the
// runtime's bus, becomes a run on the request's stream, reported by one
// PipelineCompleted with source "velk-serve".
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "events/bus.hpp"
#include "runtime/mod.hpp"

namespace velk::handlers {

inline constexpr std::string_view kServeSource = "velk-serve";
inline constexpr std::string_view kReceivedLine = "  -> received PipelineRequested for '{}' (corr={}, stream={})\n";
inline constexpr std::string_view kErrServedPipelineMissing = "pipeline '{}' not found";
// The error of a request that the router stopped, or never started, at shut-down.
inline constexpr std::string_view kErrRequestInterrupted = "interrupted";

// Publishes the outcome of one served request: PipelineCompleted on
// `stream_id` with the request's correlation id and source "velk-serve". A
// failed publication is dropped.
void emit_serve_event(events::EventBus& bus, std::string stream_id, std::string pipeline, bool success,
                      std::optional<std::string> final_output, std::optional<std::string> error,
                      const core::Uuid& correlation_id);

// One request: runs `pipeline` on `stream_id` with `inputs` under
// `correlation_id` and publishes its one PipelineCompleted. A pipeline missing
// from the workspace gives "pipeline '<name>' not found"; a run error its
// text ("interrupted" when `stop` ended the run); a run with failed steps
// success false with its final output.
void serve_event_router(const runtime::Runtime& runtime, const std::string& pipeline, const std::string& stream_id,
                        std::map<std::string, std::string> inputs, const core::Uuid& correlation_id,
                        std::stop_token stop = {});

// The request loop of `velk serve`.
//
// It subscribes to the runtime's bus when made (queue of 256), so that what
// is published after construction is seen. Only a PipelineRequested whose
// pipeline is the served one byte for byte is taken, and not one whose source
// is "engine": that one records a run its own process is carrying out.
//
// Requests of different streams run at once, each on a thread of its own;
// requests of one stream run one after another in arrival order: the next
// starts once the previous one's PipelineCompleted has been published.
class EventRouter {
 public:
  // `out` receives one line per accepted request.
  EventRouter(std::string pipeline, runtime::RuntimePtr runtime, std::FILE* out = stdout);
  ~EventRouter();
  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;

  // Takes events until `stop` is requested or the subscription ends (the bus
  // is gone). Never fails. Call once.
  void run(std::stop_token stop = {});

  // Asks every running request to stop and answers the queued ones with
  // PipelineCompleted "interrupted" without running them; then waits until
  // every request thread has published and ended. The wait has no limit of
  // its own: a stopped run's end is bounded by the run (its steps are
  // awaited for a bounded time). Requests taken afterwards are answered the
  // same way.
  void stop_requests();

  // How many requests have been taken and not yet answered.
  std::size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  events::Subscription subscription_;
};

}  // namespace velk::handlers
