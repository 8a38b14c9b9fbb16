// Serving one pipeline: every PipelineRequested that names it, seen on the
// runtime's bus, becomes a run on the request's stream, reported by one
// PipelineCompleted with source "velk-serve".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/uuid.hpp"
#include "events/bus.hpp"
#include "events/catch_up.hpp"
#include "events/store/store.hpp"
#include "handlers/admission.hpp"
#include "handlers/run_ledger.hpp"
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
// Written on the error stream once by a stop that ended requests it had taken
// and never started (queued behind their stream's run, or arriving during
// the stop): their number, and "s" unless it is one.
inline constexpr std::string_view kStopEndedUnstartedLine =
    "velk serve: the stop ended {} request{} it had taken and never started; each is recorded as interrupted\n";
// How long a stop waits for the requests it stopped before it closes them.
inline constexpr std::chrono::milliseconds kRequestStopBound{60000};

// How many requests `velk serve` runs at once unless told otherwise.
inline constexpr std::size_t kDefaultMaxRunningRequests = 16;

// The error of a waiting request whose row is no longer where it was taken:
// its sequence on its stream.
inline constexpr std::string_view kErrRequestNotReadBack = "the request at sequence {} could not be read back from the store";
// Written on the error stream at start for a request whose run an earlier
// process began and never ended: stream, correlation id.
inline constexpr std::string_view kRequestFoundRunningLine =
    "velk serve: the request of stream '{}' (corr={}) was left running by an earlier process; recorded as "
    "interrupted\n";
// Written on the error stream at start when the store cannot be searched
// for the requests an earlier process left: the store's error.
inline constexpr std::string_view kRecoveryNotReadLine =
    "velk serve: the requests an earlier process left could not be read: {}\n";

// Written on the error stream for a request whose end the store still
// refused when the stop's bound closed it: stream, correlation id, the error.
inline constexpr std::string_view kRequestEndNotStoredLine =
    "velk serve: the end of the request of stream '{}' (corr={}) could not be stored: {}\n";
// Written on the error stream for a request whose run was writing its own
// end when the stop's bound came and had not stored it a while later:
// stream, correlation id, that while in seconds.
inline constexpr std::string_view kRequestEndNotWrittenLine =
    "velk serve: the request of stream '{}' (corr={}) was still writing its end {}s after the stop's bound; left "
    "without an end\n";

// Publishes the outcome of one served request: PipelineCompleted on
// `stream_id` with the request's correlation id, the request's event id as
// its causation id (when given) and source "velk-serve". The store's
// outcome is returned.
events::StoreResult<void> emit_serve_event(events::EventBus& bus, std::string stream_id, std::string pipeline,
                                           bool success, std::optional<std::string> final_output,
                                           std::optional<std::string> error, const core::Uuid& correlation_id,
                                           const std::optional<core::Uuid>& request_id = std::nullopt);

// The correlation id a request is run under: its own, or, when it has none,
// its event id, so that a restart finds the rows of its run again.
inline core::Uuid request_correlation(const events::Event& request) {
  return request.correlation_id.value_or(request.id);
}

// How one served request ended: the fields of its PipelineCompleted.
struct ServedOutcome {
  bool success = false;
  std::optional<std::string> final_output;
  std::optional<std::string> error;
  // False when the run wrote nothing because the store refused its first
  // row: the request may be run again once the store takes rows.
  bool started = true;
};

// Runs one request and says how it ended, without publishing: a pipeline
// missing from the workspace gives "pipeline '<name>' not found"; a run error
// its text ("interrupted" when `stop` ended the run); a run with failed steps
// success false with its final output. `out` receives the run's progress
// lines. `ledger`, when given, is the run's ledger (see RunPipelineRequest).
// A run that failed and left no row of its own on the stream (its first one
// refused) is reported not started; one whose rows cannot be read back counts
// as started, so that it never runs a second time.
ServedOutcome serve_request(const runtime::Runtime& runtime, const std::string& pipeline, const std::string& stream_id,
                            RunInputs inputs, const core::Uuid& correlation_id,
                            std::stop_token stop = {}, std::FILE* out = stdout, RunLedgerPtr ledger = nullptr);

// A request as it lies in the store: its stream, its sequence there, its
// event id and correlation id. What a waiting request holds.
struct StoredRequest {
  std::string stream_id;
  std::uint64_t sequence = 0;
  core::Uuid event_id;
  core::Uuid correlation_id;
};

