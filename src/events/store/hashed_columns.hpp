// What a stored event's hashed text says for the columns readers use, read
// for verify straight from the text without building the event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::events {

// The event id (canonical form), stream id, time (in the store's column
// form), kind tag, correlation and causation ids (canonical form) and source
// a hashed text says. The texts are views of the hashed
// text itself where it holds them as they are, else of the texts kept here;
// so the record neither moves nor outlives the hashed text.
struct HashedColumns {
  std::string_view event_id;
  std::string_view stream_id;
  std::string_view kind_tag;
  std::optional<std::string_view> correlation_id;
  std::optional<std::string_view> causation_id;
  std::string_view source;
  std::string timestamp;
  // The texts that differ from their bytes in the hashed text.
  std::string own_event_id;
  std::string own_stream_id;
  std::string own_correlation_id;
  std::string own_causation_id;
  std::string own_source;

  HashedColumns() = default;
  HashedColumns(const HashedColumns&) = delete;
  HashedColumns& operator=(const HashedColumns&) = delete;
};

// Fills `out` with the columns of a text in the object form the store writes
// (the kind in its object form, "type" before "data"), after one pass over
// it that checks everything the event reader checks: each member and each
// payload field by its kind's field table, with the reader's own rules.
// False when the text is in another form or fails a check: the event reader
// then reads it, and takes every text this takes.
bool scan_hashed_columns(std::string_view data, HashedColumns& out);

}  // namespace velk::events
