/*
 * Reads JSON text in one forward pass over `text_`, with `pos_` as the cursor and `depth_` as the
 * count of open arrays and objects. Containers are read step by step: begin, then ask for the next
 * key or element until there is none, then end; `read_held` and `read_json` are built from these
 * steps and call themselves for nested values. Typed reads take a scalar as a `HeldValue`, convert
 * it and place any conversion error at the cursor. `pass_value` goes over a value without building
 * it or recursing. After an error the cursor and the depth stay where the failure left them, so
 * reading does not resume.
 */
#include "core/json/reader.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace velk::core::json {

namespace {

// The top bit of each of the eight bytes in a word, where the tests below leave their answer.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
// The multiplication repeats `b` in all eight bytes: 0x22 becomes 0x2222222222222222.
constexpr std::uint64_t bytes_of(unsigned char b) { return 0x0101010101010101ULL * b; }
// Whether some byte of `w` is zero.
constexpr bool has_zero_byte(std::uint64_t w) { return ((w - bytes_of(1)) & ~w & kHighBits) != 0; }
// Whether some byte of `w` ends a plain run of a string: '"', '\\' or a
// control character (below 0x20).
constexpr bool has_special_byte(std::uint64_t w) {
  // XOR turns a byte equal to the sought one into zero. The last test subtracts 0x20 from each
  // byte: 0x0A gives 0xEA, whose top bit is set, while `~w` rules out bytes that had the top bit
  // already, such as 0xC3. A borrow can mark a higher byte wrongly, but only when a lower byte is
  // a real hit, so the answer for the whole word is exact.
  return has_zero_byte(w ^ bytes_of('"')) || has_zero_byte(w ^ bytes_of('\\')) ||
         ((w - bytes_of(0x20)) & ~w & kHighBits) != 0;
}


bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// `out` is replaced only on success; a failed read leaves it as it was.
ReadResult<void> read_text(JsonReader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

// Only 1 takes the singular: "1 element in sequence", but "0 elements in sequence".
std::string expect_elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

std::string expect_with_elements(std::string_view phrase, std::size_t n) {
  return core::expect_with_elements(phrase, n);
}

// Moves the cursor past white space and returns the next byte without taking it. The cast keeps
// bytes of 0x80 and more positive, so that a byte 0xFF is not mistaken for the -1 that means the
// end of the text.
int JsonReader::peek() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// The offset counts the offending byte as read: with the cursor at 2 in a five-byte text it is 3.
// At the end there is no such byte, so it is the text's length, 5.
core::ReadError JsonReader::syntax_error(std::string_view message) const {
  core::ReadError e{std::string(message)};
  e.place_at_offset(text_, pos_ < text_.size() ? pos_ + 1 : text_.size());
  return e;
}

// Unlike `syntax_error` this adds nothing to the cursor: after a scalar has been read, the cursor
// is already just past it.
core::ReadError JsonReader::place_here(core::ReadError e) const {
  e.place_at_offset(text_, pos_);
  return e;
}

// For an error found after a container's contents were read. One that already has a place keeps
// it; otherwise the closing bracket is taken first, if it comes next, so that the error lies just
// past the container.
core::ReadError JsonReader::close_off(core::ReadError e, char closing) {
  if (e.placed()) return e;
  if (peek() == static_cast<unsigned char>(closing)) ++pos_;
  return place_here(std::move(e));
}

// An array or object is named without being read, with the cursor still on its bracket. A scalar
// is read first because the message quotes its value; if it is malformed, its syntax error is
// returned instead of the type error.
core::ReadError JsonReader::invalid_type_here(std::string_view expect) {
  int c = peek();
  switch (c) {
    case '{': return place_here(core::ReadError::invalid_type(core::found_map(), expect));
    case '[': return place_here(core::ReadError::invalid_type(core::found_sequence(), expect));
    case -1: return syntax_error(kEofValue);
    default: break;
  }
  auto v = read_scalar();
  if (!v) return v.error();
  return place_here(core::ReadError::invalid_type(v->found(), expect));
}

ReadResult<void> JsonReader::expect_value_start() {
  if (peek() == -1) return std::unexpected(syntax_error(kEofValue));
  return {};
}

// White space may follow the value, anything else is an error.
ReadResult<void> JsonReader::finish() {
  if (peek() != -1) return std::unexpected(syntax_error(kTrailingCharacters));
  return {};
}

// The limit is tested before counting, so a refused bracket leaves `depth_` unchanged. This bounds
// the recursion of `read_held` and `read_json`; a successful call must be matched by one decrement
// when the container closes.
ReadResult<void> JsonReader::enter(std::size_t at) {
  if (depth_ >= kMaxDepth) {
    core::ReadError e{std::string(kRecursionLimit)};
    e.place_at_offset(text_, at + 1);
    return std::unexpected(std::move(e));
  }
  ++depth_;
  return {};
}

// The cursor must be on the '{', as it is after a `peek` that returned it; the byte is not checked
// again.
ReadResult<void> JsonReader::begin_object() {
  if (auto ok = enter(pos_); !ok) return ok;
  ++pos_;
  return {};
}

// `first` belongs to the caller, starts true and is cleared by the first key; from then on a comma
// is required before a key. No value means '}' was reached: it is not taken, and the caller must
// call `end_object`. A key is returned with the cursor just past its closing quote, so `colon`
// comes next.
ReadResult<std::optional<std::string>> JsonReader::next_key(bool& first) {
  int c = peek();
  if (c == -1) return std::unexpected(syntax_error(kEofObject));
  if (c == '}') return std::optional<std::string>{};
  if (first) {
    first = false;
    if (c != '"') return std::unexpected(syntax_error(kKeyMustBeString));
  } else if (c == ',') {
    ++pos_;
    c = peek();
    if (c == '}') return std::unexpected(syntax_error(kTrailingComma));
    if (c == -1) return std::unexpected(syntax_error(kEofValue));
    if (c != '"') return std::unexpected(syntax_error(kKeyMustBeString));
  } else {
    return std::unexpected(syntax_error(kExpectedObjectCommaOrEnd));
  }
  ++pos_;
  auto key = parse_string(StringRead::kKeep);
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

ReadResult<void> JsonReader::colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  return std::unexpected(syntax_error(c == -1 ? kEofObject : kExpectedColon));
}

// Takes the '}' that `next_key` stopped at, without checking it, and undoes the count made by
// `enter`.
void JsonReader::end_object() {
  ++pos_;
  --depth_;
}

ReadResult<void> JsonReader::begin_array() {
  if (auto ok = enter(pos_); !ok) return ok;
  ++pos_;
  return {};
}

// Returns true with the cursor at the next element, false with it still on ']', which `end_array`
// then takes. In "[,1]" the comma passes as the start of the first element, and reading that
// element reports it.
ReadResult<bool> JsonReader::has_element(bool& first) {
  int c = peek();
  if (c == -1) return std::unexpected(syntax_error(kEofList));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(syntax_error(kExpectedListCommaOrEnd));
  ++pos_;
  c = peek();
  if (c == ']') return std::unexpected(syntax_error(kTrailingComma));
  if (c == -1) return std::unexpected(syntax_error(kEofValue));
  return true;
}

void JsonReader::end_array() {
  ++pos_;
  --depth_;
}

// For a caller that has read as many elements as it wants: the array must close here. After two
// elements of "[1,2,3]" the comma is taken and the 3 is reported as trailing characters, while
// "[1,2,]" is reported as a trailing comma.
ReadResult<void> JsonReader::end_fixed_array() {
  int c = peek();
  if (c == ']') {
    end_array();
    return {};
  }
  if (c == -1) return std::unexpected(syntax_error(kEofList));
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return std::unexpected(syntax_error(kTrailingComma));
  }
  return std::unexpected(syntax_error(kTrailingCharacters));
}

// The caller has already taken the first letter. What follows the word is not looked at: in
// "nullx" the 'x' is left for whatever reads next to refuse.
ReadResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return std::unexpected(syntax_error(kEofValue));
    if (text_[pos_] != want) return std::unexpected(syntax_error(kExpectedIdent));
    ++pos_;
  }
  return {};
}

