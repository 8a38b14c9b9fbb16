#include "handlers/event_router.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <algorithm>

#include "core/prompt_line.hpp"
#include "core/text.hpp"
#include "events/store/store.hpp"
#include "handlers/run_pipeline.hpp"

namespace velk::handlers {

namespace {

struct Request {
  std::uint64_t id = 0;
  std::string stream_id;
  // Where the request lies in the store: its sequence on its stream (0 when
  // not known) and its event id. A request that waits holds only these and
  // reads its event back when its turn comes.
  std::uint64_t sequence = 0;
  core::Uuid event_id;
  // The request as the bus gave it, or as read back for its run: its inputs
  // are read from it, so that a long input is held once. Empty while the
  // request waits behind another of its stream, and in its entry among the
  // open ones.
  events::SharedEvent requested;
  core::Uuid correlation_id;
  RunLedgerPtr ledger;  // the ledger of its run in progress, if any
  std::string refused;  // the store's error when it refused the request's end
  bool started = false;  // its run began (set on its entry among the open ones)
  // Its run began under an earlier process: it is only ended, "interrupted".
  bool began_elsewhere = false;

  // The request's inputs, for its run: a share of the request, not a copy.
  RunInputs inputs() const {
    return RunInputs(requested, &requested->kind.get_if<events::PipelineRequested>()->inputs);
  }
};

ServedOutcome interrupted() { return ServedOutcome{false, std::nullopt, std::string(kErrRequestInterrupted)}; }

// The waits between tries while the store refuses: from the first to the last,
// doubling.
constexpr std::chrono::milliseconds kFirstStoreRetry{100};
constexpr std::chrono::milliseconds kLastStoreRetry{1000};
// How long a stop past its bound waits for a run that was already writing its
// own end when the router came to close it: the longest one append may wait
// out a write lock held elsewhere, and a try after it.
constexpr std::chrono::milliseconds kRunEndGrace = events::kLongestAppendWait + 2 * kLastStoreRetry;

// Whether the stream holds a row of the run with this correlation id (its
// first one, WorkflowStarted, comes before anything else of it), asked of
// the store's columns: the stream's long rows (the request itself) are not
// read back. A stream that cannot be read counts as holding one.
bool run_left_a_row(const runtime::Runtime& runtime, const std::string& stream_id, const core::Uuid& correlation_id) {
  auto found = runtime.store->stream_has_event_of(stream_id, correlation_id, kEngineSource);
  return !found || *found;
}

}  // namespace

namespace {

// The PipelineCompleted that ends a served request: its causation id is the
// request's own event id, by which start-up recovery tells which request an
// end closes (a correlation id may be shared by several requests).
events::Event serve_end_event(std::string stream_id, std::string pipeline, bool success,
                              std::optional<std::string> final_output, std::optional<std::string> error,
                              const core::Uuid& correlation_id, const std::optional<core::Uuid>& request_id) {
  auto event = events::Event::create(std::move(stream_id),
                                     events::PipelineCompleted{.pipeline = std::move(pipeline),
                                                               .success = success,
                                                               .final_output = std::move(final_output),
                                                               .error = std::move(error)},
                                     std::string(kServeSource));
  event.correlation_id = correlation_id;
  event.causation_id = request_id;
  return event;
}

}  // namespace

events::StoreResult<void> emit_serve_event(events::EventBus& bus, std::string stream_id, std::string pipeline,
                                           bool success, std::optional<std::string> final_output,
                                           std::optional<std::string> error, const core::Uuid& correlation_id,
                                           const std::optional<core::Uuid>& request_id) {
  return bus.publish(serve_end_event(std::move(stream_id), std::move(pipeline), success, std::move(final_output),
                                     std::move(error), correlation_id, request_id));
}

ServedOutcome serve_request(const runtime::Runtime& runtime, const std::string& pipeline, const std::string& stream_id,
                            RunInputs inputs, const core::Uuid& correlation_id,
                            std::stop_token stop, std::FILE* out, RunLedgerPtr ledger) {
  if (!runtime.workspace->pipelines.contains(pipeline))
    return ServedOutcome{false, std::nullopt, fmt::format(fmt::runtime(kErrServedPipelineMissing), pipeline)};
  RunPipelineRequest request{pipeline, stream_id, std::nullopt, std::move(inputs), correlation_id, std::move(ledger)};
  request.keep_step_results = false;  // only the final output is served
  // A request its run cannot admit writes nothing and never will: it fails at once.
  const bool admitted = admit_run(runtime, request).has_value();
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
  ServedOutcome failed{false, std::nullopt, std::move(result.error())};
  failed.started = !admitted || run_left_a_row(runtime, stream_id, correlation_id);
  return failed;
}

events::StoreResult<void> serve_event_router(const runtime::Runtime& runtime, const std::string& pipeline,
                                             const std::string& stream_id, std::map<std::string, std::string> inputs,
                                             const core::Uuid& correlation_id, std::stop_token stop) {
  ServedOutcome o = serve_request(runtime, pipeline, stream_id, own_inputs(std::move(inputs)), correlation_id, stop);
  return emit_serve_event(*runtime.bus, stream_id, pipeline, o.success, std::move(o.final_output), std::move(o.error),
                          correlation_id);
}

struct EventRouter::State {
  std::string pipeline;
  runtime::RuntimePtr runtime;
  std::FILE* out;
  std::FILE* err;
  std::size_t max_running = kDefaultMaxRunningRequests;
  std::stop_source stop;  // requested at shut-down

