/*
 * Builds the default forms of the store's optional operations from three calls that each store
 * supplies: append, read_stream and read_all_with_global_seq. Questions about one stream load it
 * through read_stream and filter in memory, while walks over the whole log go through
 * read_all_with_global_seq. The calls are virtual, so a store that overrides one default also
 * changes those built on it, as append_batch uses append_positioned. No state is kept here, and a
 * failed read ends the operation with its error.
 */
#include "events/store/store.hpp"

namespace velk::events {

StoreResult<Event> decode_stored_event(std::string_view data, std::uint64_t sequence) {
  auto ev = Event::from_json(data);
  if (!ev) return std::unexpected(StoreError::serialization(ev.error().display()));
  // The caller's sequence replaces whatever the JSON text carried.
  ev->sequence = sequence;
  return std::move(*ev);
}

StoreResult<AppendedAt> EventStore::append_positioned(Event& event) {
  auto sequence = append(event);
  if (!sequence) return std::unexpected(sequence.error());
  return AppendedAt{*sequence, 0};
}

std::vector<StoreResult<AppendedAt>> EventStore::append_batch(std::vector<Event>& events) {
  std::vector<StoreResult<AppendedAt>> out;
  out.reserve(events.size());
  // A failed append does not stop the ones after it, so the outcome at index i belongs to
  // events[i].
  for (auto& e : events) out.push_back(append_positioned(e));
  return out;
}

StoreResult<void> EventStore::check_in_place() { return {}; }

StoreResult<bool> EventStore::stream_has_event_of(std::string_view stream_id, const core::Uuid& correlation_id,
                                                  std::string_view source) {
  auto events = read_stream(stream_id, 0);
  if (!events) return std::unexpected(events.error());
  for (const auto& e : *events)
    if (e.source == source && e.correlation_id == correlation_id) return true;
  return false;
}

StoreResult<bool> EventStore::stream_has_kind_of(std::string_view stream_id, const core::Uuid& correlation_id,
                                                 std::string_view source, std::string_view kind_tag) {
  auto events = read_stream(stream_id, 0);
  if (!events) return std::unexpected(events.error());
  for (const auto& e : *events)
    if (e.source == source && e.correlation_id == correlation_id && e.kind.kind_tag() == kind_tag) return true;
  return false;
}

StoreResult<SkippingPage> EventStore::read_all_skipping(std::uint64_t from_global_seq, std::uint64_t limit,
                                                        const SkipRow& skip) {
  auto read = read_all_with_global_seq(from_global_seq, limit);
  if (!read) return std::unexpected(read.error());
  SkippingPage page;
  for (auto& [event, position] : *read) {
    ++page.rows;
    // Skipped rows move `last` on too, so a caller resuming from it does not meet them again: with
    // rows 5, 6 and 7 and 6 skipped, `rows` is 3, `last` is 7 and two events are kept.
    page.last = position;
    // The id is turned into text before the event is moved from.
    if (!skip(position, event.id.to_string())) page.events.emplace_back(std::move(event), position);
  }
  return page;
}

// The generic forms below serve stores without indexes of their own; they
// read everything and keep what was asked for.
StoreResult<void> EventStore::scan_kind(std::string_view kind_tag,
                                        const std::function<bool(const StoredRow&)>& visit) {
  return scan_kind_after(kind_tag, 0, visit);
}

StoreResult<bool> EventStore::stream_has_event_of_after(std::string_view stream_id, const core::Uuid& correlation_id,
                                                        std::string_view source, std::uint64_t after_sequence) {
  // read_stream includes its starting sequence, so the one after is asked for: 7 reads from 8 on.
  auto events = read_stream(stream_id, after_sequence + 1);
  if (!events) return std::unexpected(events.error());
  for (const auto& e : *events)
    if (e.source == source && e.correlation_id == correlation_id) return true;
  return false;
}

StoreResult<std::optional<ServeMark>> EventStore::serve_mark(std::string_view) { return std::nullopt; }

// Reports success though nothing is stored, so a store that keeps marks must override this
// together with serve_mark.
StoreResult<void> EventStore::set_serve_mark(std::string_view, const ServeMark&) { return {}; }

StoreResult<void> EventStore::scan_kind_after(std::string_view kind_tag, std::uint64_t after,
                                              const std::function<bool(const StoredRow&)>& visit) {
  constexpr std::uint64_t kBatch = 1024;
  std::uint64_t position = after;
  for (;;) {
    auto batch = read_all_with_global_seq(position, kBatch);
    if (!batch) return std::unexpected(batch.error());
    for (const auto& [event, pos] : *batch) {
      if (event.kind.kind_tag() != kind_tag) continue;
      const std::string data = event.to_json();
      // The row's views point into `event` and `data`, which live only for this pass of the loop.
      // A false from `visit` ends the scan as a success.
      if (!visit(StoredRow{event.stream_id, event.sequence, pos, data})) return {};
    }
    // A short batch means the end of the log: 2500 rows come as 1024, 1024 and 452. After exactly
    // 2048 rows a third, empty batch ends here, before back() would be called on it.
    if (batch->size() < kBatch) return {};
    position = batch->back().second;
  }
}

StoreResult<std::vector<Event>> EventStore::read_stream_page(std::string_view stream_id, std::uint64_t from_seq,
                                                             std::optional<std::string_view> kind_tag,
                                                             std::uint64_t limit) {
  std::vector<Event> kept;
  // The loop checks the limit only after keeping an event, so a limit of 0 would otherwise return
  // one.
  if (limit == 0) return kept;
  auto read = read_stream(stream_id, from_seq);
  if (!read) return std::unexpected(read.error());
  for (auto& e : *read) {
    if (kind_tag && e.kind.kind_tag() != *kind_tag) continue;
    kept.push_back(std::move(e));
    if (kept.size() >= limit) break;
  }
  return kept;
}

}  // namespace velk::events