// Reads the rest of a string whose opening quotation mark is taken. With
// kCheck and kSkip nothing is returned; kSkip only checks the syntax
// (escapes need four hex digits but surrogates are not paired).
ReadResult<std::string> JsonReader::parse_string(StringRead how) {
  std::string out;
  if (auto ok = parse_string_into(how, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Starts just past the opening quote and, on success, ends just past the closing one. Decoded text
// is appended to `out`, which is not cleared, and a failure leaves there what was decoded before
// it. Raw bytes are checked as UTF-8 in every mode.
ReadResult<void> JsonReader::parse_string_into(StringRead how, std::string& out) {
  const bool keep = how == StringRead::kKeep;
  auto placed_at = [&](std::string_view msg, std::size_t offset) {
    core::ReadError e{std::string(msg)};
    e.place_at_offset(text_, offset);
    return std::unexpected(std::move(e));
  };
  // Reads four hex digits after "\u".
  auto hex4 = [&](unsigned& value) -> ReadResult<void> {
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      return std::unexpected(syntax_error(kEofString));
    }
    value = 0;
    for (int k = 0; k < 4; ++k) {
      int h = core::hex_digit_value(text_[pos_]);
      if (h < 0) return std::unexpected(syntax_error(kInvalidEscape));
      value = value << 4 | static_cast<unsigned>(h);
      ++pos_;
    }
    return {};
  };

  // Plain bytes are not copied one by one: `run` marks where the current stretch began, and it is
  // checked and appended in one piece when a quote, backslash or control character ends it.
  std::size_t run = pos_;
  bool wide = false;  // a byte of 0x80 or more is in the current run
  for (;;) {
    // Eight plain ASCII bytes at a time; the byte loop below decides the rest.
    while (pos_ + 8 <= text_.size()) {
      std::uint64_t w;
      // `memcpy` reads the word at any alignment. Byte order does not matter, as the test only
      // asks whether some byte is special, not which.
      std::memcpy(&w, text_.data() + pos_, 8);
      if (has_special_byte(w)) break;
      wide = wide || (w & kHighBits) != 0;
      pos_ += 8;
    }
    // This comes before the UTF-8 check of the current run, so an unclosed string is reported as
    // such even if that run holds bad bytes.
    if (pos_ >= text_.size()) return std::unexpected(syntax_error(kEofString));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c != '"' && c != '\\' && c >= 0x20) {
      wide = wide || c >= 0x80;
      ++pos_;
      continue;
    }
    // End of a run of plain bytes: it must be valid UTF-8.
    std::string_view plain = text_.substr(run, pos_ - run);
    // A run of pure ASCII needs no check. The bytes that end a run are ASCII themselves and cannot
    // be part of a longer character, so a character cut off by the run's end is invalid.
    if (wide && !core::is_valid_utf8(plain)) {
      // Walks character by character to the first bad one to place the error. For the bytes C3 A9
      // C3 before the closing quote, the first two pass, the third lacks its second byte, and the
      // offset is `run` + 3.
      std::size_t k = 0;
      while (k < plain.size()) {
        std::size_t len = core::utf8_char_len(static_cast<unsigned char>(plain[k]));
        if (k + len > plain.size() || !core::is_valid_utf8(plain.substr(k, len))) break;
        k += len;
      }
      return placed_at(kInvalidCodePoint, run + k + 1);
    }
    if (keep) out += plain;
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return std::unexpected(syntax_error(kControlCharacter));
    // An escape.
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(syntax_error(kEofString));
    const char e = text_[pos_];
    // Appends one escaped character when the string is kept.
    auto put = [&](char ch) {
      // The cursor moves on in every mode; only the append depends on `keep`.
      if (keep) out += ch;
      ++pos_;
    };
    switch (e) {
      case '"': put('"'); break;
      case '\\': put('\\'); break;
      case '/': put('/'); break;
      case 'b': put('\b'); break;
      case 'f': put('\f'); break;
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 't': put('\t'); break;
      case 'u': {
        ++pos_;
        unsigned n = 0;
        if (auto ok = hex4(n); !ok) return std::unexpected(ok.error());
        // Leaves the switch before the surrogate checks; the second half of a pair is then met as
        // an escape of its own.
        if (how == StringRead::kSkip) break;
        // A trailing surrogate with no leading one before it. The offset is just past its four
        // digits.
        if (n >= 0xDC00 && n <= 0xDFFF) return placed_at(kLoneSurrogate, pos_);
        if (n >= 0xD800 && n <= 0xDBFF) {
          // A leading surrogate must be followed by "\u" and a trailing one.
          for (char want : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return std::unexpected(syntax_error(kEofString));
            if (text_[pos_] != want) return placed_at(kUnexpectedEndOfHexEscape, pos_ + 1);
            ++pos_;
          }
          unsigned n2 = 0;
          if (auto ok = hex4(n2); !ok) return std::unexpected(ok.error());
          if (n2 < 0xDC00 || n2 > 0xDFFF) return placed_at(kLoneSurrogate, pos_);
          n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
        }
        if (keep) core::append_utf8(out, static_cast<char32_t>(n));
        break;
      }
      default:
        return std::unexpected(syntax_error(kInvalidEscape));
    }
    // The next run starts after the escape, whose source bytes must not be copied.
    run = pos_;
    wide = false;
  }
}

// Checks the JSON grammar by hand, since `from_chars` would accept forms that JSON forbids, such
// as leading zeros, and then converts the text it covered. The cursor must be on '-' or a digit.
// Without `check_range` the result is a null value that stands for nothing but success.
ReadResult<HeldValue> JsonReader::parse_number(bool check_range) {
  const std::size_t start = pos_;
  // Unlike `peek` this does not skip white space, which ends a number.
  auto at = [&]() -> int { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; };
  bool negative = false;
  if (at() == '-') {
    negative = true;
    ++pos_;
  }
  // Decimal exponent of the first significant digit, for telling overflow
  // from underflow when the value does not fit a double.
  long long lead_exp = 0;
  bool seen_significant = false;
  int c = at();
  if (c == -1) return std::unexpected(syntax_error(kEofValue));
  if (c == '0') {
    ++pos_;
    // "0" may be followed by a fraction or an exponent but not by another digit, so "01" fails
    // here.
    if (is_digit(at())) return std::unexpected(syntax_error(kInvalidNumber));
  } else if (is_digit(c)) {
    seen_significant = true;
    while (is_digit(at())) {
      ++pos_;
      ++lead_exp;
    }
    // The count of digits less one is the exponent of the first: "123" is 1.23e2, so 2.
    --lead_exp;
  } else {
    return std::unexpected(syntax_error(kInvalidNumber));
  }
  bool is_float = false;
  if (at() == '.') {
    is_float = true;
    ++pos_;
    if (at() == -1) return std::unexpected(syntax_error(kEofValue));
    if (!is_digit(at())) return std::unexpected(syntax_error(kInvalidNumber));
    long long k = 0;
    while (is_digit(at())) {
      ++k;
      if (!seen_significant && text_[pos_] != '0') {
        seen_significant = true;
        // The place of the first non-zero decimal, when the integer part was 0: in "0.005" it is
        // the third, giving -3.
        lead_exp = -k;
      }
      ++pos_;
    }
  }
  if (at() == 'e' || at() == 'E') {
    is_float = true;
    ++pos_;
    if (at() == '+' || at() == '-') ++pos_;
    if (at() == -1) return std::unexpected(syntax_error(kEofValue));
    if (!is_digit(at())) return std::unexpected(syntax_error(kInvalidNumber));
    const std::size_t exp_start = pos_;
    long long exp = 0;
    while (is_digit(at())) {
      // Further digits are taken but no longer counted once the value reaches a million, so a very
      // long exponent cannot overflow `exp`, which stays below ten million.
      if (exp < 1'000'000) exp = exp * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    // The byte before the first exponent digit is its sign, or the 'e' itself when there is none.
    if (text_[exp_start - 1] == '-') exp = -exp;
    lead_exp += exp;
  }
  const std::string_view num = text_.substr(start, pos_ - start);
  if (!check_range) return HeldValue{};
  // An integer too large for its 64-bit type is not an error: 18446744073709551616 falls through
  // and is read as a double.
  if (!is_float) {
    if (!negative) {
      std::uint64_t u = 0;
      auto r = std::from_chars(num.data(), num.data() + num.size(), u);
      if (r.ec == std::errc()) return HeldValue{u};
    } else {
      std::int64_t i = 0;
      auto r = std::from_chars(num.data(), num.data() + num.size(), i);
      if (r.ec == std::errc() && i != 0) return HeldValue{i};  // "-0" is the double -0.0
    }
  }
  double d = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // `from_chars` reports too large and too small alike, so the exponent decides: "1e400" has 400
    // and is refused, "1e-400" has -400 and becomes zero. "0.001e400" has -3 + 400 = 397 and is
    // refused too.
    if (seen_significant && lead_exp > 0) {
      core::ReadError e{std::string(kNumberOutOfRange)};
      e.place_at_offset(text_, pos_);
      return std::unexpected(std::move(e));
    }
    d = negative ? -0.0 : 0.0;  // below the smallest double: zero
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    core::ReadError e{std::string(kNumberOutOfRange)};
    e.place_at_offset(text_, pos_);
    return std::unexpected(std::move(e));
  }
  return HeldValue{d};
}

// Does not take arrays or objects: a '[' or '{' here is reported as a missing value, so callers
// that accept or name them look at the bracket first.
ReadResult<HeldValue> JsonReader::read_scalar() {
  int c = peek();
  switch (c) {
    case -1: return std::unexpected(syntax_error(kEofValue));
    case 'n':
      ++pos_;
      if (auto ok = parse_ident("ull"); !ok) return std::unexpected(ok.error());
      return HeldValue{};
    case 't':
      ++pos_;
      if (auto ok = parse_ident("rue"); !ok) return std::unexpected(ok.error());
      return HeldValue{true};
    case 'f':
      ++pos_;
      if (auto ok = parse_ident("alse"); !ok) return std::unexpected(ok.error());
      return HeldValue{false};
    case '"': {
      ++pos_;
      auto s = parse_string(StringRead::kKeep);
      if (!s) return std::unexpected(s.error());
      return HeldValue{std::move(*s)};
    }
    default:
      if (c == '-' || is_digit(c)) return parse_number(true);
      return std::unexpected(syntax_error(kExpectedValue));
  }
}

// Members are appended in the order they come, so repeated names stay. `begin_object` and
// `begin_array` limit how deep the recursion goes.
ReadResult<HeldValue> JsonReader::read_held() {
  int c = peek();
  if (c == '{') {
    if (auto ok = begin_object(); !ok) return std::unexpected(ok.error());
    HeldValue::Object members;
    bool first = true;
    for (;;) {
      auto key = next_key(first);
      if (!key) return std::unexpected(key.error());
      // Tests whether there is a key, not whether its text is empty: the member of {"":1} is kept.
      if (!*key) break;
      if (auto ok = colon(); !ok) return std::unexpected(ok.error());
      auto value = read_held();
      if (!value) return value;
      members.emplace_back(std::move(**key), std::move(*value));
    }
    end_object();
    return HeldValue{std::move(members)};
  }
  if (c == '[') {
    if (auto ok = begin_array(); !ok) return std::unexpected(ok.error());
    HeldValue::Array items;
    bool first = true;
    for (;;) {
      auto more = has_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto value = read_held();
      if (!value) return value;
      items.push_back(std::move(*value));
    }
    end_array();
    return HeldValue{std::move(items)};
  }
  return read_scalar();
}

ReadResult<void> JsonReader::skip_value() { return pass_value<false>(); }

ReadResult<void> JsonReader::check_value() { return pass_value<true>(); }

// Passes over one value without recursion. `Strict` checks what reading the
// value would (nesting count, number range, surrogate pairing) and fails with
// the same errors as read_json; otherwise the syntax only.
template <bool Strict>
ReadResult<void> JsonReader::pass_value() {
  constexpr StringRead kStrings = Strict ? StringRead::kCheck : StringRead::kSkip;
  // One byte per open container, on the heap instead of the call stack, so that deep nesting does
  // not use up the stack even where no depth limit applies.
  std::string open;  // the brackets of the arrays and objects being passed over
  for (;;) {
    // One value starts here.
    int c = peek();
    switch (c) {
      case -1: return std::unexpected(syntax_error(kEofValue));
      case 'n':
      case 't':
      case 'f': {
        ++pos_;
        auto ok = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
        if (!ok) return ok;
        break;
      }
      case '"': {
        ++pos_;
        auto s = parse_string(kStrings);
        if (!s) return std::unexpected(s.error());
        break;
      }
      case '[':
        if constexpr (Strict) {
          if (auto ok = enter(pos_); !ok) return ok;
        }
        ++pos_;
        // An empty container is a finished value and never enters `open`. Otherwise its bracket is
        // pushed and the outer loop reads the first element.
        c = peek();
        if (c == ']') {
          ++pos_;
          if constexpr (Strict) --depth_;
          break;
        }
        if (c == -1) return std::unexpected(syntax_error(kEofList));
        open += '[';
        continue;
      case '{':
        if constexpr (Strict) {
          if (auto ok = enter(pos_); !ok) return ok;
        }
        ++pos_;
        c = peek();
        if (c == '}') {
          ++pos_;
          if constexpr (Strict) --depth_;
          break;
        }
        if (c == -1) return std::unexpected(syntax_error(kEofObject));
        if (c != '"') return std::unexpected(syntax_error(kKeyMustBeString));
        // The first name and its colon are taken here, so that the outer loop always starts at a
        // value, in objects as in arrays.
        ++pos_;
        if (auto s = parse_string(kStrings); !s) return std::unexpected(s.error());
        if (auto ok = colon(); !ok) return ok;
        open += '{';
        continue;
      default:
        if (c == '-' || is_digit(c)) {
          auto n = parse_number(Strict);
          if (!n) return std::unexpected(n.error());
          break;
        }
        return std::unexpected(syntax_error(kExpectedValue));
    }
    // A value ended: close what it ends, or go on to the next element.
    for (;;) {
      // The outermost value has ended; the cursor is just past it and what follows is not looked
      // at.
      if (open.empty()) return {};
      const char frame = open.back();
      const char closing = frame == '[' ? ']' : '}';
      c = peek();
      if (c == closing) {
        ++pos_;
        if constexpr (Strict) --depth_;
        open.pop_back();
        // The container just closed is itself a value within the next outer one, so the same
        // questions are asked again. In "[[1],2]" the first ']' pops one bracket, and the comma
        // then belongs to the outer array.
        continue;
      }
      if (c == ',') {
        ++pos_;
        c = peek();
        if (c == closing) return std::unexpected(syntax_error(kTrailingComma));
        if (frame == '{') {
          if (c == -1) return std::unexpected(syntax_error(kEofValue));
          if (c != '"') return std::unexpected(syntax_error(kKeyMustBeString));
          ++pos_;
          if (auto s = parse_string(kStrings); !s) return std::unexpected(s.error());
          if (auto ok = colon(); !ok) return ok;
        }
        // Leaves the inner loop, and the outer one reads the next value. For an array whose text
        // ends after the comma, that is where the end is reported.
        break;
      }
      if (c == -1) return std::unexpected(syntax_error(frame == '[' ? kEofList : kEofObject));
      return std::unexpected(syntax_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
    }
  }
}

// On false nothing but white space has been taken, and the caller can read the value as usual.
// Once an 'n' is seen, the rest must spell null.
ReadResult<bool> JsonReader::take_null() {
  if (peek() != 'n') return false;
  ++pos_;
  if (auto ok = parse_ident("ull"); !ok) return std::unexpected(ok.error());
  return true;
}

// Replaces `out`. When a later member or element fails, `out` keeps those read before it, so it is
// of use only after success.
ReadResult<void> JsonReader::read_json(nlohmann::json& out) {
  int c = peek();
  if (c == '{') {
    if (auto ok = begin_object(); !ok) return ok;
    out = nlohmann::json::object();
    bool first = true;
    for (;;) {
      auto key = next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (auto ok = colon(); !ok) return ok;
      nlohmann::json value;
      if (auto ok = read_json(value); !ok) return ok;
      // Assigning by name makes the last of repeated names win, where `read_held` keeps them all.
      out[std::move(**key)] = std::move(value);
    }
    end_object();
    return {};
  }
  if (c == '[') {
    if (auto ok = begin_array(); !ok) return ok;
    out = nlohmann::json::array();
    bool first = true;
    for (;;) {
      auto more = has_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      nlohmann::json value;
      if (auto ok = read_json(value); !ok) return ok;
      out.push_back(std::move(value));
    }
    end_array();
    return {};
  }
  if (c == '"') {
    // Read straight into the value: a long string is not held twice.
    ++pos_;
    auto s = parse_string(StringRead::kKeep);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
  }
  auto v = read_scalar();
  if (!v) return std::unexpected(v.error());
  out = held_to_json(*v);
  return {};
}

// Repeated names collapse to the last one, as in `read_json`. Integers stay signed or unsigned as
// held and doubles stay doubles.
nlohmann::json held_to_json(const HeldValue& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, HeldValue::Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, HeldValue::Array>) {
          nlohmann::json out = nlohmann::json::array();
          for (const auto& item : x) out.push_back(held_to_json(item));
          return out;
        } else if constexpr (std::is_same_v<T, HeldValue::Object>) {
          nlohmann::json out = nlohmann::json::object();
          for (const auto& [name, value] : x) out[name] = held_to_json(value);
          return out;
        } else {
          return x;
        }
      },
      v.variant());
}