  mutable std::mutex mu;  // guards everything below
  std::condition_variable_any done_cv;
  // One entry per stream with a request in progress: the requests of that
  // stream waiting behind it, in arrival order.
  std::map<std::string, std::deque<Request>> streams;
  // Every request taken whose end is not yet stored or being published, by
  // id: what a stop past its bound closes itself.
  std::map<std::uint64_t, Request> open;
  std::uint64_t next_id = 0;
  std::size_t workers = 0;     // stream threads not yet done: the requests that run
  std::size_t waiting = 0;     // requests queued behind their stream's running one
  std::size_t publishing = 0;  // ends claimed and not yet published
  std::size_t most_open = 0;
  // Set once a stop past its bound has closed what was open: an end refused
  // from then on is not tried again; its request is named and counted.
  bool closed = false;
  std::size_t left_open = 0;  // requests a stop left without a stored end
  std::size_t ended_unstarted = 0;  // requests the stop ended before their run began

  // Never onto the line of an open approval prompt.
  void line(const std::string& text) {
    if (err) core::console_write(err, text);
  }

  // Names a request whose end the store refused and that is left open; call
  // without `mu`.
  void left_without_end(const Request& r, const std::string& why) {
    line(fmt::format(fmt::runtime(kRequestEndNotStoredLine), core::one_line(r.stream_id),
                     r.correlation_id.to_string(), core::one_line(why)));
    std::lock_guard lock(mu);
    ++left_open;
  }

  // Waits before the next try of a store that refused; false when the stop
  // came meanwhile.
  bool wait_for_store(std::chrono::milliseconds& backoff) {
    std::unique_lock lock(mu);
    const bool stopped = done_cv.wait_for(lock, stop.get_token(), backoff, [] { return false; }) ||
                         stop.stop_requested();
    backoff = std::min(backoff * 2, kLastStoreRetry);
    return !stopped;
  }

