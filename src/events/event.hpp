// `Event`: one recorded fact of the engine. Built once by its producer,
// appended to the store, never changed afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/read_error.hpp"
#include "core/timefmt.hpp"
#include "core/uuid.hpp"
#include "events/event_kind.hpp"

namespace velk::events {

struct Event {
  core::Uuid id;                           // unique in the store
  std::string stream_id;                   // the stream the event belongs to
  std::uint64_t sequence = 0;              // 1-based in its stream; 0 until appended
  core::Timestamp timestamp;               // when the event was built (UTC)
  EventKind kind;                          // what happened, with its payload
  std::optional<core::Uuid> correlation_id;
  std::optional<core::Uuid> causation_id;
  std::string source;                      // who produced the event

  // A new event: a fresh random version-4 id, sequence 0, the current UTC
  // time at nanosecond resolution, no correlation or causation id.
  static Event create(std::string stream_id, EventKind kind, std::string source);

  // A deep copy of every field; the copy keeps the same id.
  Event clone() const { return *this; }

  // The canonical compact JSON text, members in the order id, stream_id,
  // sequence, timestamp ("...Z"), kind, correlation_id, causation_id, source;
  // absent ids written as null. Cannot fail.
  std::string to_json() const;
  // Appends the same text to `out`.
  void append_json(std::string& out) const;

  // Reads one event from a whole text: object form (any member order,
  // unknown members passed over, absent ids none) or array form (exactly
  // eight values in declared order). White space may surround it; anything
  // else after it fails with "trailing characters". Errors are placed:
  // display() gives "<message> at line L column C".
  static std::expected<Event, core::ReadError> from_json(std::string_view text);

  bool operator==(const Event&) const = default;
};

// Names of the event's members, in declared order.
inline constexpr std::string_view kEventMemberNames[] = {
    "id", "stream_id", "sequence", "timestamp", "kind", "correlation_id", "causation_id", "source"};

}  // namespace velk::events
