// Small text helpers of the command line's displays: terminal styles, cuts
// at character boundaries, durations, and making outside text safe to print.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velk::cli {

// ANSI select-graphic-rendition codes, always written.
namespace style {
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kMagenta = "\x1b[35m";
inline constexpr std::string_view kCyan = "\x1b[36m";
}  // namespace style

// `s` shown for a person on a terminal: C0 controls other than LF and tab,
// DEL and C1 controls are written as visible escapes (`\x1b`, `\x7f`,
// `\u{9b}`), so data cannot move the cursor, clear the screen or retitle the
// window; so are the bidirectional embeddings, overrides and isolates
// (`\u{202e}`), so it cannot show its characters in another order than they
// are stored. Bytes that are not UTF-8 become U+FFFD. LF, tab and the
// direction marks U+200E, U+200F and U+061C are kept, so that right-to-left
// messages read as written.
std::string printable(std::string_view s);

// `printable` for texts read character by character (commands, paths, tool
// arguments): the direction marks are escaped as well.
std::string printable_command(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a
// character boundary; no marker.
std::string_view cut_to_bytes(std::string_view s, std::size_t max_bytes);

// Duration text: "H:MM:SS" from an hour on, "M:SS" from a minute on, else
// "S.mmms" (milliseconds truncated); negative durations read "0.000s".
std::string format_duration(std::chrono::nanoseconds d);

// `s` shortened to `width` bytes by replacing its middle with "…"; unchanged
// when it fits.
std::string truncate_middle(std::string_view s, std::size_t width);

// One input entry as "key=value", the value cut to 40 bytes plus "…" when it
// has more than 40 characters.
std::string format_inputs(std::string_view key, std::string_view value);

}  // namespace velk::cli