  // Stores the end of `r` unless the stop's bound already closed it; an end
  // the store refuses is tried again until it is stored, the bound closes
  // the request, or `give_up` passes (then the request stays open for the
  // bound to close).
  void finish(const Request& r, ServedOutcome o,
              std::optional<std::chrono::steady_clock::time_point> give_up = std::nullopt) {
    auto backoff = kFirstStoreRetry;
    const bool interrupted_end = o.error && *o.error == kErrRequestInterrupted;
    bool started = false;
    // The end is made once: the outcome's texts (a long final output) move
    // into it, and a row the store refuses is kept for the next try, which
    // gives it a new id and time as a new event would have.
    std::optional<events::Event> end;
    for (;;) {
      // Past `give_up` the request is left open for the bound to close, with
      // the others in one write.
      if (give_up && std::chrono::steady_clock::now() >= *give_up) return;
      {
        std::lock_guard lock(mu);
        auto it = open.find(r.id);
        if (it == open.end()) return;
        started = it->second.started;
        open.erase(it);
        ++publishing;
      }
      if (!end) {
        end = serve_end_event(r.stream_id, pipeline, o.success, std::move(o.final_output), std::move(o.error),
                              r.correlation_id, r.event_id);
      } else {
        end->id = core::Uuid::new_v4();
        end->timestamp = core::Timestamp::now();
      }
      auto stored = runtime->bus->publish_or_keep(*end);
      bool named = false;
      {
        std::lock_guard lock(mu);
        if (!stored && closed) {
          // The stop has closed what was open: this end is not tried again.
          named = true;
        } else if (!stored) {
          Request back = r;
          back.ledger = nullptr;
          back.refused = stored.error().message();
          back.started = started;
          open.emplace(r.id, std::move(back));
        }
        if (stored && !started && interrupted_end && stop.stop_requested()) ++ended_unstarted;
        if (!named) {
          --publishing;
          done_cv.notify_all();
        }
      }
      if (named) {
        left_without_end(r, stored.error().message());
        std::lock_guard lock(mu);
        --publishing;
        done_cv.notify_all();
        return;
      }
      if (stored && r.began_elsewhere)
        line(fmt::format(fmt::runtime(kRequestFoundRunningLine), core::one_line(r.stream_id),
                         r.correlation_id.to_string()));
      if (stored || (give_up && std::chrono::steady_clock::now() >= *give_up)) return;
      // Waits on through the stop: the stop's bound decides when to give up.
      std::unique_lock lock(mu);
      done_cv.wait_for(lock, backoff, [&] { return !open.contains(r.id); });
      backoff = std::min(backoff * 2, kLastStoreRetry);
    }
  }

  // Reads a waiting request's event back from the store: empty when the
  // store cannot be read now, an error text when its row is not there.
  std::expected<events::SharedEvent, std::string> read_back(const Request& r) {
    auto page = runtime->store->read_stream_page(r.stream_id, r.sequence, std::nullopt, 1);
    if (!page) return events::SharedEvent{};
    if (page->empty() || page->front().id != r.event_id || !page->front().kind.get_if<events::PipelineRequested>())
      return std::unexpected(fmt::format(fmt::runtime(kErrRequestNotReadBack), r.sequence));
    return std::make_shared<const events::Event>(std::move(page->front()));
  }

  void serve_one(Request r) {
    ServedOutcome o = interrupted();
    if (r.began_elsewhere) return finish(r, std::move(o));
    auto backoff = kFirstStoreRetry;
    while (!r.requested && !stop.stop_requested()) {
      auto back = read_back(r);
      if (!back) {
        o = ServedOutcome{false, std::nullopt, std::move(back.error())};
        return finish(r, std::move(o));
      }
      r.requested = std::move(*back);
      if (!r.requested && !wait_for_store(backoff)) break;
    }
    backoff = kFirstStoreRetry;
    while (!stop.stop_requested()) {
      auto ledger = std::make_shared<RunLedger>(runtime->bus, r.correlation_id);
      // The rows of the run's end the store refuses are tried again until
      // stored, or until the stop's bound gives up on the request.
      ledger->retry_end_rows();
      {
        std::lock_guard lock(mu);
        auto it = open.find(r.id);
        if (it == open.end()) return;
        it->second.ledger = ledger;
        it->second.started = true;
      }
      o = serve_request(*runtime, pipeline, r.stream_id, r.inputs(), r.correlation_id, stop.get_token(), out, ledger);
      if (o.started) break;
      // Nothing of the run is stored: it runs again once the store takes rows.
      o = interrupted();
      if (!wait_for_store(backoff)) break;
    }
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
      --self->waiting;
      self->done_cv.notify_all();
    }
  }