// Syntax errors from `read_scalar` already have a place and pass through; errors from `convert`
// have none and are placed just past the scalar. For `read_unsigned` with `max` 255 on "300," that
// is offset 3, before the comma.
template <class T, class Convert>
ReadResult<T> JsonReader::read_scalar_as(std::string_view expect, Convert&& convert) {
  int c = peek();
  if (c == '{' || c == '[') return std::unexpected(invalid_type_here(expect));
  auto v = read_scalar();
  if (!v) return std::unexpected(v.error());
  auto r = convert(*v);
  if (!r) return std::unexpected(place_here(std::move(r.error())));
  return std::move(*r);
}

ReadResult<std::string> JsonReader::read_string(std::string_view expect) {
  // Fast path: move the decoded text out without a held copy.
  if (peek() == '"') {
    ++pos_;
    return parse_string(StringRead::kKeep);
  }
  // No string gets here, so the conversion always fails and serves to build the type error.
  return read_scalar_as<std::string>(expect, [&](const HeldValue& v) { return held_to_string(v, expect); });
}

// Appends to what `out` already holds; a caller that wants the string alone must pass it empty.
ReadResult<void> JsonReader::read_string_into(std::string& out) {
  if (peek() != '"') return std::unexpected(invalid_type_here(core::kExpectString));
  ++pos_;
  return parse_string_into(StringRead::kKeep, out);
}

ReadResult<bool> JsonReader::read_bool(std::string_view expect) {
  return read_scalar_as<bool>(expect, [&](const HeldValue& v) { return held_to_bool(v, expect); });
}

ReadResult<std::uint64_t> JsonReader::read_unsigned(std::string_view expect, std::uint64_t max) {
  return read_scalar_as<std::uint64_t>(expect, [&](const HeldValue& v) { return held_to_unsigned(v, expect, max); });
}

ReadResult<std::int64_t> JsonReader::read_i64(std::string_view expect) {
  return read_scalar_as<std::int64_t>(expect, [&](const HeldValue& v) { return held_to_i64(v, expect); });
}

// The string is decoded before it is parsed, so escapes in it count as the characters they stand
// for; a bad UUID is reported just past the closing quote.
ReadResult<core::Uuid> JsonReader::read_uuid() {
  return read_scalar_as<core::Uuid>(core::kExpectUuid, [](const HeldValue& v) { return held_to_uuid(v); });
}

ReadResult<core::Timestamp> JsonReader::read_timestamp() {
  return read_scalar_as<core::Timestamp>(core::kExpectDateTime,
                                         [](const HeldValue& v) { return held_to_timestamp(v); });
}

}  // namespace velk::core::json
