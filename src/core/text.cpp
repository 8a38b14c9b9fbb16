/*
 * Rewrites text byte by byte so that control characters appear as visible escapes. Invalid UTF-8
 * is replaced first, because the later steps recognise a multi-byte control by its lead byte and
 * trust the bytes after it. Other bytes are copied one at a time, which leaves ordinary multi-byte
 * characters intact.
 */
#include "core/text.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/utf8.hpp"

namespace velk::core {

std::pair<char32_t, std::size_t> bidi_control_at(std::string_view in, std::size_t i, DirectionMarks marks) {
  const bool with_marks = marks == DirectionMarks::kEscape;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[i + k]); };
  if (b(0) == 0xD8 && i + 1 < in.size() && b(1) == 0x9C && with_marks) return {U'\u061C', 2};
  if (b(0) != 0xE2 || i + 2 >= in.size()) return {0, 0};
  // The lead byte E2 contributes 0x2000 and the next two bytes six bits each: E2 80 AE gives
  // 0x2000 | 0 | 0x2E = U+202E.
  const char32_t cp = 0x2000 | (static_cast<char32_t>(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return {cp, 3};
  if (with_marks && (cp == 0x200E || cp == 0x200F)) return {cp, 3};
  return {0, 0};
}

std::string escape_controls(std::string_view in, LayoutControls layout, DirectionMarks marks) {
  // Declared outside the `if` because `in` may point into it for the whole loop.
  std::string lossy;
  if (!is_valid_utf8(in)) {
    lossy = to_utf8_lossy(in);
    in = lossy;
  }
  const bool keep = layout == LayoutControls::kKeep;
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (keep && (c == '\n' || c == '\t')) {
      out += static_cast<char>(c);
    } else if (!keep && c == '\n') {
      out += "\\n";
    } else if (!keep && c == '\r') {
      out += "\\r";
    } else if (!keep && c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(in[i + 1]) <= 0x9f) {
      // U+0080..U+009F are encoded as C2 80..C2 9F, so the second byte equals the code point.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(in[i + 1]));
      ++i;
    } else if (auto [cp, len] = bidi_control_at(in, i, marks); cp != 0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      // The loop's own ++i steps over the last byte.
      i += len - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace velk::core
