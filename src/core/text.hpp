#pragma once
// Showing outside text to a person without letting it act on the terminal.

#include <string>
#include <string_view>

namespace velk::core {

// What happens to line feed, carriage return and tab.
enum class LayoutControls {
  kKeep,    // LF and tab pass through; CR is escaped like other controls (\x0d)
  kEscape,  // LF, CR and tab are written as \n, \r and \t
};

// `text` with control characters written as visible escapes: C0 controls and
// DEL as \xNN (two lower-case hex digits), C1 controls as \u{hex}; line feed,
// carriage return and tab as `layout` says. Bytes that are not UTF-8 become
// U+FFFD first.
std::string escape_controls(std::string_view text, LayoutControls layout);

}  // namespace velk::core
