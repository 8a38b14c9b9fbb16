/*
 * Turns outside text and durations into short strings for the command line's displays. Escaping
 * and plain byte cuts are passed on to core, while durations and shortened values are worked out
 * here. No state is kept between calls.
 */
#include "cli/text.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace velk::cli {

namespace {
constexpr std::string_view kEllipsis = "…";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += !is_continuation(c);
  return n;
}
}  // namespace

std::string printable(std::string_view in) {
  return core::escape_controls(in, core::LayoutControls::kKeep, core::DirectionMarks::kKeep);
}

std::string printable_command(std::string_view in) {
  return core::escape_controls(in, core::LayoutControls::kKeep, core::DirectionMarks::kEscape);
}

std::string_view cut_to_bytes(std::string_view s, std::size_t max_bytes) { return core::truncate_utf8(s, max_bytes); }

std::string format_duration(std::chrono::nanoseconds d) {
  if (d.count() < 0) return "0.000s";
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // 3725 seconds reads "1:02:05". Below a minute the fraction is cut, not rounded, so 59.9996
  // seconds stays "59.999s" and never shows as 60.
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}:{:02}", s / 60, s % 60);
  const long long ms = (d.count() / 1'000'000) % 1000;
  return fmt::format("{}.{:03}s", s, ms);
}

std::string truncate_middle(std::string_view s, std::size_t width) {
  if (s.size() <= width) return std::string(s);
  // Width 0 is handled apart because the unsigned `width - 1` would wrap. Width 10 keeps 4 bytes
  // of head and 5 of tail.
  const std::size_t head = width == 0 ? 0 : (width - 1) / 2;
  const std::size_t tail = width == 0 ? 0 : width - head - 1;
  std::string out(cut_to_bytes(s, head));
  out += kEllipsis;
  // The tail may begin inside a character; stepping forward over continuation bytes drops that
  // partial character.
  std::size_t start = s.size() - tail;
  while (start < s.size() && is_continuation(static_cast<unsigned char>(s[start]))) ++start;
  out += s.substr(start);
  return out;
}

std::string format_inputs(std::string_view key, std::string_view value) {
  if (count_chars(value) <= 40) return fmt::format("{}={}", key, value);
  return fmt::format("{}={}{}", key, cut_to_bytes(value, 40), kEllipsis);
}

}  // namespace velk::cli
