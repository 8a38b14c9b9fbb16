/*
 * Runs JsonPath against the checked-in compliance suite and against hand-written queries for parse
 * errors, nesting limits, very deep documents and selection rules. A query goes through
 * JsonPath::parse, which gives a compiled path or an error, and select then returns pointers to
 * the matching nodes of the document. The document must outlive those pointers; values copies the
 * nodes into one array, in the order selected, for comparison with the expected JSON.
 */
#include "core/jsonpath.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk::core {
namespace {

using nlohmann::json;

// The compliance suite is checked in under tests/fixtures/ with its license.
std::string cts_path() { return std::string(VELK_SOURCE_DIR) + "/tests/fixtures/jsonpath-cts/cts.json"; }

json values(const std::vector<const json*>& nodes) {
  json out = json::array();
  for (const json* n : nodes) out.push_back(*n);
  return out;
}

// A query that fails to parse is recorded and yields null, which equals no expected array, so the
// caller carries on with its next case.
json select(std::string_view query, const json& doc) {
  auto p = JsonPath::parse(query);
  if (!p) {
    ADD_FAILURE() << query << ": " << p.error().message();
    return nullptr;
  }
  return values(p->select(doc));
}

TEST(JsonPathCompliance, EveryCaseOfTheSuitePasses) {
  const std::string path = cts_path();
  std::ifstream in(path);
  ASSERT_TRUE(in) << "the JSONPath compliance suite is missing: " << path;
  json suite = json::parse(in);
  const json& tests = suite.at("tests");
  // With an empty suite the final check would hold as 0 == 0.
  ASSERT_GT(tests.size(), 0u);
  std::size_t passed = 0;
  for (const json& t : tests) {
    const std::string name = t.at("name");
    const std::string selector = t.at("selector");
    auto compiled = JsonPath::parse(selector);
    if (t.value("invalid_selector", false)) {
      if (compiled) {
        ADD_FAILURE() << name << ": " << selector << " compiled but is invalid";
      } else {
        ++passed;
      }
      continue;
    }
    if (!compiled) {
      ADD_FAILURE() << name << ": " << selector << " refused: " << compiled.error().message();
      continue;
    }
    json got = values(compiled->select(t.at("document")));
    bool ok = false;
    if (t.contains("result")) {
      ok = got == t.at("result");
    } else {
      // Where several results are allowed, matching one is enough; arrays compare in order, so
      // each permitted order needs its own alternative.
      for (const json& alt : t.at("results")) ok = ok || got == alt;
    }
    if (ok) {
      ++passed;
    } else {
      ADD_FAILURE() << name << ": " << selector << " gave " << got.dump();
    }
  }
  std::cout << "JSONPath compliance: " << passed << " of " << tests.size() << " cases pass\n";
  EXPECT_EQ(passed, tests.size());
}

// Error texts name what is wrong and where.
TEST(JsonPath, ParseErrorsSayWhatAndWhere) {
  // Positions count characters from 1, not bytes: in $['é\q'] the backslash is the fifth
  // character, though é takes two bytes. A query that ends too soon is reported one past its end,
  // so $[ gives 3.
  struct Case {
    std::string_view query;
    std::string_view message;
  } cases[] = {
      {"", "empty query; a query starts with '$' at position 1"},
      {"a", "a query must start with '$' at position 1"},
      {"$[", "unexpected end of query, expected a selector at position 3"},
      {"$['a'", "unexpected end of query, expected ',' or ']' at position 6"},
      {"$.a b", "unexpected 'b' at position 5"},
      {"$.a ", "white space after the end of the query at position 4"},
      {"$[01]", "integers cannot have leading zeros at position 3"},
      {"$[9007199254740992]", "integer out of range at position 3"},
      {"$[?@.a]]", "unexpected ']' at position 8"},
      {"$[?length(@.*) > 1]", "the argument of length() must be a query that selects at most one node at position 11"},
      {"$[?foo(@)]", "unknown function 'foo' at position 4"},
      {"$[?'x']", "a literal must be compared at position 4"},
      {"$[?count(@.*)]", "the result of count() must be compared at position 4"},
      {"$['é\\q']", "invalid escape in string literal at position 5"},
  };
  for (const auto& c : cases) {
    auto p = JsonPath::parse(c.query);
    ASSERT_FALSE(p) << c.query;
    EXPECT_EQ(p.error().message(), c.message) << c.query;
  }
}

// A query may nest up to the limit; one level more is refused, so no query
// can exhaust the stack while compiling or evaluating.
TEST(JsonPath, NestingIsBounded) {
  auto nested = [](std::size_t levels) {
    std::string q = "$";
    for (std::size_t k = 0; k < levels; ++k) q += "[?@";
    for (std::size_t k = 0; k < levels; ++k) q += "]";
    return q;
  };
  EXPECT_TRUE(JsonPath::parse(nested(kJsonPathMaxNesting)));
  auto deep = JsonPath::parse(nested(kJsonPathMaxNesting + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().reason, "the query nests deeper than 64 levels");

  // Parentheses and negations nest without any further filter, so they need a bound too: 100000 of
  // either must be refused rather than recursed into.
  auto parens = JsonPath::parse("$[?" + std::string(100000, '(') + "@" + std::string(100000, ')') + "]");
  ASSERT_FALSE(parens);
  auto nots = JsonPath::parse("$[?" + std::string(100000, '!') + "@]");
  ASSERT_FALSE(nots);
}

// Descendant segments and comparisons walk documents of any depth.
TEST(JsonPath, DeepDocumentsNeedNoRecursion) {
  constexpr int kDepth = 200000;
  // Built in place: copying such a value would itself recurse.
  auto fill = [](json& slot) {
    slot = json::array();
    json* at = &slot;
    for (int k = 0; k < kDepth; ++k) {
      at->push_back(json::array());
      // The pointer stays good because the array holding this child gets no second element, and so
      // never moves it.
      at = &(*at)[0];
    }
    at->push_back("leaf");
  };
  json doc = json::object();
  fill(doc["a"]);
  fill(doc["b"]);

  auto all = JsonPath::parse("$.a..*");
  ASSERT_TRUE(all);
  auto nodes = all->select(doc);
  // $.a..* selects the 200000 arrays below the outermost one and the leaf, hence the + 1. The
  // pointers are used directly, as values would copy the deep arrays and recurse.
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(kDepth) + 1);
  EXPECT_EQ(*nodes.back(), "leaf");

  // Both members of doc, a and b, are compared with b down to the leaf, and both are equal.
  auto equal = JsonPath::parse("$[?@ == $.b]");
  ASSERT_TRUE(equal);
  EXPECT_EQ(equal->select(doc).size(), 2u);
}

// Behaviours the suite leaves open or touches lightly.
TEST(JsonPath, SelectionCases) {
  // Item 3 has no state, tags or p, and item 2 has empty tags, so the filters also meet missing
  // nodes, which must not match here.
  json doc = json::parse(R"({
    "items": [
      {"id": 1, "state": "open", "tags": ["low", "urgent"], "n": 5, "p": "^o"},
      {"id": 2, "state": "closed", "tags": [], "n": 5.0, "p": "^c"},
      {"id": 3, "n": -5, "text": "日本語"}
    ],
    "pattern": "op.n",
    "big": 9007199254740991
  })");
  // A braced list such as {1} becomes a JSON array, but empty braces would become null, so an
  // empty selection is written json::array().
  struct Case {
    std::string_view query;
    json expected;
  } cases[] = {
      // integers and floats compare by value
      {"$.items[?@.n == 5].id", {1, 2}},
      {"$.items[?@.n < 0].id", {3}},
      {"$[?@ == 9007199254740991]", {9007199254740991}},
      // length() counts characters, not bytes
      {"$.items[?length(@.text) == 3].id", {3}},
      // regex taken from the document; patterns are whole-string for match()
      {"$.items[?match(@.state, $.pattern)].id", {1}},
      {"$.items[?search(@.state, @.p)].id", {1, 2}},
      {"$.items[?search(@.state, 'os')].id", {2}},
      {"$.items[?match(@.state, 'os')].id", json::array()},
      // an I-Regexp that is not valid selects nothing instead of failing
      {"$.items[?match(@.state, '(')].id", json::array()},
      {"$.items[?match(@.state, '\\\\d')].id", json::array()},
      // counts and values of node lists
      {"$.items[?count(@.tags[*]) == 2].id", {1}},
      {"$.items[?value(@.tags[1]) == 'urgent'].id", {1}},
      // reverse slices
      {"$.items[::-1].id", {3, 2, 1}},
      {"$.items[-1:0:-1].id", {3, 2}},
  };
  // For example, [-1:0:-1] starts at index 2 and stops before 0, giving ids 3 and 2; '\\\\d'
  // reaches the regex as \d, which I-Regexp lacks.
  for (const auto& c : cases) EXPECT_EQ(select(c.query, doc), c.expected) << c.query;
}

TEST(JsonPath, CompiledPathIsReusableAndKeepsItsText) {
  auto p = JsonPath::parse("$.a");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text(), "$.a");
  JsonPath copy = *p;
  // The document is a temporary that lives to the end of this statement, long enough for values to
  // copy the selected nodes.
  EXPECT_EQ(values(copy.select(json{{"a", 1}})), json::array({1}));
  EXPECT_EQ(values(p->select(json{{"a", "x"}})), json::array({"x"}));
  EXPECT_TRUE(p->select(json::array()).empty());
}

}  // namespace
}  // namespace velk::core
