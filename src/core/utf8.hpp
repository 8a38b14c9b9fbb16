// UTF-8 helpers. Every text an event carries is valid UTF-8; limits are byte
// counts cut back to a character boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::core {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (maximal subparts, as
// the Unicode standard recommends).
std::string to_utf8_lossy(std::string_view s);

// The longest prefix of valid UTF-8 `s` that holds at most `max_bytes` bytes
// and ends on a character boundary.
std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes);

// How much of a peer's body an error text quotes.
inline constexpr std::size_t kQuotedBodyLimit = 4096;

// A peer's body as an error text quotes it: ill-formed sequences replaced,
// at most the first kQuotedBodyLimit bytes (cut back to a character
// boundary), followed by "…" when something was cut.
std::string quote_peer_body(std::string_view body);

// Length in bytes of the character starting with lead byte `c` (1 for bytes
// that cannot start a character).
std::size_t utf8_char_len(unsigned char c);

// Appends the UTF-8 encoding of `cp` (must be a scalar value).
void append_utf8(std::string& out, char32_t cp);

// `s` without leading and trailing Unicode white space (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Only well-formed encodings of these count as white space.
std::string_view trim_unicode_space(std::string_view s);

// `s` without leading Unicode white space (as trim_unicode_space counts it).
std::string_view trim_unicode_space_start(std::string_view s);

// Checks UTF-8 that arrives in pieces (a file read in chunks, a long line):
// the pieces together must be well-formed; a piece may end inside a character.
class Utf8Checker {
 public:
  // Adds the next piece; false once anything ill-formed was seen.
  bool feed(std::string_view bytes);
  // True when everything fed is well-formed and ends on a character boundary.
  bool complete() const { return !bad_ && pending_.empty(); }
  bool ok() const { return !bad_; }

 private:
  std::string pending_;  // the start of a character the last piece cut (at most 3 bytes)
  bool bad_ = false;
};

}  // namespace velk::core
