// The append-only event log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/event.hpp"
#include "events/store/error.hpp"

namespace velk::events {

// The longest one append may wait for a write lock held by another process
// before it fails. What a caller waiting for appends under way (a stop)
// allows for; the SQLite store's busy timeouts add up to it.
inline constexpr std::chrono::milliseconds kLongestAppendWait{15000};

// An event together with its global position (its row number in the store).
using PositionedEvent = std::pair<Event, std::uint64_t>;
// Where an append put its event: the sequence in its stream and the row's
// global position (0 when the store cannot tell it).
struct AppendedAt {
  std::uint64_t sequence = 0;
  std::uint64_t global_seq = 0;
};
// A stream id with its number of events.
using StreamCount = std::pair<std::string, std::uint64_t>;

// A stream whose verify_chain failed: the stream id and the store error's text.
inline constexpr std::string_view kStreamChainBroken = "stream '{}': hash chain BROKEN — {}";

// One stored row as a scan hands it over: its stream, sequence, global
// position and JSON text. The views are valid only during the call.
struct StoredRow {
  std::string_view stream_id;
  std::uint64_t sequence = 0;
  std::uint64_t global_seq = 0;
  std::string_view data;
};

// Where serve stands on one pipeline (see EventStore::serve_mark).
struct ServeMark {
  // Every request of the pipeline at or below this global position has its end.
  std::uint64_t through = 0;
  // One past the last end seen that names its request only by correlation
  // id (0: none); every later end names it by its event id.
  std::uint64_t legacy_below = 0;
};

// What read_all_skipping read: the events of the rows it kept, each with its
// global position, how many rows it looked at (kept or skipped) and the
// global position of the last of them (0 when none).
struct SkippingPage {
  std::vector<PositionedEvent> events;
  std::uint64_t rows = 0;
  std::uint64_t last = 0;
};

// Tells read_all_skipping, from a row's global position and event id (the
// stored text of its id), to leave the row out.
using SkipRow = std::function<bool(std::uint64_t global_seq, std::string_view event_id)>;

// Decodes a row's JSON text; the event gets `sequence`. A bad text fails with
// a serialization error carrying the reader's placed message.
StoreResult<Event> decode_stored_event(std::string_view data, std::uint64_t sequence);

// The event log. An opened store is shared (EventStorePtr); every operation may
// be called from any thread at any time, and a failed operation leaves the
// store usable. Unsigned arguments above the largest signed 64-bit integer
// fail with a connection error before anything is read.
class EventStore {
 public:
  virtual ~EventStore() = default;