// Written on the error stream at start for a request whose run may have
// begun under an earlier process, when the store cannot tell: stream,
// correlation id, the store's error. It is left without an end.
inline constexpr std::string_view kRequestStateNotReadLine =
    "velk serve: whether the request of stream '{}' (corr={}) began under an earlier process could not be read: "
    "{}; left without an end\n";

// The requests for `pipeline` stored past serve's mark that have no end, in
// store order, and the mark the scan allows (see events::ServeMark).
//
// An end names its request by causation id (the request's event id). An end
// without one (stored before ends named their request) closes the earliest
// request of its stream, stored before it and not yet closed, with its
// correlation id, else the earliest such one without a correlation id.
// While an end of that kind lies past the mark, the scan starts at the
// beginning of the store; else at the mark: its cost grows with the
// requests and ends stored past the mark, not with those before.
struct OpenRequests {
  struct Open {
    StoredRequest request;
    std::uint64_t position = 0;  // global position
    // The highest sequence of an end of this pipeline on its stream, 0 when none.
    std::uint64_t last_end_sequence = 0;
    // Whether it is the first open request of its stream: the only one whose
    // run may have begun (a stream's requests run one after another).
    bool first_of_stream = false;
  };
  std::vector<Open> open;
  events::ServeMark mark;
};
events::StoreResult<OpenRequests> find_open_requests(events::EventStore& store, const std::string& pipeline);

// Moves serve's mark of `pipeline` up to the first request without an end
// (see find_open_requests). Call only from the one process serving it.
events::StoreResult<void> advance_serve_mark(events::EventStore& store, const std::string& pipeline);

// Serve's mark of one pipeline, kept up while serving. It holds what its
// reads found still open (each request's place: stream, positions, ids) and
// how far they read, so each move reads only the rows stored since the one
// before: an idle serve with a backlog of waiting requests does not read the
// backlog again (advance_serve_mark would, from the mark, which stops before
// the first of them). The mark is written only when it moved. Use from the
// one process serving the pipeline, one call at a time.
struct OpenScan;
class ServeMarkKeeper {
 public:
  explicit ServeMarkKeeper(std::string pipeline);
  ~ServeMarkKeeper();
  ServeMarkKeeper(const ServeMarkKeeper&) = delete;
  ServeMarkKeeper& operator=(const ServeMarkKeeper&) = delete;
  // The first call reads from the stored mark (as find_open_requests), the
  // later ones what was stored since; a failed read or write loses nothing
  // and is made again by the next call.
  events::StoreResult<void> advance(events::EventStore& store);

 private:
  std::string pipeline_;
  std::unique_ptr<OpenScan> scan_;
  std::optional<events::ServeMark> stored_;  // the mark this keeper last stored
};

// What recover_requests found.
struct RecoveredRequests {
  // Requests accepted and never started, in store order: to be run.
  std::vector<StoredRequest> unstarted;
  std::size_t ended = 0;  // started and never ended: ended "interrupted" now
  // Started and never ended, whose "interrupted" end the store refused, in
  // store order: for the router to end (EventRouter::recover).
  std::vector<StoredRequest> to_end;
};

// The requests for `pipeline` that an earlier process stored and never ended
// (find_open_requests). One whose run began (a row of the run on its stream
// past the request and past the stream's last end) is ended "interrupted"
// here, named on `err` (kRequestFoundRunningLine); once the store refuses
// such an end, it and the rest of them are returned in `to_end` (the store
// is not waited for again at start); the others are returned
// for the router to run, also those without a correlation id (run under
// request_correlation). One whose state the store cannot tell is named on
// `err` (kRequestStateNotReadLine) and left. Then serve's mark is moved up
// to the first request still open. Call only while no other process serves
// `pipeline` on the store.
RecoveredRequests recover_requests(const runtime::Runtime& runtime, const std::string& pipeline,
                                   std::FILE* err = stderr);

// One request: serve_request, then its one PipelineCompleted; the store's
// error when it refused that row (the caller decides whether to try again).
events::StoreResult<void> serve_event_router(const runtime::Runtime& runtime, const std::string& pipeline,
                                             const std::string& stream_id, std::map<std::string, std::string> inputs,
                                             const core::Uuid& correlation_id, std::stop_token stop = {});

