// A value of a reply written out from its text must read as the JSON value
// read whole and then written would: generated values, checked against that.
#include "core/json/compact.hpp"

#include "core/json/reader.hpp"

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk::core::json {
namespace {

// Random valid JSON texts: white space anywhere it may stand, strings with
// every kind of escape and multi-byte characters, repeated member names
// (some spelled with escapes), numbers of every form, nesting.
class JsonGenerator {
 public:
  explicit JsonGenerator(unsigned seed) : rng_(seed) {}

  std::string value(int depth = 0) {
    switch (pick(depth < 4 ? 7 : 4)) {
      case 0: return number();
      case 1: return string_of(3);
      case 2: return pick(2) ? "true" : "false";
      case 3: return "null";
      case 4:
      case 5: return object(depth);
      default: return array(depth);
    }
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string space() {
    static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t", " \r\n "};
    return kSpaces[pick(std::size(kSpaces))];
  }
  std::string number() {
    static const char* const kNumbers[] = {"0",   "-5",     "1e2",  "0.5",  "-0.25E-3", "12345678901234567890",
                                           "-9223372036854775808", "3.0", "1E+2", "7"};
    return kNumbers[pick(std::size(kNumbers))];
  }
  std::string string_of(std::size_t max_pieces) {
    static const char* const kPieces[] = {"a",      "plain text", "\xC3\xA9", "\xF0\x9F\x98\x80", "\\n",
                                          "\\\"",   "\\\\",       "\\/",      "\\b\\f\\r\\t",     "\\u0001",
                                          "\\u001f", "\\u0041",   "\\u00e9",  "\\ud83d\\ude00",   "\\u007f",
                                          "\x7f",   "\\u2028",   "}",        "]",                ",:"};
    std::string s = "\"";
    for (std::size_t n = pick(max_pieces + 1); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
    return s + "\"";
  }
  std::string key() {
    // "a" and "\u0061" are one name; so are "é" and "\u00e9".
    static const char* const kKeys[] = {"\"a\"", "\"\\u0061\"", "\"b\"", "\"\xC3\xA9\"", "\"\\u00e9\"", "\"\"", "\"Z\""};
    return pick(4) ? kKeys[pick(std::size(kKeys))] : string_of(2);
  }
  std::string object(int depth) {
    std::string s = "{" + space();
    for (std::size_t n = pick(6), i = 0; i < n; ++i) {
      if (i) s += "," + space();
      s += key() + space() + ":" + space() + value(depth + 1) + space();
    }
    return s + "}";
  }
  std::string array(int depth) {
    std::string s = "[" + space();
    for (std::size_t n = pick(5), i = 0; i < n; ++i) {
      if (i) s += "," + space();
      s += value(depth + 1) + space();
    }
    return s + "]";
  }

  std::mt19937 rng_;
};

TEST(CompactJsonText, WrittenOutAsTheValueReadWhole) {
  const char* more = std::getenv("VELK_GENERATED_ROUNDS");
  const unsigned rounds = more ? static_cast<unsigned>(std::strtoul(more, nullptr, 10)) : 2000;
  const char* seed_text = std::getenv("VELK_GENERATED_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20261215;
  JsonGenerator gen(seed);
  for (unsigned round = 0; round < rounds; ++round) {
    const std::string text = " " + gen.value() + " ";
    nlohmann::json whole;
    JsonReader r(text);
    ASSERT_TRUE(r.read_json(whole)) << "seed " << seed << " round " << round << ": " << text;
    std::string out = "prefix:";
    append_compact_json(out, text);
    ASSERT_EQ(out, "prefix:" + whole.dump()) << "seed " << seed << " round " << round << ": " << text;
    // A string value is the string it holds, however it is spelled.
    if (whole.is_string()) {
      EXPECT_TRUE(is_string_equal(text, whole.get<std::string>())) << text;
      EXPECT_FALSE(is_string_equal(text, whole.get<std::string>() + "x")) << text;
    }
  }
}

}  // namespace
}  // namespace velk::core::json
