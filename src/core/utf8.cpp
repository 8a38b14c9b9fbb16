/*
 * Checks, repairs, cuts, trims and builds UTF-8 text byte by byte. decode_len judges one sequence
 * and is the common base of is_valid_utf8, which stops at the first failure, and to_utf8_lossy,
 * which replaces the failure and goes on. Utf8Checker applies is_valid_utf8 to text in pieces: it
 * carries a character cut at the end of one piece over to the next, so pieces must be fed in
 * order, and complete() tells at the end whether a character was left unfinished.
 */
#include "core/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace velk::core {
namespace {

// Length of the well-formed sequence at s[i], or 0 when ill-formed; on failure
// `bad` holds the number of bytes forming the maximal ill-formed subpart.
std::size_t decode_len(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  // Only the second byte has a range that depends on the lead byte: the raised minimum after E0
  // and F0 shuts out overlong forms, the lowered maximum after ED the surrogates, and the one
  // after F4 values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    // Counts the bytes that fitted so far. E2 82 41 fails at 41 with bad = 2, so to_utf8_lossy
    // writes one U+FFFD for two bytes and then keeps the "A".
    bad = k + 1;
  }
  return n;
}

// Length of the Unicode white-space character at the start of `s`, 0 when
// there is none.
std::size_t white_at_start(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && s.size() >= 3) {
    if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
      return 3;
    if (b(1) == 0x81 && b(2) == 0x9F) return 3;
  }
  if (c == 0xE3 && s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// Length of the Unicode white-space character at the end of `s`, 0 when
// there is none.
std::size_t white_at_end(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    // The match must fill the whole suffix: for " a" the two-byte suffix starts with a space, but
    // 1 is not 2, so nothing is trimmed.
    if (white_at_start(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, bad;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= s.size()) {
      // memcpy reads the word at any alignment, and the mask tests the top bit of every byte, so
      // byte order does not matter.
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = decode_len(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, bad;
  while (i < s.size()) {
    std::size_t n = decode_len(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t utf8_char_len(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF7) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) {
  // Past this line s is longer than max_bytes, so s[end] below exists.
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // back up over continuation bytes to the start of the character that does not fit
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string quote_peer_body(std::string_view body) {
  // The four bytes beyond the limit keep a character that straddles it whole, so the cut at the
  // end of this piece cannot put a U+FFFD inside the quoted part.
  std::string text = to_utf8_lossy(body.substr(0, kQuotedBodyLimit + 4));
  // Both sizes count, because replacing can lengthen the text: 2000 bytes of FF become 6000 bytes,
  // which are cut to 4095, the last multiple of three within 4096.
  if (body.size() <= kQuotedBodyLimit && text.size() <= kQuotedBodyLimit) return text;
  std::string out(truncate_utf8(text, kQuotedBodyLimit));
  out += "\u2026";
  return out;
}

// The lead byte takes the top bits and each further byte six more: U+20AC gives E2 82 AC. The
// value is not checked here, and a surrogate would come out as bytes that is_valid_utf8 rejects.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view trim_unicode_space_start(std::string_view s) {
  while (std::size_t n = white_at_start(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim_unicode_space(std::string_view s) {
  s = trim_unicode_space_start(s);
  while (std::size_t n = white_at_end(s)) s.remove_suffix(n);
  return s;
}

bool Utf8Checker::feed(std::string_view bytes) {
  if (bad_) return false;
  if (!pending_.empty()) {
    // pending_ holds a lead byte and fewer bytes than that lead asks for, so the subtraction below
    // cannot wrap.
    const std::size_t need = utf8_char_len(static_cast<unsigned char>(pending_[0]));
    const std::size_t take = std::min(need - pending_.size(), bytes.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (pending_.size() < need) {
      // Still unfinished: every byte so far must be a continuation byte.
      for (std::size_t i = 1; i < pending_.size(); ++i) {
        if ((static_cast<unsigned char>(pending_[i]) & 0xC0) != 0x80) bad_ = true;
      }
      return !bad_;
    }
    // The completed character is judged as a whole, which also applies the narrower second-byte
    // ranges that the test for continuation bytes leaves out.
    if (!is_valid_utf8(pending_)) bad_ = true;
    pending_.clear();
    if (bad_) return false;
  }
  // Keep back a character the piece cuts at its end.
  const std::size_t n = bytes.size();
  std::size_t body = n;
  // Looks back at most three bytes for the last lead byte. A piece ending in E2 82 finds E2 at k =
  // 2, needs 3 bytes and holds both back; three continuation bytes in a row can only end a
  // complete character or be ill-formed, so they stay in the body.
  for (std::size_t k = 1; k <= std::min<std::size_t>(3, n); ++k) {
    const auto c = static_cast<unsigned char>(bytes[n - k]);
    if ((c & 0xC0) == 0x80) continue;
    if (utf8_char_len(c) > k) body = n - k;
    break;
  }
  if (!is_valid_utf8(bytes.substr(0, body))) {
    bad_ = true;
    return false;
  }
  pending_.assign(bytes.substr(body));
  return true;
}

}  // namespace velk::core