  static void accept(const std::shared_ptr<State>& self, Request r,
                     std::optional<std::chrono::steady_clock::time_point> give_up) {
    bool answer_now = false;
    {
      std::lock_guard lock(self->mu);
      r.id = self->next_id++;
      {
        Request entry = r;
        entry.requested = nullptr;
        self->open.emplace(r.id, std::move(entry));
      }
      self->most_open = std::max(self->most_open, self->open.size());
      auto [it, fresh] = self->streams.try_emplace(r.stream_id);
      if (!fresh) {
        // It waits as its place in the store; a request whose place is not
        // known keeps its event.
        if (r.sequence != 0) r.requested = nullptr;
        it->second.push_back(std::move(r));
        ++self->waiting;
        return;
      }
      // Past the stop a request of an idle stream is answered at once,
      // without a thread.
      answer_now = self->stop.stop_requested();
      if (answer_now)
        self->streams.erase(it);
      else
        ++self->workers;
    }
    if (answer_now) return self->finish(r, interrupted(), give_up);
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
        self->waiting -= left.size();
        --self->workers;
        self->done_cv.notify_all();
      }
      left.push_front(std::move(r));
      for (const auto& q : left)
        self->finish(q, ServedOutcome{false, std::nullopt, fmt::format(fmt::runtime(kErrStepPanicked), e.what())});
    }
  }

  // Past the stop's bound: every request still open is closed here, its
  // run's ledger first, so that nothing of the run follows its end; their
  // ends go to the store together (one wait for a lock held elsewhere). A
  // run already writing its own end is left to finish it for as long as
  // the store may wait. What is left without a stored end is named on `err`
  // and counted.
  void close_open(std::chrono::milliseconds bound) {
    std::map<std::uint64_t, Request> left;
    {
      std::lock_guard lock(mu);
      left.swap(open);
    }
    std::vector<std::uint64_t> ending;
    std::vector<RunLedgerPtr> ending_ledgers;
    std::vector<const Request*> closing;
    std::vector<events::Event> ends;
    for (auto& [id, r] : left) {
      if (r.ledger && !r.ledger->close()) {
        std::lock_guard lock(mu);
        open.emplace(id, r);
        ending.push_back(id);
        ending_ledgers.push_back(r.ledger);
        continue;
      }
      auto event = events::Event::create(r.stream_id,
                                         events::PipelineCompleted{.pipeline = pipeline,
                                                                   .success = false,
                                                                   .final_output = std::nullopt,
                                                                   .error = std::string(kErrRequestInterrupted)},
                                         std::string(kServeSource));
      event.correlation_id = r.correlation_id;
      event.causation_id = r.event_id;
      ends.push_back(std::move(event));
      closing.push_back(&r);
    }
    if (!ends.empty()) {
      auto outcomes = runtime->bus->publish_batch(std::move(ends));
      for (std::size_t i = 0; i < closing.size(); ++i) {
        const Request& r = *closing[i];
        if (i < outcomes.size() && outcomes[i]) {
          line(fmt::format(fmt::runtime(kRequestLeftOpenLine), core::one_line(r.stream_id),
                           r.correlation_id.to_string(), static_cast<double>(bound.count()) / 1000));
          if (!r.started) {
            std::lock_guard lock(mu);
            ++ended_unstarted;
          }
        } else
          left_without_end(r, i < outcomes.size() ? outcomes[i].error().message() : std::string("not stored"));
      }
    }
    std::unique_lock lock(mu);
    if (!ending.empty()) {
      done_cv.wait_for(lock, kRunEndGrace, [&] {
        for (auto id : ending)
          if (open.contains(id)) return false;
        return true;
      });
    }
    // What did not end meanwhile is given up: its end, should it come, is not
    // written, and the rows of its run's end still refused are let go.
    std::vector<Request> given_up;
    for (auto id : ending) {
      auto it = open.find(id);
      if (it == open.end()) continue;
      given_up.push_back(std::move(it->second));
      open.erase(it);
    }
    closed = true;
    lock.unlock();
    for (const auto& ledger : ending_ledgers) ledger->give_up_end_rows();
    for (const auto& r : given_up) {
      line(fmt::format(fmt::runtime(kRequestEndNotWrittenLine), core::one_line(r.stream_id),
                       r.correlation_id.to_string(), static_cast<double>(kRunEndGrace.count()) / 1000));
      std::lock_guard relock(mu);
      ++left_open;
    }
  }
};

