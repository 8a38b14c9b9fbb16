// The strict JSON pull reader (RFC 8259: no comments, no trailing commas, no
// NaN; white space only space, tab, LF, CR). It walks the text byte by byte,
// reading values straight into their fields, and reports every failure as a
// placed `core::ReadError`:
//   - syntax errors at the offending byte (the column counts that byte), or
//     at the end of the text when it ends too early;
//   - other errors at the position reached: after a scalar that was read,
//     before an array or object that was refused unread;
//   - errors without a position of their own (missing or repeated members,
//     too few elements, errors from held values) when the innermost object or
//     array is closed off (`close_off`).
// At most `kMaxDepth` arrays and objects may be open at once while reading;
// values that are passed over (`skip_value`) are checked for syntax only and
// are not counted. No input can exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json/held_value.hpp"
#include "core/read_error.hpp"

namespace velk::core::json {

// Syntax messages of the reader.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

template <class T> using ReadResult = std::expected<T, core::ReadError>;

class JsonReader {
 public:
  // Arrays and objects that may be open at once; opening one more fails with
  // "recursion limit exceeded".
  static constexpr std::size_t kMaxDepth = 127;

  // `text` must outlive the reader.
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t offset() const { return pos_; }

  // Passes white space; returns the next byte, or -1 at the end of the text.
  int peek();
  // Takes one byte (the caller has peeked it).
  void bump() { ++pos_; }

  // ---- Errors ----
  // A syntax error at the byte at the current offset (or at the end).
  core::ReadError syntax_error(std::string_view message) const;
  // Places `e` at the current offset unless it is placed already.
  core::ReadError place_here(core::ReadError e) const;
  // Closes off the innermost array or object for an unplaced error: passes
  // white space, takes `closing` (']' or '}') if it comes next, and places
  // the error there. Placed errors pass unchanged.
  core::ReadError close_off(core::ReadError e, char closing);
  // The error for a value of the wrong kind at the current position:
  // "invalid type: <found>, expected <expect>", placed before an array or
  // object, after a scalar (which is read); or a syntax error when no value
  // starts here.
  core::ReadError invalid_type_here(std::string_view expect);

  // ---- Whole texts ----
  // Fails with "EOF while parsing a value" when only white space is left.
  ReadResult<void> expect_value_start();
  // Fails with "trailing characters" unless only white space is left.
  ReadResult<void> finish();

  // ---- Structure ----
  // Object: begin_object takes "{" (counting nesting); next_key gives the next
  // member name or nothing at "}" (not taken), `first` being true before the
  // first call for the object; colon takes ":"; end_object takes "}".
  ReadResult<void> begin_object();
  ReadResult<std::optional<std::string>> next_key(bool& first);
  ReadResult<void> colon();
  void end_object();
  // Array: begin_array takes "[" (counting nesting); has_element says whether
  // an element follows (taking a ","), `first` as for next_key; end_array
  // takes "]".
  ReadResult<void> begin_array();
  ReadResult<bool> has_element(bool& first);
  void end_array();
  // For arrays of fixed length once all elements are read: takes "]", or
  // fails with "trailing characters" (another element) / "trailing comma".
  ReadResult<void> end_fixed_array();

  // ---- Values ----
  // Reads a scalar (null, boolean, number, string) as a held value. The
  // caller has checked that the next byte does not open an array or object.
  ReadResult<HeldValue> read_scalar();
  // Reads any value into a held value, counting nesting.
  ReadResult<HeldValue> read_held();
  // Passes over one value, checking its syntax only (no nesting count, no
  // number range, no surrogate pairing); iterative, for any depth.
  ReadResult<void> skip_value();
  // Passes over one value, failing exactly where `read_json` would (nesting
  // count, number range, surrogate pairing), without keeping anything: a
  // large value can be checked where it lies and read later, or in parts;
  // iterative like skip_value.
  ReadResult<void> check_value();
  // Takes `null` if it comes next; says whether it did.
  ReadResult<bool> take_null();
  // Reads any value into `out`, counting nesting: object members end up in
  // sorted key order, and a repeated member name keeps its last value.
  ReadResult<void> read_json(nlohmann::json& out);

