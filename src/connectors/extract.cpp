/*
 * Takes texts and items out of JSON documents by JSONPath and decides whether an item passes the
 * configured filters. Text extraction and the mixed-type comparison share one compact writer, so a
 * value compares as it is printed. Reading items has two routes: elements one at a time where the
 * query allows it, or the whole document built first. Filter rules are decoded from YAML once,
 * then applied to the nodes that their paths select in an item.
 */
#include "connectors/extract.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/float_text.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace velk::connectors {

using nlohmann::json;

namespace {

// Documents reach here through the readers, which bound their nesting.
void write_compact(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case json::value_t::number_float:
      out += core::format_f64(v.get<double>());
      return;
    case json::value_t::string:
      core::json::append_json_string(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::binary:
      // JSON has no form for raw bytes, so they are written as null and the output stays valid
      // JSON.
      out += "null";
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write_compact(out, item);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        core::json::append_json_string(out, it.key());
        out += ':';
        write_compact(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

// Removes whole runs of quotes, not one matching pair; a text made only of quotes becomes empty.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<core::JsonPath, ConnectorError> compile_json_path(std::string_view path, std::string_view label) {
  auto compiled = core::JsonPath::parse(path);
  if (!compiled) {
    return std::unexpected(ConnectorError::invalid_config(
        fmt::format(fmt::runtime(kInvalidJsonPathText), label, path, compiled.error().message())));
  }
  return std::move(*compiled);
}

// Only the first node counts: a null there is an error even when later nodes hold a text.
std::expected<std::string, std::string> json_path_first_text(const core::JsonPath& path, const json& document,
                                                             std::string_view key) {
  auto nodes = path.select(document);
  if (nodes.empty()) return std::unexpected(fmt::format(fmt::runtime(kNoMatchText), key));
  if (nodes.front()->is_null()) return std::unexpected(fmt::format(fmt::runtime(kValueIsNullText), key));
  // Null was refused above, so the optional holds a text here.
  return *json_value_to_text(*nodes.front());
}

std::optional<std::string> json_path_first_text_opt(const core::JsonPath& path, const json& document) {
  auto nodes = path.select(document);
  if (nodes.empty()) return std::nullopt;
  return json_value_to_text(*nodes.front());
}

std::optional<std::string> json_path_take_first_text(const core::JsonPath& path, json& document) {
  auto nodes = path.select(document);
  if (nodes.empty()) return std::nullopt;
  // The nodes point into `document`, which the caller lets this change.
  json& first = const_cast<json&>(*nodes.front());
  // A string is moved out, which spares a copy; other values are converted and the document stays
  // as it was.
  if (first.is_string()) return std::move(first.get_ref<std::string&>());
  return json_value_to_text(first);
}

namespace {

using core::json::JsonReader;

// Where the value of the last member `name` of the object at `at` begins;
// none when no object starts there or it has no such member.
std::optional<std::size_t> member_at(std::string_view text, std::size_t at, const std::string& name) {
  // The reader sees the text from `at` onward, so its offsets are relative to that point.
  JsonReader r(text.substr(at));
  if (r.peek() != '{' || !r.begin_object()) return std::nullopt;
  std::optional<std::size_t> found;
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    // A read error and the end of the object both leave the loop with whatever was found so far;
    // the caller has already checked the whole text.
    if (!key || !*key || !r.colon()) break;
    // A repeated name keeps its last value, as a whole read would.
    if (**key == name) {
      r.peek();
      // Adding `at` turns the offset back into a position in the full text: offset 5 in an object
      // that starts at 5 gives 10. The scan goes on, since a later member of the same name
      // replaces this one.
      found = at + r.offset();
    }
    if (!r.skip_value()) return std::nullopt;
  }
  return found;
}

// Each step runs only if the one before it succeeded, and the last one requires the text to end
// after the value.
bool read_whole(std::string_view answer, json& doc) {
  JsonReader reader(answer);
  auto ok = reader.expect_value_start();
  if (ok) ok = reader.read_json(doc);
  if (ok) ok = reader.finish();
  return ok.has_value();
}

}  // namespace

ItemsRead for_each_item(std::string_view answer, const core::JsonPath& items,
                        const std::function<bool(json&& item)>& each) {
  auto names = items.names_then_wildcard();
  if (names) {
    // The whole text is checked first, exactly as a whole read would check
    // it, keeping nothing; then the names are followed to the array.
    JsonReader check(answer);
    auto ok = check.expect_value_start();
    if (ok) ok = check.check_value();
    if (ok) ok = check.finish();
    if (!ok) return ItemsRead::NotJson;
    // Position 0 is the document itself, and each name moves on to that member's value. For the
    // names a, b and the text {"a":{"b":[1,2]}} the position goes 0, 5, 10. With no names the
    // document itself is examined.
    std::optional<std::size_t> at = 0;
    for (const std::string& name : *names) {
      at = member_at(answer, *at, name);
      // A missing member selects nothing. The text is known to be valid by now, so this is a
      // normal end without calls.
      if (!at) return ItemsRead::Done;
    }
    JsonReader r(answer.substr(*at));
    const int c = r.peek();
    if (c == '[') {
      if (!r.begin_array()) return ItemsRead::NotJson;
      bool first = true;
      for (;;) {
        auto more = r.has_element(first);
        if (!more) return ItemsRead::NotJson;
        if (!*more) return ItemsRead::Done;
        // Declared inside the loop, so one element at a time is held here and then handed over to
        // the callback.
        json item;
        if (!r.read_json(item)) return ItemsRead::NotJson;
        if (!each(std::move(item))) return ItemsRead::Stopped;
      }
    }
    // An object's members come in key order, its last value for a repeated
    // key: read whole, below. Anything else has no members.
    if (c != '{') return ItemsRead::Done;
  }
  // Reached by queries of any other shape and by a wildcard over an object. No callback has run
  // yet on either way here, so no item is delivered twice.
  json doc;
  if (!read_whole(answer, doc)) return ItemsRead::NotJson;
  for (const json* node : items.select(doc)) {
    // The selected nodes point into `doc`, and one may lie inside another. Each is copied, because
    // moving one out could empty a node still to come.
    if (!each(json(*node))) return ItemsRead::Stopped;
  }
  return ItemsRead::Done;
}

std::optional<std::string> json_value_to_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return compact_json(value);
}

std::string compact_json(const json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

bool json_values_equal(const json& a, const json& b) {
  if (a.is_null() && b.is_null()) return true;
  if (a.is_boolean() && b.is_boolean()) return a.get<bool>() == b.get<bool>();
  if (a.is_number() && b.is_number()) {
    // Without this test the getters would convert one number to the other's type, and an unsigned
    // 5 would equal 5.9.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
      case json::value_t::number_unsigned: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      case json::value_t::number_integer: return a.get<std::int64_t>() == b.get<std::int64_t>();
      default: return a.get<double>() == b.get<double>();
    }
  }
  // Two strings are settled here, before any quotes are stripped, so quotes that belong to their
  // content still count.
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  // Pairs of different types and containers are left. Null and the string "null" come out equal,
  // as both texts reduce to null; two objects match when their compact texts do.
  const std::string ta = compact_json(a);
  const std::string tb = compact_json(b);
  return strip_quotes(ta) == strip_quotes(tb);
}

namespace {

using config::YamlValue;
using config::detail::ReadCtx;

// The value of the only entry whose key is `key`; nothing when the mapping
// has none or more than one.
std::optional<YamlValue> only_entry(const YamlValue& v, std::string_view key) {
  std::optional<YamlValue> found;
  for (const auto& [k, val] : v.entries()) {
    if (!k.is_scalar() || k.scalar_text() != key) continue;
    if (found) return std::nullopt;
    found = val;
  }
  return found;
}

// Gives nothing on any failure instead of an error, so that FilterRule::read can go on to try the
// other form.
std::optional<FilterRule> read_one_of(const YamlValue& v, const ReadCtx& ctx) {
  auto list = only_entry(v, "one_of");
  if (!list) return std::nullopt;
  auto values = config::detail::read_list<json>(*list, ctx, [&](const YamlValue& item) {
    return config::detail::read_json_value(item, ctx);
  });
  if (!values) return std::nullopt;
  return FilterRule{FilterRule::OneOf{std::move(*values)}};
}

std::optional<FilterRule> read_equals(const YamlValue& v, const ReadCtx& ctx) {
  auto value = only_entry(v, "equals");
  if (!value) return std::nullopt;
  auto j = config::detail::read_json_value(*value, ctx);
  if (!j) return std::nullopt;
  return FilterRule{FilterRule::Equals{std::move(*j)}};
}

}  // namespace

std::expected<FilterRule, core::ReadError> FilterRule::read(const YamlValue& v, const ReadCtx& ctx) {
  if (v.is_mapping()) {
    // The order decides when both keys are present: a readable `one_of` wins. If `one_of` is 5,
    // which is no list, and `equals` is 1, the result is an Equals rule.
    if (auto r = read_one_of(v, ctx)) return std::move(*r);
    if (auto r = read_equals(v, ctx)) return std::move(*r);
  }
  // The reasons from both attempts are dropped; the one mismatch text stands for all of them.
  return config::detail::fail_at(core::ReadError(std::string(kFilterRuleMismatch)), v, ctx);
}

// One matching node is enough, whichever position it has. A OneOf rule with an empty list holds
// for nothing.
bool FilterRule::holds(const std::vector<const json*>& nodes) const {
  if (const auto* eq = std::get_if<Equals>(&rule)) {
    for (const json* n : nodes) {
      if (json_values_equal(*n, eq->value)) return true;
    }
    return false;
  }
  const auto& one_of = std::get<OneOf>(rule);
  for (const json* n : nodes) {
    for (const json& v : one_of.values) {
      if (json_values_equal(*n, v)) return true;
    }
  }
  return false;
}

bool item_passes_filters(const std::vector<CompiledFilter>& filters, const json& item) {
  for (const auto& f : filters) {
    // A path that selects nothing in the item fails its rule, so the item is rejected.
    if (!f.rule.holds(f.path.select(item))) return false;
  }
  return true;
}

}  // namespace velk::connectors
