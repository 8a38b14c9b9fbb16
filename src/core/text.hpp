#pragma once
// Showing outside text to a person without letting it act on the terminal.

#include <string>
#include <string_view>
#include <utility>

namespace velk::core {

// What happens to line feed, carriage return and tab.
enum class LayoutControls {
  kKeep,    // LF and tab pass through; CR is escaped like other controls (\x0d)
  kEscape,  // LF, CR and tab are written as \n, \r and \t
};

// What happens to the direction marks U+200E, U+200F and U+061C. They cannot
// reorder a run of text the way embeddings, overrides and isolates do, but
// they still move neutral characters (blanks, slashes, quotes) between runs.
enum class DirectionMarks {
  kEscape,  // written as \u{200e}, \u{200f}, \u{61c}: texts read character by character
  kKeep,    // left as they are: model and user text in right-to-left scripts needs them
};

// The bidirectional control that starts at byte `i` of valid UTF-8 `text`
// (an embedding, override or isolate; a direction mark too when `marks` says
// kEscape): its code point and its length in bytes; {0, 0} when none does.
std::pair<char32_t, std::size_t> bidi_control_at(std::string_view text, std::size_t i, DirectionMarks marks);

// `text` with control characters written as visible escapes: C0 controls and
// DEL as \xNN (two lower-case hex digits), C1 controls and the bidirectional
// embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069) as
// \u{hex}, so that a text shows its characters in the order they are stored;
// line feed, carriage return and tab as `layout` says, direction marks as
// `marks` says. Bytes that are not UTF-8 become U+FFFD first.
std::string escape_controls(std::string_view text, LayoutControls layout,
                            DirectionMarks marks = DirectionMarks::kEscape);

// `text` as one line of a terminal (a name, a reason, a stream id): every
// control character escaped, line feed, carriage return and tab included.
inline std::string one_line(std::string_view text) { return escape_controls(text, LayoutControls::kEscape); }

// `s` with A-Z turned into a-z and every other byte kept.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velk::core
