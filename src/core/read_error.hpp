// The reading error shared by every reader of JSON or YAML into our own
// records and enums: one message and, once placed, a position.
//
// Messages take a small set of fixed forms ("missing field `x`", "invalid
// type: <found>, expected <what>", ...). <found> is built with the `found_*`
// helpers and <what> with the `expect_*` helpers or the phrase constants, so
// that every reader words the same situation the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::core {

// Where an error was found: 1-based line, and the number of bytes from the
// start of that line up to the position (0 at the start of a line).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const TextPosition&) const = default;
};

class ReadError {
 public:
  ReadError() = default;
  explicit ReadError(std::string message) : message_(std::move(message)) {}

  // "missing field `<name>`"
  static ReadError missing_field(std::string_view name);
  // "duplicate field `<name>`"
  static ReadError duplicate_field(std::string_view name);
  // "unknown variant `<text>`, expected <list>": the list is "`A`" for one
  // name, "`A` or `B`" for two, "one of `A`, `B`, ..." for more, and the
  // message reads "unknown variant `<text>`, there are no variants" for none.
  static ReadError unknown_variant(std::string_view text, std::span<const std::string_view> expected);
  // "unknown field `<text>`, expected <list>" (same list rules; "there are no
  // fields" for none). For readers that refuse undeclared members.
  static ReadError unknown_field(std::string_view text, std::span<const std::string_view> expected);
  // "invalid type: <found>, expected <what>"
  static ReadError invalid_type(std::string_view found, std::string_view what);
  // "invalid value: <found>, expected <what>"
  static ReadError invalid_value(std::string_view found, std::string_view what);
  // "invalid length <n>, expected <what>"
  static ReadError invalid_length(std::size_t n, std::string_view what);

  const std::string& message() const { return message_; }
  const std::optional<TextPosition>& position() const { return position_; }
  bool placed() const { return position_.has_value(); }

  // Gives the error its position unless it already has one: an error keeps
  // the first position it was given.
  ReadError& place(TextPosition pos);
  ReadError& place(std::size_t line, std::size_t column) { return place(TextPosition{line, column}); }
  // Places the error at byte `offset` of `text` (line = 1 + line feeds before
  // it, column = bytes since the last line feed).
  ReadError& place_at_offset(std::string_view text, std::size_t offset);

  // The message, followed by " at line L column C" once placed.
  std::string display() const;

  bool operator==(const ReadError&) const = default;

 private:
  std::string message_;
  std::optional<TextPosition> position_;
};

// Position of byte `offset` in `text`.
TextPosition position_at(std::string_view text, std::size_t offset);

// ---- What was found: the first "{}" of "invalid type/value" messages ----

std::string found_null();                       // "null"
std::string found_bool(bool v);                 // "boolean `true`"
std::string found_unsigned(std::uint64_t v);    // "integer `70000`"
std::string found_signed(std::int64_t v);       // "integer `-1`"
// "floating point `<shortest text that reads back>`"; a whole number keeps
// ".0" ("floating point `1.0`").
std::string found_float(double v);
// "string " and the text as `debug_quoted` writes it.
std::string found_string(std::string_view v);
std::string found_sequence();  // "sequence"
std::string found_map();       // "map"
std::string found_unit();      // "unit value"

// `text` in double quotation marks with backslash escapes: quotation mark,
// backslash, tab, line feed, carriage return and NUL as \" \\ \t \n \r \0,
// other control characters, DEL and the bidirectional embeddings, overrides
// and isolates (U+202A..U+202E, U+2066..U+2069) as \u{hex}; bytes that are
// not UTF-8 become U+FFFD.
std::string debug_quoted(std::string_view text);

// ---- What was expected: the phrase after "expected" ----

std::string expect_struct(std::string_view type);                              // "struct T"
std::string expect_struct_variant(std::string_view enm, std::string_view var);  // "struct variant E::V"
std::string expect_adjacently_tagged(std::string_view enm);   // "adjacently tagged enum E"
std::string expect_internally_tagged(std::string_view enm);   // "internally tagged enum E"
// "<phrase> with N elements" ("1 element" when N is 1)
std::string expect_with_elements(std::string_view phrase, std::size_t n);
// "struct T with N elements" ("1 element" when N is 1)
std::string expect_struct_with_elements(std::string_view type, std::size_t n);
// "struct variant E::V with N elements" ("1 element" when N is 1)
std::string expect_struct_variant_with_elements(std::string_view enm, std::string_view var,
                                                std::size_t n);
// "variant index 0 <= i < N"
std::string expect_variant_index(std::size_t count);
// The whole message when no variant of an untagged enum fits:
// "data did not match any variant of untagged enum E"
ReadError untagged_no_match(std::string_view enm);

// Phrases of standard values.
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectU16 = "u16";
inline constexpr std::string_view kExpectUsize = "usize";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectTuple2 = "a tuple of size 2";
inline constexpr std::string_view kExpectPath = "path string";
inline constexpr std::string_view kExpectDateTime = "an RFC 3339 formatted date and time string";
inline constexpr std::string_view kExpectUuid = "a formatted UUID string";
inline constexpr std::string_view kExpectAnyJson = "any valid JSON value";
inline constexpr std::string_view kExpectAnyYaml = "any YAML value";
inline constexpr std::string_view kExpectFieldIdentifier = "field identifier";
inline constexpr std::string_view kExpectVariantIdentifier = "variant identifier";
inline constexpr std::string_view kExpectUnit = "unit";

}  // namespace velk::core