namespace {

// A request or an end of the served pipeline, as the recovery scan met it.
struct ScannedRow {
  std::uint64_t position = 0;
  std::uint64_t sequence = 0;
  bool is_end = false;
  core::Uuid event_id;
  std::optional<core::Uuid> correlation_id;
  std::optional<core::Uuid> causation_id;  // of an end: the request it names
};

}  // namespace

// What a scan holds of the streams with a request still open: their open
// requests in store order and the highest sequence of an end of the
// pipeline met on each.
struct OpenScan {
  struct Stream {
    std::vector<ScannedRow> open;
    std::uint64_t last_end_sequence = 0;
  };
  std::map<std::string, Stream, std::less<>> streams;
  events::ServeMark mark;
  std::uint64_t read_through = 0;  // every row at or below it has been read

  // Reads the requests and ends of `pipeline` stored past `read_through`, up
  // to the store's top when the read began, and moves the mark up to it, or
  // to just before the first request still open. A stream whose requests all
  // have their end is let go.
  events::StoreResult<void> read_more(events::EventStore& store, const std::string& pipeline) {
    auto top = store.max_global_seq();
    if (!top) return std::unexpected(top.error());
    const std::uint64_t from = read_through;
    // What this read met, by stream: the rows of the streams it touched.
    std::map<std::string, std::vector<ScannedRow>, std::less<>> fresh;
    auto scanned = store.scan_kind_after(events::PipelineRequested::kTag, from, [&](const events::StoredRow& row) {
      if (row.global_seq > *top) return false;  // the next read takes it
      auto event = events::decode_stored_event(row.data, row.sequence);
      if (!event) return true;  // a row no reader can take was never served
      const auto* request = event->kind.get_if<events::PipelineRequested>();
      if (!request || request->pipeline != pipeline || event->source == kEngineSource) return true;
      fresh[std::string(row.stream_id)].push_back(
          ScannedRow{row.global_seq, row.sequence, false, event->id, event->correlation_id, std::nullopt});
      return true;
    });
    if (!scanned) return std::unexpected(scanned.error());
    // An end is stored after its request, so past `from` too.
    scanned = store.scan_kind_after(events::PipelineCompleted::kTag, from, [&](const events::StoredRow& row) {
      if (row.global_seq > *top) return false;
      auto event = events::decode_stored_event(row.data, row.sequence);
      if (!event || event->source != kServeSource) return true;
      const auto* done = event->kind.get_if<events::PipelineCompleted>();
      if (!done || done->pipeline != pipeline) return true;
      if (!event->causation_id) mark.legacy_below = std::max(mark.legacy_below, row.global_seq + 1);
      auto it = fresh.find(row.stream_id);
      if (it == fresh.end()) {
        // No request of this read on its stream: it may close one read before.
        if (!streams.contains(row.stream_id)) return true;
        it = fresh.emplace(std::string(row.stream_id), std::vector<ScannedRow>()).first;
      }
      it->second.push_back(
          ScannedRow{row.global_seq, row.sequence, true, event->id, event->correlation_id, event->causation_id});
      return true;
    });
    if (!scanned) return std::unexpected(scanned.error());

    for (auto& [name, rows] : fresh) {
      std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
      auto& stream = streams[name];
      // The stream's requests not yet closed stay in store order: every row
      // of this read lies past those read before.
      auto& open = stream.open;
      for (auto& row : rows) {
        if (!row.is_end) {
          open.push_back(std::move(row));
          continue;
        }
        stream.last_end_sequence = std::max(stream.last_end_sequence, row.sequence);
        auto closes = open.end();
        if (row.causation_id) {
          closes = std::find_if(open.begin(), open.end(), [&](const auto& r) { return r.event_id == *row.causation_id; });
        } else {
          closes = std::find_if(open.begin(), open.end(),
                                [&](const auto& r) { return r.correlation_id && r.correlation_id == row.correlation_id; });
          if (closes == open.end())
            closes = std::find_if(open.begin(), open.end(), [](const auto& r) { return !r.correlation_id; });
        }
        if (closes != open.end()) open.erase(closes);
      }
      if (open.empty()) streams.erase(name);
    }
    // Every request at or below the top read first has been read: the mark
    // moves up to it, or to just before the first request still open.
    read_through = std::max(*top, from);
    std::uint64_t through = read_through;
    for (const auto& [name, stream] : streams) through = std::min(through, stream.open.front().position - 1);
    mark.through = through;
    return {};
  }

