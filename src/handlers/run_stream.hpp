// A run's stream: the engine's events written on it and its end, written once.
#pragma once

#include <optional>
#include <string>

#include "core/uuid.hpp"
#include "events/bus.hpp"
#include "events/event_kind.hpp"
#include "events/store/error.hpp"
#include "handlers/run_ledger.hpp"
#include "runtime/mod.hpp"

namespace velk::handlers {

// Publishes `kind` on `stream_id` with source "engine" and the correlation
// id; the store's error when it refused the row.
events::StoreResult<void> emit_engine_event(events::EventBus& bus, std::string stream_id, events::EventKind kind,
                                            const core::Uuid& correlation_id);

// A run stream from its first write on, and the one owner of the rule that a
// stream that has been written to gets its end events, exactly once.
//
// Whoever writes the stream's first event marks it written; from then on
// the run ends here: `fail` or `complete` stop the steps' publications
// (RunLedger::close, so every tool call is completed and nothing of a step
// follows), publish WorkflowCompleted and, when the stream announces its
// completion (a fresh or a resumed run; the serve router announces its own),
// PipelineCompleted, and close the run's shell session. A stream destroyed
// written but not ended is ended as failed with "interrupted". The end's
// rows the store refuses are kept and tried again in order (nothing behind a
// kept row goes first, so no end claims more than what went before it): by a
// run that announces its completion for kEndRowsRetryBound, after which the
// run is named on standard error as left open (kRunLeftOpenLine). A run whose
// ledger someone else closed first (the serve router, giving up on it past
// its stop's bound) publishes no end: its request was closed already.
class RunStream {
 public:
  // `ledger`: the run's ledger when the caller made it (none: a new one).
  RunStream(const runtime::Runtime& runtime, std::string stream_id, std::string pipeline,
            core::Uuid correlation_id, bool announces_completion, RunLedgerPtr ledger = nullptr);
  ~RunStream();
  RunStream(const RunStream&) = delete;
  RunStream& operator=(const RunStream&) = delete;

  const std::string& id() const { return stream_id_; }
  const core::Uuid& correlation_id() const { return correlation_id_; }
  const RunLedgerPtr& ledger() const { return ledger_; }

  // The stream has an event of this run (written just now, or before the
  // run began: the request of a served run).
  void mark_written() { written_ = true; }

  // Ends a failed run (nothing is published on a stream never written) and
  // gives the error back for the caller to return: the refusal_error when
  // there is one (a refused row is the cause, whatever the steps made of
  // it), else `error`.
  std::string fail(std::string error);

  // Ends a run that went through all its levels: WorkflowCompleted
  // {success}, ResponseReady when it succeeded with a final output, then
  // PipelineCompleted when announced. A run with a refused row ends as
  // failed instead, and its refusal_error is returned. The events borrow
  // `final_output` while they are written and give it back.
  std::optional<std::string> complete(bool success, std::optional<std::string>& final_output);

  // The run's error when the store refused one of its rows (kErrRowRefused
  // with the first refusal) or its end events (kErrEndRefused), or when the
  // store's file is no longer where it was opened (kErrStoreGone); none
  // while every row is in.
  std::optional<std::string> refusal_error() const;

 private:
  void end(bool success, std::optional<std::string>& final_output, const std::optional<std::string>& error);

  const runtime::Runtime& runtime_;
  std::string stream_id_;
  std::string pipeline_;
  core::Uuid correlation_id_;
  bool announces_;
  RunLedgerPtr ledger_;
  // Every refusal of a row of this stream, whoever published it, reaches the ledger.
  events::RefusalWatch refusals_;
  // The first refusal before the end events, and that of the end events.
  std::optional<events::StoreError> refused_before_end_;
  std::optional<events::StoreError> end_refused_;
  bool written_ = false;
  bool ended_ = false;
};

}  // namespace velk::handlers