  // Typed reads: the value at the current position, or "invalid type" /
  // "invalid value" with `expect`, placed as described above.
  ReadResult<std::string> read_string(std::string_view expect = core::kExpectString);
  // Reads the string at the current position (the caller has peeked its
  // '"'), appending its text to `out`: a long string is not held twice.
  ReadResult<void> read_string_into(std::string& out);
  ReadResult<bool> read_bool(std::string_view expect = core::kExpectBool);
  ReadResult<std::uint64_t> read_unsigned(std::string_view expect, std::uint64_t max);
  ReadResult<std::int64_t> read_i64(std::string_view expect = core::kExpectI64);
  ReadResult<core::Uuid> read_uuid();
  ReadResult<core::Timestamp> read_timestamp();

 private:
  ReadResult<void> enter(std::size_t at);
  template <bool Strict>
  ReadResult<void> pass_value();
  // How a string is read: kept; checked as a kept one is (surrogates
  // paired) but not kept; or only checked for syntax.
  enum class StringRead { kKeep, kCheck, kSkip };
  ReadResult<std::string> parse_string(StringRead how);
  // The same, appending the string's text to `out` when it is kept.
  ReadResult<void> parse_string_into(StringRead how, std::string& out);
  ReadResult<HeldValue> parse_number(bool check_range);
  ReadResult<void> parse_ident(std::string_view rest);
  template <class T, class Convert>
  ReadResult<T> read_scalar_as(std::string_view expect, Convert&& convert);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// A record given as an object (members in any order, other members passed
// over, each at most once) or, where allowed, as an array of its fields in
// declared order with exactly that many elements.
struct RecordShape {
  std::span<const std::string_view> fields;  // member names in declared order
  std::string_view expect;                   // e.g. "struct TokenUsage"
  bool array_form = true;                    // whether the array form is accepted
  // Whether field i may be left out of the object form.
  bool (*may_be_absent)(std::size_t i, const void* ctx) = nullptr;
  const void* ctx = nullptr;
};

// Reads a record at the reader's position; `read_field(i)` reads field i's
// value at the reader's position. Fails with "missing field", "duplicate
// field", "invalid length <n>, expected <expect> with N elements", "trailing
// characters" or "invalid type: <found>, expected <expect>" (an array where
// the array form is not accepted: "invalid type: sequence, ...").
template <class ReadField>
ReadResult<void> read_record(JsonReader& r, const RecordShape& shape, ReadField&& read_field);

// The same for a held value; `read_field(i, value)` reads field i from
// `value`. An array with more elements than fields fails with "invalid length
// <n>, expected <N> elements in sequence". Errors are unplaced.
template <class ReadField>
ReadResult<void> read_record_held(const HeldValue& v, const RecordShape& shape, ReadField&& read_field);

// Reads a string at the reader's position into `out` ("invalid type: <found>,
// expected a string" for anything else).
ReadResult<void> read_text(JsonReader& r, std::string& out);

// Reads an array at the reader's position, calling `read_item()` for each
// element; anything else fails with "invalid type: <found>, expected a
// sequence".
template <class ReadItem>
ReadResult<void> read_sequence(JsonReader& r, ReadItem&& read_item);

// A held value as a JSON value of the nlohmann library, with the same rules
// as `JsonReader::read_json` (sorted members, the last of repeated names).
nlohmann::json held_to_json(const HeldValue& v);

// "<n> elements in sequence" ("1 element in sequence").
std::string expect_elements_in_sequence(std::size_t n);
// "<phrase> with <n> elements" ("with 1 element").
std::string expect_with_elements(std::string_view phrase, std::size_t n);

// ---------------------------------------------------------------------------

template <class ReadField>
ReadResult<void> read_record(JsonReader& r, const RecordShape& shape, ReadField&& read_field) {
  const std::size_t n = shape.fields.size();
  int c = r.peek();
  if (c == '{') {
    if (auto ok = r.begin_object(); !ok) return ok;
    std::uint64_t seen = 0;  // records have fewer than 64 fields
    bool first = true;
    auto fail = [&](core::ReadError e) -> ReadResult<void> { return std::unexpected(r.close_off(std::move(e), '}')); };
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t i = 0;
      while (i < n && shape.fields[i] != **key) ++i;
      if (i == n) {
        if (auto ok = r.colon(); !ok) return ok;
        if (auto ok = r.skip_value(); !ok) return ok;
        continue;
      }
      if (seen & (std::uint64_t{1} << i)) return fail(core::ReadError::duplicate_field(shape.fields[i]));
      seen |= std::uint64_t{1} << i;
      if (auto ok = r.colon(); !ok) return ok;
      if (auto ok = read_field(i); !ok) return fail(std::move(ok.error()));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (seen & (std::uint64_t{1} << i)) continue;
      if (shape.may_be_absent && shape.may_be_absent(i, shape.ctx)) continue;
      return fail(core::ReadError::missing_field(shape.fields[i]));
    }
    r.end_object();
    return {};
  }
  if (c == '[') {
    if (!shape.array_form) {
      r.bump();
      return std::unexpected(r.close_off(core::ReadError::invalid_type(core::found_sequence(), shape.expect), ']'));
    }
    if (auto ok = r.begin_array(); !ok) return ok;
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
      auto more = r.has_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        return std::unexpected(r.close_off(
            core::ReadError::invalid_length(i, expect_with_elements(shape.expect, n)), ']'));
      }
      if (auto ok = read_field(i); !ok) return std::unexpected(r.close_off(std::move(ok.error()), ']'));
    }
    return r.end_fixed_array();
  }
  return std::unexpected(r.invalid_type_here(shape.expect));
}