  // A scan from serve's stored mark of `pipeline` (see find_open_requests).
  static events::StoreResult<OpenScan> from_mark(events::EventStore& store, const std::string& pipeline) {
    auto prior = store.serve_mark(pipeline);
    if (!prior) return std::unexpected(prior.error());
    OpenScan scan;
    scan.mark = prior->value_or(events::ServeMark{});
    // An end past the mark that names its request only by correlation id may
    // close a request below it: then everything is read.
    scan.read_through = scan.mark.through + 1 >= scan.mark.legacy_below ? scan.mark.through : 0;
    if (auto read = scan.read_more(store, pipeline); !read) return std::unexpected(read.error());
    return scan;
  }
};

events::StoreResult<OpenRequests> find_open_requests(events::EventStore& store, const std::string& pipeline) {
  auto scan = OpenScan::from_mark(store, pipeline);
  if (!scan) return std::unexpected(scan.error());
  OpenRequests out;
  out.mark = scan->mark;
  for (auto& [name, stream] : scan->streams) {
    for (std::size_t i = 0; i < stream.open.size(); ++i) {
      const ScannedRow& r = stream.open[i];
      OpenRequests::Open o;
      o.request = StoredRequest{name, r.sequence, r.event_id, r.correlation_id.value_or(r.event_id)};
      o.position = r.position;
      o.last_end_sequence = stream.last_end_sequence;
      o.first_of_stream = i == 0;
      out.open.push_back(std::move(o));
    }
  }
  std::sort(out.open.begin(), out.open.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
  return out;
}

events::StoreResult<void> advance_serve_mark(events::EventStore& store, const std::string& pipeline) {
  auto found = find_open_requests(store, pipeline);
  if (!found) return std::unexpected(found.error());
  return store.set_serve_mark(pipeline, found->mark);
}

ServeMarkKeeper::ServeMarkKeeper(std::string pipeline) : pipeline_(std::move(pipeline)) {}
ServeMarkKeeper::~ServeMarkKeeper() = default;

events::StoreResult<void> ServeMarkKeeper::advance(events::EventStore& store) {
  if (!scan_) {
    auto first = OpenScan::from_mark(store, pipeline_);
    if (!first) return std::unexpected(first.error());
    scan_ = std::make_unique<OpenScan>(std::move(*first));
  } else if (auto read = scan_->read_more(store, pipeline_); !read) {
    return std::unexpected(read.error());
  }
  const events::ServeMark& mark = scan_->mark;
  if (stored_ && stored_->through == mark.through && stored_->legacy_below == mark.legacy_below) return {};
  auto stored = store.set_serve_mark(pipeline_, mark);
  if (!stored) return std::unexpected(stored.error());
  stored_ = mark;
  return {};
}

RecoveredRequests recover_requests(const runtime::Runtime& runtime, const std::string& pipeline, std::FILE* err) {
  RecoveredRequests out;
  auto line = [err](const std::string& text) {
    if (err) core::console_write(err, text);
  };
  auto found = find_open_requests(*runtime.store, pipeline);
  if (!found) {
    line(fmt::format(fmt::runtime(kRecoveryNotReadLine), core::one_line(found.error().message())));
    return out;
  }
  for (auto& o : found->open) {
    StoredRequest& r = o.request;
    // Requests of one stream run one after another: only its first open one
    // may have begun, and only a row of its run past the request and past
    // the stream's last end (an earlier run may share its correlation id).
    if (!o.first_of_stream) {
      out.unstarted.push_back(std::move(r));
      continue;
    }
    auto started = runtime.store->stream_has_event_of_after(r.stream_id, r.correlation_id, kEngineSource,
                                                            std::max(r.sequence, o.last_end_sequence));
    if (!started) {
      line(fmt::format(fmt::runtime(kRequestStateNotReadLine), core::one_line(r.stream_id),
                       r.correlation_id.to_string(), core::one_line(started.error().message())));
      continue;
    }
    if (!*started) {
      out.unstarted.push_back(std::move(r));
      continue;
    }
    // Its run began under a process that is gone: it is not run a second
    // time, it is ended here; once the store has refused one such end, the
    // router ends the rest, trying again while the store refuses.
    if (!out.to_end.empty()) {
      out.to_end.push_back(std::move(r));
      continue;
    }
    auto stored = emit_serve_event(*runtime.bus, r.stream_id, pipeline, false, std::nullopt,
                                   std::string(kErrRequestInterrupted), r.correlation_id, r.event_id);
    if (stored) {
      line(fmt::format(fmt::runtime(kRequestFoundRunningLine), core::one_line(r.stream_id),
                       r.correlation_id.to_string()));
      ++out.ended;
    } else {
      out.to_end.push_back(std::move(r));
    }
  }
  // A mark not stored (a write lock held elsewhere) loses nothing: the next
  // start reads from the older one.
  (void)runtime.store->set_serve_mark(pipeline, found->mark);
  return out;
}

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

events::CatchUpSubscription EventRouter::subscribe(const events::EventBusPtr& bus, const std::string& pipeline) {
  return events::CatchUpSubscription(bus, admits(pipeline));
}

EventRouter::EventRouter(std::string pipeline, runtime::RuntimePtr runtime, std::FILE* out, std::FILE* err,
                         std::size_t max_running, std::optional<events::CatchUpSubscription> early)
    : state_(std::make_shared<State>()),
      subscription_(early ? std::move(*early) : subscribe(runtime->bus, pipeline)) {
  state_->pipeline = std::move(pipeline);
  state_->runtime = std::move(runtime);
  state_->out = out;
  state_->err = err;
  state_->max_running = std::max<std::size_t>(max_running, 1);
}

EventRouter::~EventRouter() = default;

void EventRouter::take(const events::SharedEvent& shared,
                       std::optional<std::chrono::steady_clock::time_point> give_up) {
  if (!shared) return;
  const events::Event& event = *shared;
  const auto* request = event.kind.get_if<events::PipelineRequested>();
  if (!request) return;
  // A recovered request offered again by the bus (the watcher, or a
  // connector that stored it while serve started) is taken once.
  if (!recovered_ids_.empty() && recovered_ids_.erase(event.id.to_string()) > 0) return;
  const core::Uuid corr = request_correlation(event);
  if (state_->out) {
    const std::string line = fmt::format(fmt::runtime(kReceivedLine), core::one_line(request->pipeline),
                                         corr.to_string(), core::one_line(event.stream_id));
    core::console_write(state_->out, line);
  }
  Request r;
  r.stream_id = event.stream_id;
  r.sequence = event.sequence;
  r.event_id = event.id;
  r.requested = shared;
  r.correlation_id = corr;
  State::accept(state_, std::move(r), give_up);
}

void EventRouter::take_stored(const StoredRequest& stored, bool began_elsewhere) {
  if (state_->out && !began_elsewhere) {
    const std::string line = fmt::format(fmt::runtime(kReceivedLine), core::one_line(state_->pipeline),
                                         stored.correlation_id.to_string(), core::one_line(stored.stream_id));
    core::console_write(state_->out, line);
  }
  Request r;
  r.stream_id = stored.stream_id;
  r.sequence = stored.sequence;
  r.event_id = stored.event_id;
  r.correlation_id = stored.correlation_id;
  r.began_elsewhere = began_elsewhere;
  r.started = began_elsewhere;
  State::accept(state_, std::move(r), std::nullopt);
}

void EventRouter::take_recovered() {
  if (!recovered_to_end_.empty()) {
    take_stored(recovered_to_end_.front(), true);
    recovered_to_end_.pop_front();
  } else {
    take_stored(recovered_.front());
    recovered_.pop_front();
  }
}

void EventRouter::recover(std::vector<StoredRequest> requests, std::vector<StoredRequest> to_end) {
  for (auto& r : to_end) {
    recovered_ids_.insert(r.event_id.to_string());
    recovered_to_end_.push_back(std::move(r));
  }
  for (auto& r : requests) {
    recovered_ids_.insert(r.event_id.to_string());
    recovered_.push_back(std::move(r));
  }
}

void EventRouter::run(std::stop_token stop) {
  for (;;) {
    {
      // What is past the bound waits in the store: the subscription reads it
      // back once its queue has overflowed.
      std::unique_lock lock(state_->mu);
      // The bound counts the requests that run: one queued behind its
      // stream's running request holds no slot (their queue has a bound of
      // its own).
      // A request queued behind its stream's running one holds no slot and
      // only its place in the store, so one busy stream never keeps the
      // requests of others waiting.
      state_->done_cv.wait(lock, stop, [&] { return state_->workers < state_->max_running; });
      if (stop.stop_requested()) return;
    }
    // Requests an earlier process accepted and never started go first, in
    // store order.
    if (!recovered_to_end_.empty() || !recovered_.empty()) {
      take_recovered();
      continue;
    }
    auto next = subscription_.recv(std::nullopt, stop);
    if (!next) return;
    take(*next.value);
  }
}

void EventRouter::interrupt() {
  state_->stop.request_stop();
  std::lock_guard lock(state_->mu);
  state_->done_cv.notify_all();
}

std::size_t EventRouter::stop_requests(std::chrono::milliseconds bound) {
  interrupt();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Recovered requests not yet taken are taken now, each answered "interrupted".
  while (!recovered_to_end_.empty() || !recovered_.empty()) take_recovered();
  // Everything offered so far is taken, also what is still to be read back
  // (a store that cannot be read is tried again until the bound).
  subscription_.seal();
  for (;;) {
    auto next = subscription_.recv(deadline);
    if (!next) break;
    take(*next.value, deadline);
  }
  std::unique_lock lock(state_->mu);
  state_->done_cv.wait_until(lock, deadline, [&] { return state_->workers == 0 && state_->publishing == 0; });
  // Requests answered at once past the stop whose end the store refused
  // until the bound are still open too.
  if (!state_->open.empty() || state_->workers != 0 || state_->publishing != 0) {
    lock.unlock();
    state_->close_open(bound);
    lock.lock();
  }
  // Ends claimed before the bound are being published: a publication is
  // bounded by the store's own wait.
  state_->done_cv.wait(lock, [&] { return state_->publishing == 0; });
  // An end the store refused while the bound closed the rest came back
  // open: it is not tried again.
  std::vector<Request> rest;
  for (auto& [id, r] : state_->open) rest.push_back(std::move(r));
  state_->open.clear();
  state_->closed = true;
  lock.unlock();
  for (const auto& r : rest) state_->left_without_end(r, r.refused.empty() ? std::string("not stored") : r.refused);
  lock.lock();
  if (const std::size_t n = state_->ended_unstarted; n > 0) {
    lock.unlock();
    state_->line(fmt::format(fmt::runtime(kStopEndedUnstartedLine), n, n == 1 ? "" : "s"));
    lock.lock();
  }
  return state_->left_open;
}

std::size_t EventRouter::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->open.size() + state_->publishing;
}

std::size_t EventRouter::running() const {
  std::lock_guard lock(state_->mu);
  return state_->workers;
}

std::size_t EventRouter::most_open() const {
  std::lock_guard lock(state_->mu);
  return state_->most_open;
}

}  // namespace velk::handlers
