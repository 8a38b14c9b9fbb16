#include "events/store/long_rows.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velk::events {

PayloadLentToRow::PayloadLentToRow(Event& event, const std::string& text) : event_(event), text_(text) {
  if (text_.size() >= kLongRowBytes) {
    event_.kind = EventKind{};
    lent_ = true;
  }
}

PayloadLentToRow::~PayloadLentToRow() {
  if (!lent_) return;
  auto back = Event::from_json(text_);
  if (!back) {
    // Never: the store's readers take back every text the writer makes.
    std::fprintf(stderr, "velk: an event's own text could not be read back: %s\n", back.error().display().c_str());
    std::abort();
  }
  event_.kind = std::move(back->kind);
}

}  // namespace velk::events
