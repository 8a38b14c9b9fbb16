// A small template engine with Jinja syntax, used by the outputs to render
// events into lines, file records, URLs, headers and request bodies.
//
// Supported: {{ expression }}, {% if %}/{% elif %}/{% else %}/{% endif %},
// {% for x in xs %}/{% for k, v in map.items() %} with {% else %} and the
// `loop` variable, {# comments #}, "-" whitespace control on every tag;
// literals (strings, integers, floats, true/false/none, lists), attribute
// and index access, arithmetic, "~" concatenation, comparisons, and/or/not,
// "in", inline "a if c else b", tests (`is defined`, `is none`, ...) and the
// filters default (d), upper, lower, capitalize, title, trim, length (count),
// join, replace, string, int, float, first, last, abs, escape (e), urlencode,
// items, keys, values and tojson.
//
// Rendering: no automatic escaping; an undefined value (a member the data
// lacks) renders as empty text; none renders as "none", booleans as "true"
// and "false". A single line feed at the very end of a template's source is
// not part of its output.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velk::connectors::tmpl {

struct Node;

// One compiled template.
class Template {
 public:
  // Parses `source`; a syntax error yields the engine's message, which names
  // `name` and the line.
  static std::expected<Template, std::string> compile(std::string name, std::string_view source);

  // Renders with `context`, a JSON object whose members are the variables.
  std::expected<std::string, std::string> render(const nlohmann::json& context) const;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<const Node> root_;
};

// Templates by name, as the outputs use them: add, then render by name.
class Environment {
 public:
  std::expected<void, std::string> add_template(std::string name, std::string_view source);
  // A name never added fails with "template not found: ...".
  std::expected<std::string, std::string> render(std::string_view name, const nlohmann::json& context) const;

 private:
  std::map<std::string, Template, std::less<>> templates_;
};

}  // namespace velk::connectors::tmpl
