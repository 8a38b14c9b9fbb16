// The YAML layer: scalar resolution, aliases, limits, duplicates and tags.
#include <gtest/gtest.h>

#include <string>

#include "config/yaml.hpp"

namespace velk::config {
namespace {

// Reports a failure with EXPECT, because the ASSERT macros cannot be used in a function that
// returns a value. The caller then goes on with a default value.
YamlValue parse_ok(std::string_view text) {
  auto r = parse_yaml(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : YamlValue();
}

// Gives the first error of two stages: parsing, then check_yaml_value on the parsed tree. A text
// such as one with a repeated key can pass the first stage and fail the second, so "<ok>" means
// that both accepted it.
std::string parse_err(std::string_view text) {
  auto r = parse_yaml(text);
  if (r) {
    auto c = check_yaml_value(*r, text);
    if (c) return "<ok>";
    return c.error().display();
  }
  return r.error().display();
}

TEST(YamlScalars, PlainScalarsResolveByTheCoreSchema) {
  using K = YamlValue::Kind;
  struct Case {
    const char* text;
    K kind;
  };
  // Near misses stay strings: 0x has no digits, 8 is not an octal digit, 010 has a leading zero,
  // and nULL is not one of the accepted spellings. 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit integer holds, so it becomes a float.
  const Case cases[] = {
      {"", K::Null},          {"~", K::Null},          {"null", K::Null},        {"Null", K::Null},
      {"NULL", K::Null},      {"nULL", K::String},     {"true", K::Bool},        {"True", K::Bool},
      {"TRUE", K::Bool},      {"false", K::Bool},      {"False", K::Bool},       {"FALSE", K::Bool},
      {"yes", K::String},     {"on", K::String},       {"tRUE", K::String},      {"42", K::Int},
      {"+5", K::Int},         {"-7", K::Int},          {"0", K::Int},            {"010", K::String},
      {"0x1f", K::Int},       {"0o17", K::Int},        {"0b101", K::Int},        {"0x", K::String},
      {"0o8", K::String},     {"1.5", K::Float},       {"1e3", K::Float},        {".5", K::Float},
      {".inf", K::Float},     {"-.Inf", K::Float},     {".NaN", K::Float},       {"1.10", K::Float},
      {"'42'", K::String},    {"\"true\"", K::String}, {"''", K::String},        {"!!str 42", K::String},
      {"!!int '42'", K::Int}, {"!!float 1", K::Float}, {"!!null ''", K::Null},   {"!!bool 'true'", K::Bool},
      {"!local x", K::Tagged}, {"|\n  text\n", K::String}, {"18446744073709551616", K::Float},
  };
  for (const auto& c : cases) {
    // Each text is resolved as a mapping value, so the block scalar's two-space indent lies deeper
    // than its key.
    auto v = parse_ok(std::string("v: ") + c.text).get("v");
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  // The kind alone does not show that the base was applied: 0x1f is 16 + 15 = 31 and 0o17 is 8 + 7
  // = 15. The magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be read as a
  // positive int64_t and then negated.
  auto doc = parse_ok("a: 0x1f\nb: 0o17\nc: 0b101\nd: -9223372036854775808\ne: +0x10\n");
  EXPECT_EQ(doc.get("a")->as_u64(), 31u);
  EXPECT_EQ(doc.get("b")->as_u64(), 15u);
  EXPECT_EQ(doc.get("c")->as_u64(), 5u);
  EXPECT_EQ(doc.get("d")->as_i64(), INT64_MIN);
  EXPECT_EQ(doc.get("e")->as_u64(), 16u);
}

TEST(YamlDocument, EmptyTextsAndCommentsGiveNull) {
  for (const char* t : {"", "# only a comment\n", "\n\n", "---\n"}) {
    auto v = parse_ok(t);
    EXPECT_TRUE(v.is_empty_plain()) << t;
  }
}

TEST(YamlDocument, SecondDocumentIsRefused) {
  EXPECT_EQ(parse_err("a: 1\n---\nb: 2\n"),
            "deserializing from YAML containing more than one document is not supported at line 2 column 0");
  EXPECT_EQ(parse_err("--- 1\n--- 2\n").substr(0, 37), "deserializing from YAML containing mo");
}

TEST(YamlDocument, AliasesShareTheAnchoredNode) {
  auto doc = parse_ok("base: &b {provider: x, model: m}\nllm: *b\nlist: [&s one, *s]\n");
  ASSERT_TRUE(doc.get("llm"));
  // Compares addresses, not contents: an alias must lead to the very node that the anchor named,
  // not to an equal copy.
  EXPECT_EQ(&doc.get("llm")->node(), &doc.get("base")->node());
  EXPECT_EQ(doc.get("list")->items()[1].scalar_text(), "one");
  EXPECT_EQ(parse_err("a: *nowhere\n"), "unknown anchor `nowhere` at line 1 column 3");
}

// Builds depth flow mappings inside each other; nested(2) is {a: {a: 1}}.
std::string nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{a: ";
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += "}";
  return s;
}

TEST(YamlDocument, NestingIsLimitedTo128Levels) {
  EXPECT_EQ(parse_err(nested(128)), "<ok>");
  // Each opening "{a: " takes four bytes, so the 129th brace stands at column 128 * 4 = 512.
  EXPECT_EQ(parse_err(nested(129)), "recursion limit exceeded at line 1 column 512");
  // Through an alias the nesting counts as written out.
  std::string deep = "x: &d " + nested(127) + "\ny: [*d]\n";
  // Under x the depth is 1 + 127 = 128, which is allowed. Under y the list adds a level, 1 + 1 +
  // 127 = 129, which is one too many.
  EXPECT_EQ(parse_err(deep).substr(0, 24), "recursion limit exceeded");
}

// The classic exponential document: nine levels of nine aliases each.
std::string alias_bomb() {
  std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each line from b to i refers nine times to the line before it. Written out, i would hold 9^9 =
  // 387420489 strings, although the text itself has only nine short lines.
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ",*" : "*") + prev;
    bomb += "]\n";
  }
  return bomb;
}

TEST(YamlDocument, AliasBombIsRefused) {
  EXPECT_EQ(parse_err(alias_bomb()).substr(0, 25), "repetition limit exceeded");
}

TEST(YamlValues, RepeatedMappingKeysAreRefused) {
  EXPECT_EQ(parse_err("a: 1\na: 2\n"), "duplicate entry with key \"a\" at line 2 column 0");
  // Keys are compared by value, so 1 and 0x1 clash. The message shows the second key as it was
  // written, and the position is that key's.
  EXPECT_EQ(parse_err("{1: x, 0x1: y}"), "duplicate entry with key 0x1 at line 1 column 7");
  EXPECT_EQ(parse_err("- {k: [1, {z: 1, z: 2}]}"), "duplicate entry with key \"z\" at line 1 column 17");
  // Different values do not clash, nor do a string and a number.
  EXPECT_EQ(parse_err("{'1': a, 1: b, true: c, 'true': d}"), "<ok>");
}

TEST(YamlValues, ForcedTagsMustFitTheirType) {
  // The position is where the tag starts, not the scalar after it.
  EXPECT_EQ(parse_err("a: !!int abc"), "invalid value: string \"abc\", expected an integer at line 1 column 3");
  EXPECT_EQ(parse_err("a: !!null x"), "invalid value: string \"x\", expected null at line 1 column 3");
  EXPECT_EQ(parse_err("a: !!bool yes"), "invalid value: string \"yes\", expected a boolean at line 1 column 3");
}

TEST(YamlValues, LocalTagsAreKept) {
  auto doc = parse_ok("- !custom {type: cron}\n- !name plain\n");
  const auto& first = doc.items()[0];
  EXPECT_EQ(first.kind(), YamlValue::Kind::Tagged);
  EXPECT_EQ(first.tag(), "!custom");
  EXPECT_EQ(first.untagged().kind(), YamlValue::Kind::Mapping);
  EXPECT_EQ(first.untagged().get("type")->scalar_text(), "cron");
  EXPECT_EQ(doc.items()[1].tag(), "!name");
  // Equality takes the tag into account: the same mapping under another tag is a different value.
  EXPECT_FALSE(doc.items()[0] == parse_ok("!other {type: cron}"));
  EXPECT_TRUE(doc.items()[0] == parse_ok("!custom {type: cron}"));
}

TEST(YamlErrors, SyntaxErrorsCarryAPosition) {
  auto r = parse_yaml("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().placed());
  r = parse_yaml("a: b: c\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().position()->line, 1u);
  // The second colon is the error; it stands at byte 4 of the line, counted from 0.
  EXPECT_EQ(r.error().position()->column, 4u);
}

TEST(YamlErrors, ColumnsAreCountedInBytes) {
  // "é" is two bytes: the second entry's duplicate key starts after it.
  EXPECT_EQ(parse_err("{é: 1, é: 2}"), "duplicate entry with key \"é\" at line 1 column 8");
}

}  // namespace
}  // namespace velk::config
