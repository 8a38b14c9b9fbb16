#include "handlers/event_router.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  std::uint64_t id = 0;
  std::string stream_id;
  std::map<std::string, std::string> inputs;
  core::Uuid correlation_id;
};

ServedOutcome interrupted() { return ServedOutcome{false, std::nullopt, std::string(kErrRequestInterrupted)}; }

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

ServedOutcome serve_request(const runtime::Runtime& runtime, const std::string& pipeline, const std::string& stream_id,
                            std::map<std::string, std::string> inputs, const core::Uuid& correlation_id,
                            std::stop_token stop, std::FILE* out) {
  if (!runtime.workspace->pipelines.contains(pipeline))
    return ServedOutcome{false, std::nullopt, fmt::format(fmt::runtime(kErrServedPipelineMissing), pipeline)};
  RunPipelineRequest request{pipeline, stream_id, std::nullopt, std::move(inputs), correlation_id};
  std::expected<RunPipelineResult, std::string> result;
  try {
    result = run_pipeline(runtime, std::move(request), stop, out);
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format(fmt::runtime(kErrStepPanicked), e.what()));
  } catch (...) {
    result = std::unexpected(fmt::format(fmt::runtime(kErrStepPanicked), "unknown error"));
  }
  // A run cut short by the stop is reported as interrupted, whatever its steps
  // made of the cancellation.
  if (stop.stop_requested() && (!result || !result->success)) return interrupted();
  if (result) return ServedOutcome{result->success, std::move(result->final_output), std::nullopt};
  return ServedOutcome{false, std::nullopt, std::move(result.error())};
}

void serve_event_router(const runtime::Runtime& runtime, const std::string& pipeline, const std::string& stream_id,
                        std::map<std::string, std::string> inputs, const core::Uuid& correlation_id,
                        std::stop_token stop) {
  ServedOutcome o = serve_request(runtime, pipeline, stream_id, std::move(inputs), correlation_id, stop);
  emit_serve_event(*runtime.bus, stream_id, pipeline, o.success, std::move(o.final_output), std::move(o.error),
                   correlation_id);
}

struct EventRouter::State {
  std::string pipeline;
  runtime::RuntimePtr runtime;
  std::FILE* out;
  std::FILE* err;
  std::stop_source stop;  // requested at shut-down

  mutable std::mutex mu;  // guards everything below
  std::condition_variable done_cv;
  // One entry per stream with a request in progress: the requests of that
  // stream waiting behind it, in arrival order.
  std::map<std::string, std::deque<Request>> streams;
  // Every request taken whose end is not yet published or being published,
  // by id: what a stop past its bound closes itself.
  std::map<std::uint64_t, Request> open;
  std::uint64_t next_id = 0;
  std::size_t workers = 0;     // stream threads not yet done
  std::size_t publishing = 0;  // ends claimed and not yet published

  // Publishes the end of `r` unless the stop's bound already closed it.
  void finish(const Request& r, ServedOutcome o) {
    {
      std::lock_guard lock(mu);
      if (open.erase(r.id) == 0) return;
      ++publishing;
    }
    emit_serve_event(*runtime->bus, r.stream_id, pipeline, o.success, std::move(o.final_output), std::move(o.error),
                     r.correlation_id);
    std::lock_guard lock(mu);
    --publishing;
    done_cv.notify_all();
  }

  void serve_one(Request r) {
    if (stop.stop_requested()) return finish(r, interrupted());
    ServedOutcome o = serve_request(*runtime, pipeline, r.stream_id, r.inputs, r.correlation_id, stop.get_token(), out);
    finish(r, std::move(o));
  }

