/*
 * Pins the exact wording of read errors and of the phrases they are made from. A found phrase
 * tells what was met and an expect phrase what was wanted; ReadError joins the two, and a position
 * placed later is appended by display. Whole strings are compared, so a changed backtick, comma or
 * plural fails here.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/read_error.hpp"

using namespace velk::core;

TEST(ReadError, MessageFormsAndPlacing) {
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  const std::string_view one[] = {"a"};
  EXPECT_EQ(ReadError::missing_field("id").message(), "missing field `id`");
  EXPECT_EQ(ReadError::duplicate_field("type").message(), "duplicate field `type`");
  // The wording follows the number of names: three are listed after "one of", two are joined by
  // "or", and one stands alone.
  EXPECT_EQ(ReadError::unknown_variant("x", three).message(), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(ReadError::unknown_variant("x", two).message(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(ReadError::unknown_variant("x", one).message(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(ReadError::unknown_field("x", three).message(), "unknown field `x`, expected one of `a`, `b`, `c`");
  // 70000 is above 65535, the largest u16. The found and expect phrases are the same kind for
  // invalid_type and invalid_value; only the leading words differ.
  EXPECT_EQ(ReadError::invalid_type(found_unsigned(70000), kExpectU16).message(),
            "invalid type: integer `70000`, expected u16");
  EXPECT_EQ(ReadError::invalid_value(found_signed(-1), kExpectU64).message(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(ReadError::invalid_length(7, expect_struct_with_elements("Event", 8)).message(),
            "invalid length 7, expected struct Event with 8 elements");
  EXPECT_EQ(expect_struct_with_elements("OaiChoice", 1), "struct OaiChoice with 1 element");
  EXPECT_EQ(expect_struct_variant_with_elements("Message", "Assistant", 2), "struct variant Message::Assistant with 2 elements");
  EXPECT_EQ(expect_struct_variant("EventKind", "WorkflowCompleted"), "struct variant EventKind::WorkflowCompleted");
  EXPECT_EQ(expect_adjacently_tagged("EventKind"), "adjacently tagged enum EventKind");
  EXPECT_EQ(expect_internally_tagged("AuthConfig"), "internally tagged enum AuthConfig");
  EXPECT_EQ(expect_variant_index(5), "variant index 0 <= i < 5");
  EXPECT_EQ(untagged_no_match("FilterRule").display(), "data did not match any variant of untagged enum FilterRule");

  ReadError e = ReadError::missing_field("id");
  // Before a position is placed, display gives the bare message.
  EXPECT_EQ(e.display(), "missing field `id`");
  // Offset 5 is just past the closing brace. One line feed lies before it, at offset 1, so the
  // line is 2, and three characters follow that line feed, so the column is 3.
  e.place_at_offset("{\n  }", 5);
  EXPECT_EQ(e.display(), "missing field `id` at line 2 column 3");
  e.place(9, 9);  // keeps the first position
  EXPECT_EQ(e.display(), "missing field `id` at line 2 column 3");
  EXPECT_EQ(position_at("", 0), (TextPosition{1, 0}));
  // Lines count from 1 and columns from 0: right after a line feed the position is already on the
  // next line, at column 0.
  EXPECT_EQ(position_at("ab\n", 3), (TextPosition{2, 0}));
}

TEST(ReadError, FoundPhrases) {
  EXPECT_EQ(found_null(), "null");
  EXPECT_EQ(found_bool(true), "boolean `true`");
  EXPECT_EQ(found_bool(false), "boolean `false`");
  // A whole number keeps its ".0", which tells it apart from an integer in the message.
  EXPECT_EQ(found_float(1.0), "floating point `1.0`");
  EXPECT_EQ(found_float(200.0), "floating point `200.0`");
  EXPECT_EQ(found_float(-0.5), "floating point `-0.5`");
  EXPECT_EQ(found_float(0.1), "floating point `0.1`");
  EXPECT_EQ(found_float(1e300), "floating point `1e+300`");
  // The raw literal shows that the quote, the backslash and the line feed each come out as a
  // two-character escape, so the message stays on one line.
  EXPECT_EQ(found_string("a\"b\\c\n"), R"(string "a\"b\\c\n")");
  EXPECT_EQ(found_sequence(), "sequence");
  EXPECT_EQ(found_map(), "map");
}
