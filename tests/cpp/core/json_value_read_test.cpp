/*
 * Checks JsonReader on whole values, sequences and string bytes by comparing text: the compact
 * dump of what was read, or the error's display text with its line and column. read_whole is the
 * shared path, reading one value and then requiring the end of the text. Other tests drive a
 * reader directly, to compare check_value with read_json inside open arrays, to convert a held
 * copy, or to give read_sequence a callback.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/reader.hpp"

using velk::core::json::held_to_json;
using velk::core::json::JsonReader;
using velk::core::json::ReadResult;

namespace {

// The whole text read as one JSON value, written back compactly; or the
// reading error's display text.
std::string read_whole(std::string_view text) {
  JsonReader r(text);
  nlohmann::json v;
  auto ok = r.read_json(v);
  // finish runs only after a good read, so the first failure is the one shown; white space after
  // the value passes, other characters do not.
  if (ok) ok = r.finish();
  if (!ok) return "error: " + ok.error().display();
  return v.dump();
}

TEST(JsonValueRead, AnyValueWithSortedMembersAndTheLastOfRepeatedNames) {
  const std::string text =
      R"( {"z":1,"a":[true,null,-2,1.5,"x\u00e9\n",18446744073709551615,-0,1e2],"m":{},"a":{"k":[]}} )";
  // nlohmann::json keeps members in a sorted map, and the second "a" replaces the eight-item
  // array.
  EXPECT_EQ(read_whole(text), R"({"a":{"k":[]},"m":{},"z":1})");
  // 18446744073709551615 is the largest unsigned 64-bit value and stays an integer; -0 becomes a
  // float, as an integer would lose the sign.
  EXPECT_EQ(read_whole(R"([true,null,-2,1.5,"x\u00e9",18446744073709551615,-0,1e2,[]])"),
            "[true,null,-2,1.5,\"x\xc3\xa9\",18446744073709551615,-0.0,100.0,[]]");
  EXPECT_EQ(read_whole("\"s\""), "\"s\"");

  // The value read from a held copy is the same.
  JsonReader r(text);
  auto held = r.read_held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held_to_json(*held).dump(), R"({"a":{"k":[]},"m":{},"z":1})");
}

TEST(JsonValueRead, ErrorsAreTheReadersPlacedMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
      {"{\"a\":1}\n x", "error: trailing characters at line 2 column 2"},
      {"[\"\\ud800\"]", "error: unexpected end of hex escape at line 1 column 9"},
      {"[1e400]", "error: number out of range at line 1 column 6"},
      {std::string(128, '[') + std::string(128, ']'), "error: recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_whole(text), want) << text;
  // 127 levels are the most that can be read; an error would start with "erro", so four characters
  // suffice.
  EXPECT_EQ(read_whole(std::string(127, '[') + std::string(127, ']')).substr(0, 4), "[[[[");
}

// Checking a value passes over what reading it would take and fails with the
// same placed error, nested inside other values too (the nesting limit counts
// the arrays and objects already open).
TEST(JsonValueRead, CheckingFailsWhereReadingWould) {
  // The outer arrays stay unclosed and finish is not called, so only the value itself is measured:
  // the offset where it ended, or its error.
  auto outcome = [](const std::string& value, std::size_t open, bool check) -> std::string {
    const std::string text = std::string(open, '[') + value;
    JsonReader r(text);
    for (std::size_t i = 0; i < open; ++i)
      if (auto ok = r.begin_array(); !ok) return "open: " + ok.error().display();
    nlohmann::json ignored;
    auto ok = check ? r.check_value() : r.read_json(ignored);
    if (!ok) return "error: " + ok.error().display();
    return "ends at " + std::to_string(r.offset());
  };
  // Passes with no array open and exceeds the limit as soon as one is, since 1 + 127 = 128.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string texts[] = {
      " {\"a\" : [1, -0, 2.5e-3, true, false, null, \"x\\u00e9\\ud83d\\ude00\\n\"], \"b\":{}} ,",
      "[] ]",
      "\"\\ud800\\udc00\"",
      "1e-400",
      deep,
      "[" + deep + "]",
      "{\"" + deep + "\":" + deep + "}",
      "",
      "{",
      "[",
      "{\"a\"",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{\"a\":1,",
      "{\"a\":1 \"b\":2}",
      "{1:2}",
      "{\"a\":1,2:3}",
      "[1,]",
      "[1,",
      "[1 2]",
      "[nul]",
      "[tru",
      "[+1]",
      "[01]",
      "[1.]",
      "[1e400]",
      "[-1e400]",
      "[\"\\ud800\"]",
      "[\"\\udc00\"]",
      "[\"\\ud800\\u0041\"]",
      "{\"\\ud800\":1}",
      "[\"\\x\"]",
      "[\"\\u12\"]",
      "[\"a\x01\"]",
      "[\"\xff\"]",
      "[\"abc",
      "[{}, [[]], {\"k\": [{}]}, x]",
      "[" + deep + "]]",
      std::string(128, '[') + std::string(128, ']'),
      std::string(128, '{'),
      "[" + std::string(127, '{'),
  };
  for (const auto& text : texts) {
    for (std::size_t open : {0, 1, 5}) {
      SCOPED_TRACE(text.substr(0, 60) + " inside " + std::to_string(open));
      EXPECT_EQ(outcome(text, open, true), outcome(text, open, false));
    }
  }
}

TEST(JsonValueRead, SequencesOfItems) {
  auto numbers = [](std::string_view text) -> std::string {
    JsonReader r(text);
    std::string out;
    auto ok = velk::core::json::read_sequence(r, [&]() -> ReadResult<void> {
      // Each call takes one item from the reader; an error returned here ends the sequence and
      // becomes its result, so for [1,-1] the gathered "1;" is not returned.
      auto n = r.read_unsigned(velk::core::kExpectU32, 0xffffffff);
      if (!n) return std::unexpected(n.error());
      out += std::to_string(*n) + ";";
      return {};
    });
    if (!ok) return "error: " + ok.error().display();
    return out;
  };
  EXPECT_EQ(numbers("[1, 2,3]"), "1;2;3;");
  EXPECT_EQ(numbers("[]"), "");
  // A map is refused before any byte is taken, hence column 0, while the string is read first so
  // that the message can quote it, hence column 3.
  EXPECT_EQ(numbers("{}"), "error: invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(numbers("\"x\""), "error: invalid type: string \"x\", expected a sequence at line 1 column 3");
  EXPECT_EQ(numbers("[1,-1]"), "error: invalid value: integer `-1`, expected u32 at line 1 column 5");
  EXPECT_EQ(numbers("[1 2]"), "error: expected `,` or `]` at line 1 column 4");
}

// Strings are scanned several bytes at a time: each kind of byte that ends
// or changes a plain run is read the same at every offset around the steps.
TEST(JsonValueRead, StringBytesAtEveryOffset) {
  const std::string tail(9, 'b');
  for (std::size_t p = 0; p < 20; ++p) {
    SCOPED_TRACE("offset " + std::to_string(p));
    const std::string head(p, 'a');
    auto quoted = [&](std::string_view middle) { return "\"" + head + std::string(middle) + tail + "\""; };
    auto dumped = [&](std::string_view middle) { return nlohmann::json(head + std::string(middle) + tail).dump(); };
    EXPECT_EQ(read_whole(quoted("\\n")), dumped("\n"));
    EXPECT_EQ(read_whole(quoted("\\\"")), dumped("\""));
    EXPECT_EQ(read_whole(quoted("\\\\")), dumped("\\"));
    EXPECT_EQ(read_whole(quoted("\xC3\xA9")), dumped("\xC3\xA9"));
    EXPECT_EQ(read_whole(quoted("\xF0\x9F\x98\x80\\t\xC3\xA9")), dumped("\xF0\x9F\x98\x80\t\xC3\xA9"));
    // The opening quote is column 1: with p = 3 the byte under test stands at 1 + 3 + 1 = 5.
    const std::string column = std::to_string(p + 2);
    EXPECT_EQ(read_whole(quoted("\x01")),
              "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    EXPECT_EQ(read_whole(quoted("\x7F")), dumped("\x7F"));
    EXPECT_EQ(read_whole(quoted("\xFF")), "error: invalid unicode code point at line 1 column " + column);
    // C3 opens a two-byte character, and the b after it is no continuation byte; the error is
    // placed on the C3 itself.
    EXPECT_EQ(read_whole(quoted("\xC3")), "error: invalid unicode code point at line 1 column " + column);
    EXPECT_EQ(read_whole("\"" + head), "error: EOF while parsing a string at line 1 column " + std::to_string(p + 1));
  }
}

}  // namespace
