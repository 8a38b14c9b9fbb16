// Helpers shared by the connectors that take their messages out of JSON
// documents: configured JSONPaths compiled once per entry, the first selected
// value as text, the equality of filter rules, and the filter rules with
// their configuration form.
//
// Everything here is a pure function over values; only compiling a path and
// decoding a rule can fail, and only while an entry is built.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/record.hpp"
#include "config/yaml.hpp"
#include "connectors/error.hpp"
#include "core/jsonpath.hpp"
#include "core/read_error.hpp"

namespace velk::connectors {

inline constexpr std::string_view kInvalidJsonPathText = "{}: invalid JSONPath '{}': {}";
inline constexpr std::string_view kNoMatchText = "{}: no match";
inline constexpr std::string_view kValueIsNullText = "{}: value is null";
inline constexpr std::string_view kFilterRuleMismatch = "data did not match any variant of untagged enum FilterRule";

// Compiles a configured JSONPath. `label` is the configuration key it came
// from, with its section ("extract.items", "filter", ...). A bad path gives
// InvalidConfig with "<label>: invalid JSONPath '<path>': <reason>".
std::expected<core::JsonPath, ConnectorError> compile_json_path(std::string_view path, std::string_view label);

// The text of the first node `path` selects in `document`; the error text is
// "<key>: no match" when nothing is selected and "<key>: value is null" when
// the first node is null.
std::expected<std::string, std::string> json_path_first_text(const core::JsonPath& path,
                                                             const nlohmann::json& document, std::string_view key);

// The same without texts: nothing when nothing is selected or the first node
// is null.
std::optional<std::string> json_path_first_text_opt(const core::JsonPath& path, const nlohmann::json& document);

// The same, taking the text out of `document` when the first node is a
// string (the node is left empty): for a document used once.
std::optional<std::string> json_path_take_first_text(const core::JsonPath& path, nlohmann::json& document);

// What reading the items of an answer came to.
enum class ItemsRead { Done, NotJson, Stopped };

// Reads the JSON text `answer` and calls `each` with every node that `items`
// selects, in document order, each its own value to keep or take apart;
// `each` returns false to stop (Stopped). A text that is not one strict JSON
// value gives NotJson before any call. Where `items` is a chain of member
// names ending in a wildcard and it leads to an array, the elements are read
// one at a time, never the whole document; any other query reads the whole
// document first.
ItemsRead for_each_item(std::string_view answer, const core::JsonPath& items,
                        const std::function<bool(nlohmann::json&& item)>& each);

// The text form of a value: nothing for null; "true"/"false"; integers in
// decimal; floats in the shortest form that reads back the same, always with
// a fraction or an exponent ("1.0", "0.5", "1e21"); strings as they are;
// arrays and objects as compact JSON (keys sorted).
std::optional<std::string> json_value_to_text(const nlohmann::json& value);

// Compact JSON text of a value, numbers and strings written as by
// json_value_to_text and the event writer.
std::string compact_json(const nlohmann::json& value);

// Equality of filter rules: null, booleans, strings by value; numbers only
// of the same kind (unsigned, signed, float) and value, so 5 != 5.0; every
// other pair by their compact JSON texts with all leading and trailing
// double quotes removed, so 5 equals "5" and true equals "true".
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// One filter rule: `equals: <value>` or `one_of: [<values>]`.
struct FilterRule {
  struct Equals {
    nlohmann::json value;
  };
  struct OneOf {
    std::vector<nlohmann::json> values;
  };
  std::variant<Equals, OneOf> rule;

  // Decodes a rule from its YAML form: a mapping holding `one_of` with a
  // sequence is a OneOf rule, else a mapping holding `equals` is an Equals
  // rule (other keys ignored); anything else is refused with
  // "data did not match any variant of untagged enum FilterRule".
  static std::expected<FilterRule, core::ReadError> read(const config::YamlValue& v,
                                                         const config::detail::ReadCtx& ctx);

  // Whether the rule holds for the nodes a path selected; no node, no hold.
  bool holds(const std::vector<const nlohmann::json*>& nodes) const;
};

// A rule with the path (evaluated on each item) that it tests.
struct CompiledFilter {
  core::JsonPath path;
  FilterRule rule;
};

// Whether `item` passes every filter; the first failing rule decides. An
// empty list passes every item.
bool item_passes_filters(const std::vector<CompiledFilter>& filters, const nlohmann::json& item);

}  // namespace velk::connectors
