#include "handlers/event_router.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/text.hpp"
#include "handlers/run_pipeline.hpp"

namespace velk::handlers {

namespace {

struct Request {
  std::string stream_id;
  std::map<std::string, std::string> inputs;
  core::Uuid correlation_id;
};

}  // namespace

void emit_serve_event(events::EventBus& bus, std::string stream_id, std::string pipeline, bool success,
                      std::optional<std::string> final_output, std::optional<std::string> error,
                      const core::Uuid& correlation_id) {
  auto event = events::Event::create(std::move(stream_id),
                                     events::PipelineCompleted{.pipeline = std::move(pipeline),
                                                               .success = success,
                                                               .final_output = std::move(final_output),
                                                               .error = std::move(error)},
                                     std::string(kServeSource));
  event.correlation_id = correlation_id;
  (void)bus.publish(std::move(event));
}

void serve_event_router(const runtime::Runtime& runtime, const std::string& pipeline, const std::string& stream_id,
                        std::map<std::string, std::string> inputs, const core::Uuid& correlation_id,
                        std::stop_token stop) {
  auto& bus = *runtime.bus;
  if (!runtime.workspace->pipelines.contains(pipeline)) {
    emit_serve_event(bus, stream_id, pipeline, false, std::nullopt,
                     fmt::format(fmt::runtime(kErrServedPipelineMissing), pipeline), correlation_id);
    return;
  }
  RunPipelineRequest request{pipeline, stream_id, std::nullopt, std::move(inputs), correlation_id};
  std::expected<RunPipelineResult, std::string> result;
  try {
    result = run_pipeline(runtime, std::move(request), stop);
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format(fmt::runtime(kErrStepPanicked), e.what()));
  } catch (...) {
    result = std::unexpected(fmt::format(fmt::runtime(kErrStepPanicked), "unknown error"));
  }
  // A run cut short by the stop is reported as interrupted, whatever its steps
  // made of the cancellation.
  if (stop.stop_requested() && (!result || !result->success)) {
    emit_serve_event(bus, stream_id, pipeline, false, std::nullopt, std::string(kErrRequestInterrupted),
                     correlation_id);
  } else if (result) {
    emit_serve_event(bus, stream_id, pipeline, result->success, std::move(result->final_output), std::nullopt,
                     correlation_id);
  } else {
    emit_serve_event(bus, stream_id, pipeline, false, std::nullopt, std::move(result.error()), correlation_id);
  }
}

struct EventRouter::State {
  std::string pipeline;
  runtime::RuntimePtr runtime;
  std::FILE* out;
  std::stop_source stop;  // requested at shut-down

  mutable std::mutex mu;
  std::condition_variable done_cv;
  // One entry per stream with a request in progress: the requests of that
  // stream waiting behind it, in arrival order.
  std::map<std::string, std::deque<Request>> streams;
  std::size_t workers = 0;
  std::size_t pending = 0;

  void answer_interrupted(const Request& r) {
    emit_serve_event(*runtime->bus, r.stream_id, pipeline, false, std::nullopt, std::string(kErrRequestInterrupted),
                     r.correlation_id);
  }

  void serve_one(Request r) {
    if (stop.stop_requested()) {
      answer_interrupted(r);
      return;
    }
    serve_event_router(*runtime, pipeline, r.stream_id, std::move(r.inputs), r.correlation_id, stop.get_token());
  }

  // The thread of one stream: its requests one after another, until none waits.
  static void work(const std::shared_ptr<State>& self, Request r) {
    for (;;) {
      const std::string stream = r.stream_id;
      self->serve_one(std::move(r));
      std::lock_guard lock(self->mu);
      --self->pending;
      auto it = self->streams.find(stream);
      if (it->second.empty()) {
        self->streams.erase(it);
        --self->workers;
        self->done_cv.notify_all();
        return;
      }
      r = std::move(it->second.front());
      it->second.pop_front();
    }
  }

  static void accept(const std::shared_ptr<State>& self, Request r) {
    {
      std::lock_guard lock(self->mu);
      ++self->pending;
      auto [it, fresh] = self->streams.try_emplace(r.stream_id);
      if (!fresh) {
        it->second.push_back(std::move(r));
        return;
      }
      ++self->workers;
    }
    const std::string stream = r.stream_id;
    try {
      std::thread([self, r]() mutable { work(self, std::move(r)); }).detach();
    } catch (const std::exception& e) {
      // No thread for this stream: its request (and any that queued behind it
      // meanwhile) are answered at once.
      std::deque<Request> left;
      {
        std::lock_guard lock(self->mu);
        auto it = self->streams.find(stream);
        left.swap(it->second);
        self->streams.erase(it);
        --self->workers;
        self->pending -= 1 + left.size();
        self->done_cv.notify_all();
      }
      left.push_front(std::move(r));
      for (const auto& q : left)
        emit_serve_event(*self->runtime->bus, q.stream_id, self->pipeline, false, std::nullopt,
                         fmt::format(fmt::runtime(kErrStepPanicked), e.what()), q.correlation_id);
    }
  }
};

EventRouter::EventRouter(std::string pipeline, runtime::RuntimePtr runtime, std::FILE* out)
    : state_(std::make_shared<State>()), subscription_(runtime->bus->subscribe()) {
  state_->pipeline = std::move(pipeline);
  state_->runtime = std::move(runtime);
  state_->out = out;
}

EventRouter::~EventRouter() = default;

void EventRouter::run(std::stop_token stop) {
  for (;;) {
    auto next = subscription_.recv(std::nullopt, stop);
    if (!next) return;
    const events::Event& event = **next.value;
    const auto* request = event.kind.get_if<events::PipelineRequested>();
    if (!request || request->pipeline != state_->pipeline) continue;
    // The record of a run that its own process carries out; serving it would
    // run every step a second time on the same stream.
    if (event.source == kEngineSource) continue;
    const core::Uuid corr = event.correlation_id.value_or(core::Uuid::new_v4());
    const std::string line = fmt::format(fmt::runtime(kReceivedLine), core::one_line(request->pipeline), corr.to_string(),
                                         core::one_line(event.stream_id));
    std::fwrite(line.data(), 1, line.size(), state_->out);
    std::fflush(state_->out);
    State::accept(state_, Request{event.stream_id, request->inputs, corr});
  }
}

void EventRouter::stop_requests() {
  state_->stop.request_stop();
  std::unique_lock lock(state_->mu);
  state_->done_cv.wait(lock, [&] { return state_->workers == 0; });
}

std::size_t EventRouter::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->pending;
}

}  // namespace velk::handlers
