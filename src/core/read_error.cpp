/*
 * Builds the text of errors met while reading structured data and works out where in the input
 * they belong. A reader gets a `found_*` phrase and an `expect_*` phrase or constant, hands both
 * to a `ReadError` factory, and receives an error without a position. Code that knows the place
 * then adds it through `place` or `place_at_offset`, and `display` joins message and position. The
 * functions share no state; the only thing changed after construction is the error's own optional
 * position.
 */
#include "core/read_error.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace velk::core {

namespace {

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  // Three or more names end up here. An empty list would too and give a bare "one of ", so both
  // callers answer that case before calling.
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace

ReadError ReadError::missing_field(std::string_view name) {
  return ReadError(fmt::format("missing field `{}`", name));
}

ReadError ReadError::duplicate_field(std::string_view name) {
  return ReadError(fmt::format("duplicate field `{}`", name));
}

ReadError ReadError::unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
  if (expected.empty()) return ReadError(fmt::format("unknown variant `{}`, there are no variants", text));
  return ReadError(fmt::format("unknown variant `{}`, expected {}", text, name_list(expected)));
}

ReadError ReadError::unknown_field(std::string_view text, std::span<const std::string_view> expected) {
  if (expected.empty()) return ReadError(fmt::format("unknown field `{}`, there are no fields", text));
  return ReadError(fmt::format("unknown field `{}`, expected {}", text, name_list(expected)));
}

// Both arguments are finished phrases and go in unchanged: `found_string("a")` with `kExpectU64`
// gives: invalid type: string "a", expected u64.
ReadError ReadError::invalid_type(std::string_view found, std::string_view what) {
  return ReadError(fmt::format("invalid type: {}, expected {}", found, what));
}

ReadError ReadError::invalid_value(std::string_view found, std::string_view what) {
  return ReadError(fmt::format("invalid value: {}, expected {}", found, what));
}

ReadError ReadError::invalid_length(std::size_t n, std::string_view what) {
  return ReadError(fmt::format("invalid length {}, expected {}", n, what));
}

ReadError& ReadError::place(TextPosition pos) {
  if (!position_) position_ = pos;
  return *this;
}

ReadError& ReadError::place_at_offset(std::string_view text, std::size_t offset) {
  // The test comes first so that an error already placed doesn't cost another scan of the text.
  if (!position_) position_ = position_at(text, offset);
  return *this;
}

std::string ReadError::display() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

TextPosition position_at(std::string_view text, std::size_t offset) {
  // An offset past the end becomes the end of the text, which keeps the loop within bounds.
  if (offset > text.size()) offset = text.size();
  TextPosition pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start;
  return pos;
}

std::string found_null() { return "null"; }
std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
// Words the value as `found_unsigned` does; the separate unsigned version keeps values above the
// signed maximum from turning negative.
std::string found_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }

std::string found_float(double v) {
  // NaN and the infinities are handled first, since their text has neither "." nor "e" and would
  // get ".0" added below.
  if (std::isnan(v)) return "floating point `NaN`";
  if (std::isinf(v)) return v > 0 ? "floating point `inf`" : "floating point `-inf`";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, res.ptr);
  // 1.0 converts to "1" and becomes "1.0", so it can't be mistaken for an integer; 1e30 converts
  // to "1e+30" and stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}

std::string found_string(std::string_view v) { return "string " + debug_quoted(v); }

std::string debug_quoted(std::string_view text) {
  // Repairing the bytes first means the loop below only meets valid UTF-8.
  const std::string valid = to_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const char ch = valid[i];
    // Unsigned, so that bytes from 0x80 up don't compare as negative and pass for control
    // characters; they reach the default case and are copied one by one.
    auto c = static_cast<unsigned char>(ch);
    // Embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069)
    // would reorder the quoted text: shown escaped like the controls.
    if (auto [cp, len] = bidi_control_at(valid, i, DirectionMarks::kKeep); cp != 0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      // The loop's own `++i` supplies the last step: U+202E takes three bytes, so 2 are added
      // here.
      i += len - 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string found_sequence() { return "sequence"; }
std::string found_map() { return "map"; }
std::string found_unit() { return "unit value"; }

std::string expect_struct(std::string_view type) { return fmt::format("struct {}", type); }

std::string expect_struct_variant(std::string_view enm, std::string_view var) {
  return fmt::format("struct variant {}::{}", enm, var);
}

std::string expect_adjacently_tagged(std::string_view enm) {
  return fmt::format("adjacently tagged enum {}", enm);
}

std::string expect_internally_tagged(std::string_view enm) {
  return fmt::format("internally tagged enum {}", enm);
}

std::string expect_with_elements(std::string_view phrase, std::size_t n) {
  // Only exactly 1 is singular; 0 reads "0 elements".
  return fmt::format("{} with {} element{}", phrase, n, n == 1 ? "" : "s");
}

std::string expect_struct_with_elements(std::string_view type, std::size_t n) {
  return expect_with_elements(expect_struct(type), n);
}

std::string expect_struct_variant_with_elements(std::string_view enm, std::string_view var,
                                                std::size_t n) {
  return expect_with_elements(expect_struct_variant(enm, var), n);
}

std::string expect_variant_index(std::size_t count) {
  return fmt::format("variant index 0 <= i < {}", count);
}

ReadError untagged_no_match(std::string_view enm) {
  return ReadError(fmt::format("data did not match any variant of untagged enum {}", enm));
}

}  // namespace velk::core