  // The thread of one stream: its requests one after another, until none waits.
  static void work(const std::shared_ptr<State>& self, Request r) {
    for (;;) {
      const std::string stream = r.stream_id;
      self->serve_one(std::move(r));
      std::lock_guard lock(self->mu);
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
      r.id = self->next_id++;
      self->open.emplace(r.id, r);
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
        self->done_cv.notify_all();
      }
      left.push_front(std::move(r));
      for (const auto& q : left)
        self->finish(q, ServedOutcome{false, std::nullopt, fmt::format(fmt::runtime(kErrStepPanicked), e.what())});
    }
  }

  // Past the stop's bound: every request still open is closed here.
  void close_open(std::chrono::milliseconds bound) {
    std::map<std::uint64_t, Request> left;
    {
      std::lock_guard lock(mu);
      left.swap(open);
    }
    for (const auto& [id, r] : left) {
      emit_serve_event(*runtime->bus, r.stream_id, pipeline, false, std::nullopt, std::string(kErrRequestInterrupted),
                       r.correlation_id);
      if (err) {
        const std::string line = fmt::format(fmt::runtime(kRequestLeftOpenLine), core::one_line(r.stream_id),
                                             r.correlation_id.to_string(), static_cast<double>(bound.count()) / 1000);
        std::fputs(line.c_str(), err);
        std::fflush(err);
      }
    }
  }
};

namespace {

// The requests a router takes: PipelineRequested for its pipeline, byte for
// byte, and not one whose source is "engine": that one records a run its own
// process is carrying out, and serving it would run every step a second time
// on the same stream.
std::function<bool(const events::Event&)> admits(std::string pipeline) {
  return [pipeline = std::move(pipeline)](const events::Event& e) {
    const auto* request = e.kind.get_if<events::PipelineRequested>();
    return request && request->pipeline == pipeline && e.source != kEngineSource;
  };
}

}  // namespace

EventRouter::EventRouter(std::string pipeline, runtime::RuntimePtr runtime, std::FILE* out, std::FILE* err)
    : state_(std::make_shared<State>()), subscription_(runtime->bus, admits(pipeline)) {
  state_->pipeline = std::move(pipeline);
  state_->runtime = std::move(runtime);
  state_->out = out;
  state_->err = err;
}

EventRouter::~EventRouter() = default;

void EventRouter::take(const events::Event& event) {
  const auto* request = event.kind.get_if<events::PipelineRequested>();
  if (!request) return;
  const core::Uuid corr = event.correlation_id.value_or(core::Uuid::new_v4());
  if (state_->out) {
    const std::string line = fmt::format(fmt::runtime(kReceivedLine), core::one_line(request->pipeline),
                                         corr.to_string(), core::one_line(event.stream_id));
    std::fwrite(line.data(), 1, line.size(), state_->out);
    std::fflush(state_->out);
  }
  State::accept(state_, Request{0, event.stream_id, request->inputs, corr});
}

void EventRouter::run(std::stop_token stop) {
  for (;;) {
    auto next = subscription_.recv(std::nullopt, stop);
    if (!next) return;
    take(**next.value);
  }
}

void EventRouter::interrupt() { state_->stop.request_stop(); }

void EventRouter::stop_requests(std::chrono::milliseconds bound) {
  interrupt();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Everything offered so far is taken, also what is still to be read back
  // (a store that cannot be read is tried again until the bound).
  subscription_.seal();
  for (;;) {
    auto next = subscription_.recv(deadline);
    if (!next) break;
    take(**next.value);
  }
  std::unique_lock lock(state_->mu);
  if (state_->done_cv.wait_until(lock, deadline, [&] { return state_->workers == 0 && state_->publishing == 0; }))
    return;
  lock.unlock();
  state_->close_open(bound);
  // Ends claimed before the bound are being published: a publication is
  // bounded by the store's own wait.
  lock.lock();
  state_->done_cv.wait(lock, [&] { return state_->publishing == 0; });
}

std::size_t EventRouter::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->open.size() + state_->publishing;
}

std::size_t EventRouter::running() const {
  std::lock_guard lock(state_->mu);
  return state_->workers;
}

}  // namespace velk::handlers
