// The template engine the outputs render with.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/template.hpp"

namespace velk::connectors::tmpl {
namespace {

using Json = nlohmann::json;

// Shared by the tests below, with one value of each JSON kind. The map is written b before a, but
// nlohmann::json keeps object keys sorted, so rows that walk or dump it expect a first. "empty" is
// present but blank, unlike the absent "missing", and the default filter rows depend on that
// difference. "content" holds characters that tojson must escape.
const Json kContext = Json::parse(R"({"event": {
  "kind": "response_ready", "content": "a < b & 'c'", "correlation_id": null, "n": 3, "ok": true,
  "f": 1.5, "list": ["x", "y"], "map": {"b": 2, "a": 1}, "empty": "", "word": "hello world"}})");

// Folds both failure stages into the returned string, so one table column can hold either output
// or an error. The prefix tells which stage failed, and the fixed name "t" is what appears in the
// expected "(in t:N)" endings.
std::string render(std::string_view src) {
  auto t = Template::compile("t", src);
  if (!t) return "COMPILE: " + t.error();
  auto r = t->render(kContext);
  if (!r) return "RENDER: " + r.error();
  return *r;
}

// Rows worth knowing before changing the engine: -7 % 3 gives 2, not the -1 of C++; a filter binds
// tighter than an operator, so '42' | int + 1 is 43; default replaces a blank string only when its
// second argument is true; a single final newline is dropped, so "line\n\n" keeps one.
TEST(Template, RendersExpressionsStatementsAndFilters) {
  struct Case {
    std::string_view src, expected;
  } cases[] = {
      {"{{ event.kind }}", "response_ready"},
      {"{{ event['kind'] }}|{{ event.list[1] }}|{{ event.list[-1] }}|{{ event.list.0 }}", "response_ready|y|y|x"},
      {"[{{ event.missing }}][{{ event.missing.deeper }}][{{ nothing }}]", "[][][]"},
      {"{{ event.correlation_id }} {{ event.ok }} {{ event.n }} {{ event.f }}", "none true 3 1.5"},
      {"{{ event.content }}", "a < b & 'c'"},
      {"{{ event.n + 2 }} {{ event.n * event.f }} {{ 7 // 2 }} {{ -7 % 3 }} {{ 1 / 2 }}", "5 4.5 3 2 0.5"},
      {"{{ event.kind ~ '/' ~ event.n }}", "response_ready/3"},
      {"{% if event.n > 2 and not event.empty %}big{% elif event.n %}small{% else %}none{% endif %}", "big"},
      {"{% if event.missing is defined %}d{% else %}u{% endif %}{% if event.correlation_id is none %}N{% endif %}",
       "uN"},
      {"{{ 'y' if 'x' in event.list else 'n' }}{{ 'y' if 'c' not in event.map else 'n' }}", "yy"},
      {"{% for x in event.list %}{{ loop.index }}{{ x }}{% if not loop.last %},{% endif %}{% endfor %}", "1x,2y"},
      {"{% for k, v in event.map.items() %}{{ k }}={{ v }};{% endfor %}", "a=1;b=2;"},
      {"{% for x in event.missing %}x{% else %}empty{% endfor %}", "empty"},
      {"{{ event.word | upper }} {{ event.word | title }} {{ '  t ' | trim }} {{ event.word | length }}",
       "HELLO WORLD Hello World t 11"},
      {"{{ event.list | join(', ') }} {{ event.word | replace('o', '0') }} {{ event.list | first }}", "x, y hell0 w0rld x"},
      {"{{ event.missing | default('dflt') }}{{ event.empty | default('e', true) }}{{ event.empty | d('kept') }}", "dflte"},
      {"{{ '42' | int + 1 }} {{ 'x' | int }} {{ event.f | int }} {{ event.n | string ~ '!' }}", "43 0 1 3!"},
      {"{{ 'a b/&c' | urlencode }} {{ '<x>' | escape }}", "a%20b/%26c &lt;x&gt;"},
      {"{{ event.map | tojson }}", R"({"a":1,"b":2})"},
      {"{{ event.content | tojson }}", R"("a \u003c b \u0026 \u0027c\u0027")"},
      {"{{ event.list | tojson(indent=2) }}", "[\n  \"x\",\n  \"y\"\n]"},
      {"a  {{- ' b ' -}}  c\n  {%- if true %} d{% endif %}", "a b c d"},
      {"x{# a comment {{ event.kind }} #}y", "xy"},
      {"{{ '}}' }}{{ \"%}\" }}", "}}%}"},
      {"line\n", "line"},
      {"line\n\n", "line\n"},
      {"{ not a tag } {{ '{' }}", "{ not a tag } {"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed source tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(render(c.src), c.expected) << c.src;
}

// Whole messages are compared, so their wording is pinned too. Line numbers count from 1: two
// newlines before the tag give t:3. The RENDER rows compile, and fail only once the context
// supplies the values.
TEST(Template, CompileAndRenderErrorsNameTheTemplateAndLine) {
  struct Case {
    std::string_view src, expected;
  } cases[] = {
      {"{{ event.kind ", "COMPILE: syntax error: unexpected end of input, expected end of variable block (in t:1)"},
      {"ok\n{% if x %}no end", "COMPILE: syntax error: unexpected end of input, expected endif (in t:2)"},
      {"{{ x | nosuch }}", "COMPILE: syntax error: unknown filter nosuch (in t:1)"},
      {"{% while %}", "COMPILE: syntax error: unknown statement while (in t:1)"},
      {"{{ a b }}", "COMPILE: syntax error: unexpected `b`, expected end of variable block (in t:1)"},
      {"{{ }}", "COMPILE: syntax error: expected an expression, got end of variable block (in t:1)"},
      {"\n\n{{ event.n | join(',') }}", "RENDER: invalid operation: cannot join number (in t:3)"},
      {"{{ event.kind + 1 }}", "RENDER: invalid operation: tried to use + operator on unsupported types string and number (in t:1)"},
      {"{{ event.n // 0 }}", "RENDER: invalid operation: division by zero (in t:1)"},
      {"{% for x in event.n %}{% endfor %}", "RENDER: invalid operation: number is not iterable (in t:1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.src), c.expected) << c.src;
}

TEST(Template, DeepNestingIsRefusedNotOverflowed) {
  std::string deep(100000, '(');
  // The parentheses are never closed, so this prefix also shows that the depth limit is hit before
  // the missing ends are noticed.
  EXPECT_TRUE(render("{{ " + deep + " }}").starts_with("COMPILE: syntax error: expression nesting too deep"));
  // Long operator chains nest without recursing in the parser; they are
  // bounded all the same.
  std::string chain;
  for (int i = 0; i < 100000; ++i) chain += "1 + ";
  // The long chain is tried both as an output expression and as a loop's iterable. The third
  // source is a run of operators with no operands between them.
  for (const auto& src : {"{{ " + chain + "1 }}", "{% for x in " + chain + "1 %}{% endfor %}",
                          "{{ x" + std::string(50000, '~') + " }}"}) {
    auto r = render(src);
    // Just the stage and error class are checked, since the three sources need not fail for the
    // same reason. The cut keeps a failure report short.
    EXPECT_TRUE(r.starts_with("COMPILE: syntax error: ")) << r.substr(0, 100);
  }
  // 401 digits before the point exceed the range of a double, yet the literal must still compile
  // and compare as greater than 1.
  EXPECT_EQ(render("{{ 9" + std::string(400, '9') + ".5 > 1 }}"), "true");
  std::string blocks;
  for (int i = 0; i < 10000; ++i) blocks += "{% if true %}";
  auto r = render(blocks);
  // Unclosed blocks would be a syntax error anyway, so the search for the nesting message is what
  // proves that the limit stopped them.
  EXPECT_TRUE(r.starts_with("COMPILE: syntax error: ") && r.find("nesting too deep") != std::string::npos) << r;
}

TEST(Template, EnvironmentRendersByName) {
  Environment env;
  ASSERT_TRUE(env.add_template("body", "{{ event.n }}"));
  EXPECT_EQ(env.render("body", kContext).value_or(""), "3");
  // Must run before "url" is added below, as it expects the lookup to fail.
  auto missing = env.render("url", kContext);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "template not found: template \"url\" does not exist");
  auto bad = env.add_template("url", "{{");
  // ASSERT rather than EXPECT, because error() may be read only when the result holds an error.
  ASSERT_FALSE(bad);
  // The location carries the name given to add_template.
  EXPECT_NE(bad.error().find("(in url:1)"), std::string::npos);
}

}  // namespace
}  // namespace velk::connectors::tmpl
