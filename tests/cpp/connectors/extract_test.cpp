/*
 * Tests the path from a received text to the items and strings that connectors use: JSONPath
 * compilation, extraction of text, comparison of values, filter rules and reading items one by
 * one. Helpers compile paths, read JSON with the strict reader and convert YAML as configuration
 * does, so that filter values and item values meet here in the forms they have at run time. Text
 * conversion, comparison and filtering are tested separately first, then combined on whole items.
 * The last part holds the item-by-item reader to the result of a full read.
 */
#include "connectors/extract.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/yaml.hpp"
#include "core/json/reader.hpp"

namespace velk::connectors {
namespace {

using nlohmann::json;

// For paths that must compile. A bad one is reported by EXPECT, but the dereference below still
// needs a value, so failing paths go to compile_json_path directly.
core::JsonPath path(std::string_view text) {
  auto p = compile_json_path(text, "test");
  EXPECT_TRUE(p) << text;
  return std::move(*p);
}

// JSON text read by the strict reader, as connectors read bodies.
json read(std::string_view text) {
  core::json::JsonReader r(text);
  json out;
  auto ok = r.read_json(out);
  EXPECT_TRUE(ok) << text;
  return out;
}

// A YAML value converted the way configuration values are.
json from_yaml(std::string_view text) {
  auto v = config::parse_yaml(text);
  EXPECT_TRUE(v) << text;
  auto j = config::detail::read_json_value(*v, config::detail::ReadCtx{text});
  EXPECT_TRUE(j) << text;
  return std::move(*j);
}

// Returns the read result unopened, so that tests can look at refusals as well; only the YAML
// itself has to parse.
std::expected<FilterRule, core::ReadError> rule(std::string_view yaml) {
  auto v = config::parse_yaml(yaml);
  EXPECT_TRUE(v) << yaml;
  return FilterRule::read(*v, config::detail::ReadCtx{yaml});
}

TEST(CompileJsonPath, BadPathNamesTheKeyAndThePath) {
  // Positions in a path count from 1. "$.data[" has seven characters, so the end of the query,
  // where a selector was expected, is position 8.
  auto items = compile_json_path("$.data[", "extract.items");
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(),
            "invalid configuration: extract.items: invalid JSONPath '$.data[': "
            "unexpected end of query, expected a selector at position 8");
  EXPECT_EQ(items.error().kind(), ConnectorError::Kind::InvalidConfig);

  auto filter = compile_json_path("state", "filter");
  ASSERT_FALSE(filter);
  // The key passed in comes first in the message, which lets one function serve every
  // configuration key.
  EXPECT_EQ(filter.error().message(),
            "invalid configuration: filter: invalid JSONPath 'state': a query must start with '$' at position 1");
  EXPECT_EQ(filter.error().debug(),
            "InvalidConfig(\"filter: invalid JSONPath 'state': a query must start with '$' at position 1\")");