template <class ReadItem>
ReadResult<void> read_sequence(JsonReader& r, ReadItem&& read_item) {
  if (r.peek() != '[') return std::unexpected(r.invalid_type_here(core::kExpectSequence));
  if (auto ok = r.begin_array(); !ok) return ok;
  bool first = true;
  for (;;) {
    auto more = r.has_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto ok = read_item(); !ok) return std::unexpected(r.close_off(std::move(ok.error()), ']'));
  }
  r.end_array();
  return {};
}

template <class ReadField>
ReadResult<void> read_record_held(const HeldValue& v, const RecordShape& shape, ReadField&& read_field) {
  const std::size_t n = shape.fields.size();
  if (const auto* obj = v.as_object()) {
    std::uint64_t seen = 0;
    for (const auto& [name, value] : *obj) {
      std::size_t i = 0;
      while (i < n && shape.fields[i] != name) ++i;
      if (i == n) continue;
      if (seen & (std::uint64_t{1} << i)) return std::unexpected(core::ReadError::duplicate_field(shape.fields[i]));
      seen |= std::uint64_t{1} << i;
      if (auto ok = read_field(i, value); !ok) return ok;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (seen & (std::uint64_t{1} << i)) continue;
      if (shape.may_be_absent && shape.may_be_absent(i, shape.ctx)) continue;
      return std::unexpected(core::ReadError::missing_field(shape.fields[i]));
    }
    return {};
  }
  if (const auto* arr = v.as_array()) {
    if (!shape.array_form) return std::unexpected(core::ReadError::invalid_type(core::found_sequence(), shape.expect));
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= arr->size())
        return std::unexpected(core::ReadError::invalid_length(i, expect_with_elements(shape.expect, n)));
      if (auto ok = read_field(i, (*arr)[i]); !ok) return ok;
    }
    if (arr->size() > n)
      return std::unexpected(core::ReadError::invalid_length(arr->size(), expect_elements_in_sequence(n)));
    return {};
  }
  return std::unexpected(core::ReadError::invalid_type(v.found(), shape.expect));
}

}  // namespace velk::core::json
