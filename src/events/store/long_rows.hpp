// Long rows: while the store writes a row whose text is long, the event it
// came from lends its payload to that text, so that a long text is not held
// three times over (payload, row text, SQLite's record).
#pragma once

#include <cstddef>
#include <string>

#include "events/event.hpp"

namespace velk::events {

// From this size of a row's text on, an append lets the event's payload go
// while the row is written (see PayloadLentToRow).
inline constexpr std::size_t kLongRowBytes = std::size_t{1} << 20;

// While a long row is written, its event holds no payload: the row's text
// and SQLite's record built from it are the only copies of a long text, not
// three. The payload is read back from the row's text when the append ends,
// stored or not (a refused event is told of and may be offered again). The
// text is the writer's own, which the reader takes back whole; a payload of
// bytes that are not UTF-8 comes back as stored, each such byte U+FFFD.
class PayloadLentToRow {
 public:
  PayloadLentToRow(Event& event, const std::string& text);
  ~PayloadLentToRow();
  PayloadLentToRow(const PayloadLentToRow&) = delete;
  PayloadLentToRow& operator=(const PayloadLentToRow&) = delete;

 private:
  Event& event_;
  const std::string& text_;
  bool lent_ = false;
};

}  // namespace velk::events