  // Stores `event` as the next event of its stream, linked into the stream's
  // hash chain. On success the assigned sequence is written into
  // `event.sequence` and returned; on failure `event` is unchanged.
  virtual StoreResult<std::uint64_t> append(Event& event) = 0;
  // As append, also yielding the row's global position. The generic form
  // calls append and reports the position as 0 (not known).
  virtual StoreResult<AppendedAt> append_positioned(Event& event);
  // Appends `events` in their order, as append_positioned would one after
  // another, in as few transactions as the store can; the outcome of each,
  // in order. The generic form appends them one at a time.
  virtual std::vector<StoreResult<AppendedAt>> append_batch(std::vector<Event>& events);
  // The stream's events with sequence >= from_seq, in sequence order.
  virtual StoreResult<std::vector<Event>> read_stream(std::string_view stream_id,
                                                      std::uint64_t from_seq) = 0;
  // At most `limit` events with global position > from_global_seq, in global order.
  virtual StoreResult<std::vector<Event>> read_all(std::uint64_t from_global_seq,
                                                   std::uint64_t limit) = 0;
  // As read_all, each event with its global position.
  virtual StoreResult<std::vector<PositionedEvent>> read_all_with_global_seq(
      std::uint64_t from_global_seq, std::uint64_t limit) = 0;
  // As read_all_with_global_seq, leaving out each row that `skip` names:
  // the text of a skipped row is neither read nor decoded. `skip` must not
  // use the store. The generic form reads and decodes every row.
  virtual StoreResult<SkippingPage> read_all_skipping(std::uint64_t from_global_seq, std::uint64_t limit,
                                                      const SkipRow& skip);
  // The highest global position; 0 for an empty store.
  virtual StoreResult<std::uint64_t> max_global_seq() = 0;
  // The stream's highest sequence; 0 for a stream without events.
  virtual StoreResult<std::uint64_t> last_sequence(std::string_view stream_id) = 0;
  // Whether the stream holds an event of `source` with this correlation id.
  // The generic form reads the stream.
  virtual StoreResult<bool> stream_has_event_of(std::string_view stream_id, const core::Uuid& correlation_id,
                                                std::string_view source);
  // The same, only events of `kind_tag`.
  virtual StoreResult<bool> stream_has_kind_of(std::string_view stream_id, const core::Uuid& correlation_id,
                                               std::string_view source, std::string_view kind_tag);
  // The number of the stream's events, only those of `kind_tag` when given.
  virtual StoreResult<std::uint64_t> count(std::string_view stream_id,
                                           std::optional<std::string_view> kind_tag) = 0;
  // Walks the stream's hash chain; the number of intact events, or a Chain
  // error naming the first broken link (and, for a store file, the file). A link holds when its
  // hashes do, its sequence is the next of the stream (1, 2, 3, ...), and the
  // columns readers use (stream, kind tag, correlation id) say what the
  // hashed event says.
  virtual StoreResult<std::uint64_t> verify_chain(std::string_view stream_id) = 0;
  // Every stream that has events with its count, in byte order of stream id.
  virtual StoreResult<std::vector<StreamCount>> list_streams() = 0;
  // Events of `kind_tag` whose correlation id no event of `match_kind_tag`
  // carries (events without a correlation id are never returned), in global
  // order; each keeps the sequence written in its stored JSON text.
  virtual StoreResult<std::vector<Event>> read_unmatched(std::string_view kind_tag,
                                                         std::string_view match_kind_tag) = 0;

  // Whether the store still lies where it was opened: a store whose file
  // was removed or replaced under the process keeps writing where nobody
  // will read. A connection error saying so when it does not; the generic
  // form has nothing to check.
  virtual StoreResult<void> check_in_place();

  // Calls `visit` with every row of `kind_tag`, in global order, until it
  // returns false. Nothing else is read. `visit` must not use the store.
  virtual StoreResult<void> scan_kind(std::string_view kind_tag,
                                      const std::function<bool(const StoredRow&)>& visit);
  // As scan_kind, only rows with a global position above `after`; the
  // SQLite store seeks there at once.
  virtual StoreResult<void> scan_kind_after(std::string_view kind_tag, std::uint64_t after,
                                            const std::function<bool(const StoredRow&)>& visit);
  // As stream_has_event_of, only events with a sequence above `after_sequence`.
  virtual StoreResult<bool> stream_has_event_of_after(std::string_view stream_id, const core::Uuid& correlation_id,
                                                      std::string_view source, std::uint64_t after_sequence);
  // Serve's mark of `pipeline`, none when it was never written. The generic
  // form keeps none: its reader starts from the beginning.
  virtual StoreResult<std::optional<ServeMark>> serve_mark(std::string_view pipeline);
  // Stores it; fails at once, without waiting, while another connection
  // holds the write lock.
  virtual StoreResult<void> set_serve_mark(std::string_view pipeline, const ServeMark& mark);
  // The first `limit` events of the stream with sequence >= from_seq, only
  // those of `kind_tag` when given, in sequence order. Reads nothing beyond
  // them.
  virtual StoreResult<std::vector<Event>> read_stream_page(std::string_view stream_id, std::uint64_t from_seq,
                                                           std::optional<std::string_view> kind_tag,
                                                           std::uint64_t limit);
};

using EventStorePtr = std::shared_ptr<EventStore>;

}  // namespace velk::events