// The request loop of `velk serve`.
//
// It subscribes to the runtime's bus when made (or takes the subscription
// made earlier with `subscribe`, before the connectors started), so that what
// is published after that is seen; the subscription admits only requests for
// the served pipeline and, when its queue overflows, reads what it missed
// back from the store, so no request is lost to a burst. Only a
// PipelineRequested whose pipeline is the served one byte for byte is taken,
// and not one whose source is "engine": that one records a run its own
// process is carrying out.
//
// At most `max_running` requests run at once; a request that waits behind
// the running one of its stream holds no slot and only its place in the
// store (StoredRequest), its event read back when its turn comes; the rest
// wait in the store (the loop takes no more from its subscription) and are
// taken in store order as requests end. Requests of different streams
// run at once, each on a thread of its own; requests of one stream run one
// after another in arrival order: the next starts once the previous one's
// PipelineCompleted has been stored.
//
// When the store refuses rows: a request whose run could not start (its first
// row refused) is run again once the store takes rows; a run whose rows were
// refused midway ends failed and is never run again; an end the store
// refused is written again until it takes it. Each try waits a little longer,
// up to a second.
//
// Every request taken ends with exactly one PipelineCompleted: its run's, or
// "interrupted" when the stop came first; once it is written nothing of its
// run follows.
class EventRouter {
 public:
  // `out` receives one line per accepted request and the runs' progress
  // lines; `err` the lines of requests closed past the stop's bound. Both
  // should not block (serve hands streams of core::LineWriter).
  EventRouter(std::string pipeline, runtime::RuntimePtr runtime, std::FILE* out = stdout, std::FILE* err = stderr,
              std::size_t max_running = kDefaultMaxRunningRequests,
              std::optional<events::CatchUpSubscription> early = std::nullopt);

  // The subscription a router for `pipeline` takes, made ahead (before the
  // runtime's connectors start) and handed to the constructor.
  static events::CatchUpSubscription subscribe(const events::EventBusPtr& bus, const std::string& pipeline);
  ~EventRouter();
  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;

  // Takes events until `stop` is requested or the subscription ends (the bus
  // is gone). Never fails. Call once.
  void run(std::stop_token stop = {});

  // Requests to take before any from the subscription, in this order (see
  // recover_requests); one the subscription offers too is taken once. Call
  // before `run`. Those of `to_end` (whose run began under an earlier
  // process) go first and are not run: each is ended "interrupted", its end
  // written again while the store refuses it, as a request's own end is,
  // and named on the error stream (kRequestFoundRunningLine) once stored.
  void recover(std::vector<StoredRequest> requests, std::vector<StoredRequest> to_end = {});

  // Asks every running request to stop; requests taken from now on are
  // answered "interrupted" without running. Returns at once.
  void interrupt();

  // Call once `run` has returned and the inputs have stopped publishing.
  // Interrupts, takes every request offered until now (each answered
  // "interrupted"; also those its queue could not hold, read back from the
  // store), then waits until every request has published its end,
  // at most `bound`. Past it, each request still open has its run's ledger
  // closed (nothing of the run follows) and is closed with PipelineCompleted
  // "interrupted" here, with a line on `err` (kRequestLeftOpenLine, or
  // kRequestEndNotStoredLine when the store refuses it); a run writing its
  // own end then is given the store's longest wait more to store it
  // (kRequestEndNotWrittenLine when it does not); its run's own end, should
  // it come later, is not published. Requests taken afterwards are answered
  // "interrupted". How many of the stored "interrupted" ends went to
  // requests whose run never began is said once on `err`
  // (kStopEndedUnstartedLine). Returns how many requests it left without a
  // stored end, each named on `err`.
  std::size_t stop_requests(std::chrono::milliseconds bound = kRequestStopBound);

  // How many requests have been taken and not yet answered.
  std::size_t pending() const;
  // How many request threads run, also those a stop left behind past its bound.
  std::size_t running() const;
  // The most requests that were taken and not yet ended at one time.
  std::size_t most_open() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  events::CatchUpSubscription subscription_;
  // Takes one admitted request; one answered at once (past the stop) is
  // given up at `give_up` while the store refuses its end.
  void take(const events::SharedEvent& event,
            std::optional<std::chrono::steady_clock::time_point> give_up = std::nullopt);
  void take_stored(const StoredRequest& stored, bool began_elsewhere = false);
  void take_recovered();
  // Used by the loop's thread only.
  std::deque<StoredRequest> recovered_to_end_;
  std::deque<StoredRequest> recovered_;
  std::unordered_set<std::string> recovered_ids_;
};

}  // namespace velk::handlers