  EXPECT_TRUE(compile_json_path("$.data[*]", "extract.items"));
}

TEST(JsonPathFirstText, FirstNodeOrKeyedError) {
  json doc = read(R"({"a": null, "b": [7, "x"], "c": {"z": 1, "y": [true]}, "d": "text"})");
  EXPECT_EQ(json_path_first_text(path("$.missing"), doc, "extract.content"),
            std::unexpected(std::string("extract.content: no match")));
  // A missing node and a null node are told apart in the error text; the _opt form below gives
  // nullopt for both.
  EXPECT_EQ(json_path_first_text(path("$.a"), doc, "extract.content"),
            std::unexpected(std::string("extract.content: value is null")));
  // The path selects 7 and "x", and the first one in document order is used.
  EXPECT_EQ(json_path_first_text(path("$.b[*]"), doc, "extract.content"), "7");
  // An object becomes compact JSON with its keys sorted, so y comes before z although the text has
  // z first.
  EXPECT_EQ(json_path_first_text(path("$.c"), doc, "extract.content"), R"({"y":[true],"z":1})");
  EXPECT_EQ(json_path_first_text(path("$.d"), doc, "extract.stream_id"), "text");

  EXPECT_EQ(json_path_first_text_opt(path("$.missing"), doc), std::nullopt);
  EXPECT_EQ(json_path_first_text_opt(path("$.a"), doc), std::nullopt);
  EXPECT_EQ(json_path_first_text_opt(path("$.b[*]"), doc), "7");
  // A null first node hides a later value.
  EXPECT_EQ(json_path_first_text_opt(path("$..[?@ == null || @ == 'text']"), doc), std::nullopt);
}

TEST(JsonValueToText, Table) {
  // Strings lose their quotes at the top level but keep them inside arrays and objects. Floats
  // keep a mark of their kind: 1E2 becomes 100.0, not 100. Exponents appear for large and small
  // magnitudes, so 1e15 is written out but 1e16 is not, and 1e-5 is written out but 1e-7 is not.
  // Null has no text at all.
  struct Case {
    std::string_view json_text;
    std::optional<std::string> text;
  } cases[] = {
      {"null", std::nullopt},
      {"true", "true"},
      {"false", "false"},
      {"42", "42"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      {"3.0", "3.0"},
      {"1.0", "1.0"},
      {"0.5", "0.5"},
      {"1e21", "1e21"},
      {"1E2", "100.0"},
      {"-0.0", "-0.0"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"123.456", "123.456"},
      {"0.0001", "0.0001"},
      {"1e-5", "0.00001"},
      {"1e-7", "1e-7"},
      {"1.5e300", "1.5e300"},
      {"0.1", "0.1"},
      {R"("say \"hi\"\\")", R"(say "hi"\)"},
      {R"("")", ""},
      {R"({"b": 1, "a": [1.0, "x\n"]})", R"({"a":[1.0,"x\n"],"b":1})"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_value_to_text(read(c.json_text)), c.text) << c.json_text;
}

TEST(JsonValuesEqual, Table) {
  // A string equals a value of another kind when it matches that value's text, so 5 equals "5" but
  // not "5.0". Two numbers must also agree in kind: 5 and 5.0 differ, although nlohmann's own ==
  // takes them as equal. Null matches the string "null" even though json_value_to_text gives it no
  // text.
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"5", R"("5")", true},
      {"5", "5.0", false},
      {"5", R"("5.0")", false},
      {"-5", "-5", true},
      {"5", "-5", false},
      {"1.5", "1.5", true},
      {"1.5", R"("1.5")", true},
      {"true", R"("true")", true},
      {"true", "true", true},
      {"true", "false", false},
      {"null", "null", true},
      {"null", R"("null")", true},
      {"null", R"("")", false},
      {R"("a")", R"("a")", true},
      {R"("a")", R"("A")", false},
      {"[1, 2]", "[1, 2]", true},
      {"[1, 2]", "[2, 1]", false},
      {"[1]", R"("[1]")", true},
      {R"({"a": 1})", R"({"a": 1})", true},
      {R"({"a": 1})", R"({"a": 1.0})", false},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", true},
      {"0", "false", false},
  };
  for (const auto& c : cases) {
    json a = read(c.a), b = read(c.b);
    // Both orders are checked, because the string may stand on either side.
    EXPECT_EQ(json_values_equal(a, b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_values_equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
}

// Filter values from YAML meet item values read from JSON text: both sides
// must give numbers the same kind.
TEST(JsonValuesEqual, YamlAndJsonGiveNumbersTheSameKind) {
  // Includes both ends of the integer range: the largest unsigned 64-bit value and the smallest
  // signed one. Either would lose its exact value if one side fell back to a float.
  for (std::string_view text : {"0", "5", "-5", "5.0", "1e2", "-1.5", "18446744073709551615", "-9223372036854775808"}) {
    json y = from_yaml(text), j = read(text);
    EXPECT_EQ(y.type(), j.type()) << text;
    EXPECT_TRUE(json_values_equal(y, j)) << text;
  }
  EXPECT_FALSE(json_values_equal(from_yaml("5"), read("5.0")));
}

TEST(FilterRule, DecodingTriesOneOfThenEquals) {
  // With both keys present a one_of list wins, equals is not used, and an unknown key is no error.
  auto one_of = rule("one_of: [open, 5]\nequals: closed\nnote: ignored");
  ASSERT_TRUE(one_of);
  const auto* list = std::get_if<FilterRule::OneOf>(&one_of->rule);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(json(list->values), json::parse(R"(["open", 5])"));

  // A one_of that is not a list does not fail the rule; decoding goes on to equals. Without equals
  // the same one_of is refused, as in the list of bad rules below.
  auto scalar_one_of = rule("one_of: open\nequals: {a: [1, 2.5]}");
  ASSERT_TRUE(scalar_one_of);
  const auto* eq = std::get_if<FilterRule::Equals>(&scalar_one_of->rule);
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(eq->value, json::parse(R"({"a": [1, 2.5]})"));
  // The == above would also accept 1.0 here, so the number's kind is checked separately.
  EXPECT_TRUE(eq->value["a"][0].is_number_unsigned());

  auto tagged = rule("!rule {equals: -5}");
  ASSERT_TRUE(tagged);
  EXPECT_TRUE(std::get<FilterRule::Equals>(tagged->rule).value.is_number_integer());

  // An empty list is a valid rule, though it lets no item pass.
  auto empty_list = rule("one_of: []");
  ASSERT_TRUE(empty_list);
  EXPECT_TRUE(std::get<FilterRule::OneOf>(empty_list->rule).values.empty());

  for (std::string_view bad : {"open", "{}", "[equals, open]", "one_of: open", "equal: open", "~"}) {
    auto r = rule(bad);
    ASSERT_FALSE(r) << bad;
    // All refusals share one text, whether the value has the wrong shape, lacks both keys or
    // misspells one.
    EXPECT_EQ(r.error().message(), "data did not match any variant of untagged enum FilterRule") << bad;
  }
  auto placed = rule("\n  x: 1");
  ASSERT_FALSE(placed);
  // The mapping starts on the second line after two spaces; columns count from 0.
  EXPECT_EQ(placed.error().display(),
            "data did not match any variant of untagged enum FilterRule at line 2 column 2");
}

TEST(ItemPassesFilters, EveryRuleMustHoldOnTheItem) {
  // Pairs a compiled path with a decoded rule. The rule is moved out, so it must have been read
  // successfully.
  auto compiled = [](std::string_view p, std::string_view yaml) {
    auto r = rule(yaml);
    EXPECT_TRUE(r) << yaml;
    return CompiledFilter{path(p), std::move(*r)};
  };
  std::vector<CompiledFilter> state_open{compiled("$.state", "equals: open")};
  // The path can select several nodes, and one match among them is enough: ["low", "urgent"]
  // passes. An empty tag list selects nothing and fails.
  std::vector<CompiledFilter> urgent{compiled("$.tags[*]", "equals: urgent")};
  std::vector<CompiledFilter> none_of_empty{compiled("$.state", "one_of: []")};
  // Both filters have to hold. For n, the string "5" passes through the text comparison, while 5.0
  // fails because its kind differs from that of 5.
  std::vector<CompiledFilter> both{compiled("$.state", "one_of: [open, pending]"), compiled("$.n", "equals: 5")};

  struct Case {
    const std::vector<CompiledFilter>* filters;
    std::string_view item;
    bool passes;
  } cases[] = {
      {&state_open, R"({"state": "open"})", true},
      {&state_open, R"({"state": "closed"})", false},
      {&state_open, R"({"other": "open"})", false},
      {&state_open, R"({"data": {"state": "open"}})", false},  // the path is evaluated on the item itself
      {&urgent, R"({"tags": ["low", "urgent"]})", true},
      {&urgent, R"({"tags": ["low"]})", false},
      {&urgent, R"({"tags": []})", false},
      {&none_of_empty, R"({"state": "open"})", false},
      {&both, R"({"state": "pending", "n": 5})", true},
      {&both, R"({"state": "pending", "n": "5"})", true},
      {&both, R"({"state": "pending", "n": 5.0})", false},
      {&both, R"({"state": "closed", "n": 5})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(item_passes_filters(*c.filters, read(c.item)), c.passes) << c.item;
  // With no filters every item passes.
  EXPECT_TRUE(item_passes_filters({}, read("{}")));
}

// Items read one at a time are the nodes a whole read selects, in the same
// order, for paths that can be read so and for those that cannot; a text
// that is not JSON gives no item either way.
TEST(ForEachItem, SameItemsAsAWholeRead) {
  const std::string answers[] = {
      R"({"items":[{"a":1},2,"three",[4],null]})",
      R"( { "x" : {"items" : [ {"a":1} , {"b":[1,{"c":2}]} ] }, "items": [9] } )",
      R"({"items":[1],"items":[2,3]})",                 // a repeated name keeps its last value
      R"({"items":{"b":2,"a":1}})",                     // an object: its values in key order
      R"({"items":"text"})", R"({"other":[1]})", R"([1,2,3])", R"([])", R"(7)",
      R"({"x":{"items":[{"deep":[[[[1]]]]}]}})",
  };
  const std::string paths[] = {"$.items[*]", "$.x.items[*]", "$[*]", "$.*", "$.items", "$..a", "$.items[0]",
                               "$['items'][*]"};
  for (const auto& answer : answers) {
    const json doc = read(answer);
    for (const auto& p : paths) {
      const auto compiled = path(p);
      std::vector<json> whole;
      // select yields pointers into doc, so the nodes are copied, and doc has to outlive the loop.
      for (const json* node : compiled.select(doc)) whole.push_back(*node);
      std::vector<json> one_by_one;
      EXPECT_EQ(for_each_item(answer, compiled, [&](json&& item) {
                  one_by_one.push_back(std::move(item));
                  // Returning true asks for the next item; false ends the reading with
                  // ItemsRead::Stopped.
                  return true;
                }),
                ItemsRead::Done)
          << answer << " " << p;
      EXPECT_EQ(one_by_one, whole) << answer << " " << p;
    }
  }
  // Only plain names followed by one final wildcard give a list of names. An index or a descendant
  // step gives none, and such paths must still yield the same items.
  EXPECT_TRUE(path("$.a.b[*]").names_then_wildcard() == std::vector<std::string>({"a", "b"}));
  EXPECT_FALSE(path("$.a[0]").names_then_wildcard());
  EXPECT_FALSE(path("$..a[*]").names_then_wildcard());

  // In the fourth text the item 1 is complete before the fault under z. It must still not be
  // handed out, so the whole text has to be known valid before the first callback. The last text
  // holds a lone surrogate, which is not a valid character.
  for (const std::string bad : {"", "{\"items\":[1,]}", "{\"items\":[1]} x", "{\"items\":[1], \"z\": [}",
                                "{\"items\":[\"\\ud800\"]}"}) {
    for (const std::string p : {"$.items[*]", "$..items"}) {
      int calls = 0;
      EXPECT_EQ(for_each_item(bad, path(p), [&](json&&) { return ++calls, true; }), ItemsRead::NotJson) << bad;
      EXPECT_EQ(calls, 0) << bad << " " << p;
    }
  }
  int calls = 0;
  // The callback returns true for the first item (1 < 2) and false for the second, so the third is
  // never delivered.
  EXPECT_EQ(for_each_item("[1,2,3]", path("$[*]"), [&](json&&) { return ++calls < 2; }), ItemsRead::Stopped);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace velk::connectors
