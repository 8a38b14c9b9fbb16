// How events are shown to people: a label, a one-line text, a multi-line
// detail, an icon, a colour category and a nesting depth per event. Shared by
// `velk events` and the observe screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "events/event.hpp"

namespace velk::cli {

// Colour categories; the numbers are fixed (displays map them by value and
// treat unknown values as Dim).
enum class SummaryColour : std::uint8_t { None = 0, Green = 1, Red = 2, Yellow = 3, Cyan = 4, Magenta = 5, Dim = 6 };

struct EventSummary {
  std::string label;
  std::string text;    // one line; may be empty
  std::string detail;  // lines separated by "\n"; may end with "\n"
  std::string_view icon;
  SummaryColour colour = SummaryColour::None;
  std::uint8_t depth = 0;  // 0, 1 or 2
};

// The display summary of `event`, from its kind and payload only (never its
// id, sequence, time or source). Texts are the event's own data, unescaped:
// displays make them safe to print. Cannot fail.
EventSummary describe_event(const events::Event& event);

// The text shown for token counts that were not reported: "n/a".
std::string not_available();

}  // namespace velk::cli
