// Declaring a configuration record once: a table of field descriptors from
// which the record's YAML reader, its default JSON value (`to_value`) and its
// JSON Schema all follow.
//
// A descriptor names the YAML key, says whether the key is required, carries
// its documentation text, and knows how to read the member from a YAML node,
// how to write it as JSON and which schema fragment its type has. Defaults
// are the member initialisers of the record type itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/yaml.hpp"
#include "core/read_error.hpp"

namespace velk::config::detail {

using Json = nlohmann::json;
using core::ReadError;
using ReadResult = std::expected<void, ReadError>;

// Other areas decode raw YAML entries (connector, output, approval entries)
// with the same rules by declaring a RecordDef and calling read_record with a
// ReadCtx whose text may be empty.
struct ReadCtx {
  std::string_view text;  // the parsed text, for error positions (may be empty)
  // Inside an internally tagged enum: values were captured typed, so text
  // keys take only strings, maps must be mappings, negatives are invalid values.
  bool typed = false;
};

std::unexpected<ReadError> fail_at(ReadError e, const YamlValue& at, const ReadCtx& ctx);
std::unexpected<ReadError> invalid_type(const YamlValue& v, std::string_view expected, const ReadCtx& ctx);

enum class IntKind { U64, Usize, U32 };
std::string_view int_phrase(IntKind k);  // "u64", "usize", "u32"
std::string_view int_format(IntKind k);  // "uint64", "uint", "uint32"

// ---- value readers ----

std::expected<std::string, ReadError> read_text(const YamlValue& v, const ReadCtx& ctx);
// Text that must be written as a YAML string: other scalars are invalid types.
std::expected<std::string, ReadError> read_string_only(const YamlValue& v, const ReadCtx& ctx);
std::expected<bool, ReadError> read_bool(const YamlValue& v, const ReadCtx& ctx);
std::expected<std::uint64_t, ReadError> read_uint(const YamlValue& v, IntKind k, const ReadCtx& ctx);
std::expected<std::map<std::string, std::string>, ReadError> read_text_map(const YamlValue& v, const ReadCtx& ctx);
// A whole YAML value, checked for repeated mapping keys and ill-typed tags.
std::expected<YamlValue, ReadError> read_yaml_value(const YamlValue& v, const ReadCtx& ctx);
// A YAML value converted to JSON (mapping keys by their scalar text, the
// later of two equal keys winning, infinite and NaN floats as null).
std::expected<Json, ReadError> read_json_value(const YamlValue& v, const ReadCtx& ctx);
// JSON of a YAML value, for the value form of records holding one.
Json yaml_to_json(const YamlValue& v);

// True when an optional value reads as absent (a plain null form, or
// `!!null` on one); a `!!null` tag on other text is an invalid value.
std::expected<bool, ReadError> optional_absent(const YamlValue& v, const ReadCtx& ctx);

template <class T, class F>
std::expected<std::vector<T>, ReadError> read_list(const YamlValue& v, const ReadCtx& ctx, F&& item) {
  std::vector<T> out;
  if (v.is_empty_plain() && !ctx.typed) return out;
  if (!v.is_sequence()) return invalid_type(v, core::kExpectSequence, ctx);
  out.reserve(v.items().size());
  for (const auto& it : v.items()) {
    auto r = item(it);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// ---- schema generation ----

class SchemaGen;

template <class R>
struct Field {
  std::string_view key;
  std::string_view description;  // empty: none
  bool required = false;         // no default and not optional
  bool schema_default = true;    // whether the schema states a default
  bool in_schema = true;
  bool secret = false;           // never written by the value form
  std::function<ReadResult(const YamlValue&, R&, const ReadCtx&)> read;
  std::function<Json(const R&)> value;
  std::function<Json(SchemaGen&)> fragment;
};

template <class R>
struct RecordDef {
  std::string_view name;         // as in "struct <name>"
  std::string_view description;  // empty: none
  std::vector<Field<R>> fields;
  std::string_view schema_name = {};  // definition name when it differs from `name`
  std::string_view def_name() const { return schema_name.empty() ? name : schema_name; }
};

// Adds `name: value` to a fragment (the any-value fragment `true` becomes an object).
void annotate(Json& fragment, std::string_view name, Json value);
// The fragment of an optional key: "null" added to "type", a reference
// wrapped in "anyOf", `true` unchanged.
Json nullable(Json fragment);
// Moves "$ref" into "allOf" wherever it has siblings, in every subschema.
void rewrite_ref_siblings(Json& schema);

Json uint_fragment(IntKind k);

class SchemaGen {
 public:
  // Reference to a record, its definition built on first use.
  template <class R>
  Json ref(const RecordDef<R>& def);
  // Reference to a definition built by `build` on first use.
  Json ref_custom(std::string_view name, const std::function<Json(SchemaGen&)>& build);
  const Json& definitions() const { return defs_; }

 private:
  Json defs_ = Json::object();
};

template <class R>
Json record_schema(const RecordDef<R>& def, SchemaGen& gen) {
  Json schema = Json::object();
  schema["type"] = "object";
  Json props = Json::object();
  std::vector<std::string> required;
  const R defaults{};
  for (const auto& f : def.fields) {
    if (!f.in_schema) continue;
    Json frag = f.fragment(gen);
    if (!f.description.empty()) annotate(frag, "description", f.description);
    if (!f.required && f.schema_default) annotate(frag, "default", f.value(defaults));
    props[std::string(f.key)] = std::move(frag);
    if (f.required) required.emplace_back(f.key);
  }
  if (!def.description.empty()) schema["description"] = def.description;
  schema["properties"] = std::move(props);
  if (!required.empty()) {
    std::sort(required.begin(), required.end());
    schema["required"] = required;
  }
  return schema;
}

template <class R>
Json SchemaGen::ref(const RecordDef<R>& def) {
  return ref_custom(def.def_name(), [&def](SchemaGen& g) { return record_schema(def, g); });
}

// The draft-07 document of a root record.
template <class R>
Json document_schema(const RecordDef<R>& def) {
  SchemaGen gen;
  Json doc = record_schema(def, gen);
  doc["title"] = def.name;
  doc["$schema"] = "http://json-schema.org/draft-07/schema#";
  if (!gen.definitions().empty()) doc["definitions"] = gen.definitions();
  rewrite_ref_siblings(doc);
  return doc;
}

// ---- reading a record ----

template <class R>
std::expected<R, ReadError> read_record(const YamlValue& node, const RecordDef<R>& def, const ReadCtx& ctx) {
  R r{};
  if (!node.is_empty_plain() && !node.is_mapping()) {
    return invalid_type(node, core::expect_struct(def.name), ctx);
  }
  std::vector<bool> seen(def.fields.size(), false);
  for (const auto& [key, value] : node.entries()) {
    if (!key.is_scalar()) return invalid_type(key, core::kExpectFieldIdentifier, ctx);
    const std::string& k = key.scalar_text();
    for (std::size_t i = 0; i < def.fields.size(); ++i) {
      if (def.fields[i].key != k) continue;
      if (seen[i]) return fail_at(ReadError::duplicate_field(k), key, ctx);
      seen[i] = true;
      if (auto res = def.fields[i].read(value, r, ctx); !res) return std::unexpected(res.error());
      break;
    }
  }
  for (std::size_t i = 0; i < def.fields.size(); ++i) {
    if (def.fields[i].required && !seen[i]) {
      return fail_at(ReadError::missing_field(def.fields[i].key), node, ctx);
    }
  }
  return r;
}

// JSON of a record, every key under its YAML name; secret members are left out.
template <class R>
Json record_value(const RecordDef<R>& def, const R& r) {
  Json out = Json::object();
  for (const auto& f : def.fields) {
    if (f.secret) continue;
    out[std::string(f.key)] = f.value(r);
  }
  return out;
}

// ---- field makers ----

struct Opts {
  std::string_view description = {};
  bool required = false;
  bool schema_default = true;
  bool secret = false;
  // Text members only: refuse scalars that are not YAML strings (`name: 5`).
  bool string_only = false;
};

template <class R, class M>
Field<R> base_field(std::string_view key, M R::*m, const Opts& o) {
  Field<R> f;
  f.key = key;
  f.description = o.description;
  f.required = o.required;
  f.schema_default = o.schema_default;
  f.secret = o.secret;
  (void)m;
  return f;
}

template <class R>
Field<R> text(std::string_view key, std::string R::*m, Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m, strict = o.string_only](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto t = strict ? read_string_only(v, ctx) : read_text(v, ctx);
    if (!t) return std::unexpected(t.error());
    r.*m = std::move(*t);
    return {};
  };
  f.value = [m](const R& r) { return Json(r.*m); };
  f.fragment = [](SchemaGen&) { return Json{{"type", "string"}}; };
  return f;
}

template <class R>
Field<R> opt_text(std::string_view key, std::optional<std::string> R::*m, Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m, strict = o.string_only](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto absent = optional_absent(v, ctx);
    if (!absent) return std::unexpected(absent.error());
    if (*absent) return {};
    auto t = strict ? read_string_only(v, ctx) : read_text(v, ctx);
    if (!t) return std::unexpected(t.error());
    r.*m = std::move(*t);
    return {};
  };
  f.value = [m](const R& r) { return (r.*m) ? Json(*(r.*m)) : Json(nullptr); };
  f.fragment = [](SchemaGen&) { return nullable(Json{{"type", "string"}}); };
  return f;
}

template <class R>
Field<R> flag(std::string_view key, bool R::*m, Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto b = read_bool(v, ctx);
    if (!b) return std::unexpected(b.error());
    r.*m = *b;
    return {};
  };
  f.value = [m](const R& r) { return Json(r.*m); };
  f.fragment = [](SchemaGen&) { return Json{{"type", "boolean"}}; };
  return f;
}

template <class R>
Field<R> opt_flag(std::string_view key, std::optional<bool> R::*m, Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto absent = optional_absent(v, ctx);
    if (!absent) return std::unexpected(absent.error());
    if (*absent) return {};
    auto b = read_bool(v, ctx);
    if (!b) return std::unexpected(b.error());
    r.*m = *b;
    return {};
  };
  f.value = [m](const R& r) { return (r.*m) ? Json(*(r.*m)) : Json(nullptr); };
  f.fragment = [](SchemaGen&) { return nullable(Json{{"type", "boolean"}}); };
  return f;
}

template <class R, class M>
Field<R> uint(std::string_view key, M R::*m, IntKind k, Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m, k](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto n = read_uint(v, k, ctx);
    if (!n) return std::unexpected(n.error());
    r.*m = static_cast<M>(*n);
    return {};
  };
  f.value = [m](const R& r) { return Json(static_cast<std::uint64_t>(r.*m)); };
  f.fragment = [k](SchemaGen&) { return uint_fragment(k); };
  return f;
}

template <class R, class M>
Field<R> opt_uint(std::string_view key, std::optional<M> R::*m, IntKind k, Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m, k](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto absent = optional_absent(v, ctx);
    if (!absent) return std::unexpected(absent.error());
    if (*absent) return {};
    auto n = read_uint(v, k, ctx);
    if (!n) return std::unexpected(n.error());
    r.*m = static_cast<M>(*n);
    return {};
  };
  f.value = [m](const R& r) {
    return (r.*m) ? Json(static_cast<std::uint64_t>(*(r.*m))) : Json(nullptr);
  };
  f.fragment = [k](SchemaGen&) { return nullable(uint_fragment(k)); };
  return f;
}

inline std::expected<std::vector<std::string>, ReadError> read_text_list(const YamlValue& v, const ReadCtx& ctx) {
  return read_list<std::string>(v, ctx, [&ctx](const YamlValue& it) { return read_text(it, ctx); });
}

template <class R>
Field<R> text_list(std::string_view key, std::vector<std::string> R::*m, Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto l = read_text_list(v, ctx);
    if (!l) return std::unexpected(l.error());
    r.*m = std::move(*l);
    return {};
  };
  f.value = [m](const R& r) { return Json(r.*m); };
  f.fragment = [](SchemaGen&) { return Json{{"type", "array"}, {"items", {{"type", "string"}}}}; };
  return f;
}

template <class R>
Field<R> opt_text_list(std::string_view key, std::optional<std::vector<std::string>> R::*m, Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto absent = optional_absent(v, ctx);
    if (!absent) return std::unexpected(absent.error());
    if (*absent) return {};
    auto l = read_text_list(v, ctx);
    if (!l) return std::unexpected(l.error());
    r.*m = std::move(*l);
    return {};
  };
  f.value = [m](const R& r) { return (r.*m) ? Json(*(r.*m)) : Json(nullptr); };
  f.fragment = [](SchemaGen&) {
    return nullable(Json{{"type", "array"}, {"items", {{"type", "string"}}}});
  };
  return f;
}

template <class R>
Field<R> opt_uint_list(std::string_view key, std::optional<std::vector<std::uint64_t>> R::*m, IntKind k,
                       Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m, k](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto absent = optional_absent(v, ctx);
    if (!absent) return std::unexpected(absent.error());
    if (*absent) return {};
    auto l = read_list<std::uint64_t>(v, ctx, [&ctx, k](const YamlValue& it) { return read_uint(it, k, ctx); });
    if (!l) return std::unexpected(l.error());
    r.*m = std::move(*l);
    return {};
  };
  f.value = [m](const R& r) { return (r.*m) ? Json(*(r.*m)) : Json(nullptr); };
  f.fragment = [k](SchemaGen&) { return nullable(Json{{"type", "array"}, {"items", uint_fragment(k)}}); };
  return f;
}

template <class R>
Field<R> text_map(std::string_view key, std::map<std::string, std::string> R::*m, Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto t = read_text_map(v, ctx);
    if (!t) return std::unexpected(t.error());
    r.*m = std::move(*t);
    return {};
  };
  f.value = [m](const R& r) { return Json(r.*m); };
  f.fragment = [](SchemaGen&) {
    return Json{{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
  };
  return f;
}

template <class R, class S>
Field<R> record(std::string_view key, S R::*m, const RecordDef<S>& (*def)(), Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m, def](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto s = read_record(v, def(), ctx);
    if (!s) return std::unexpected(s.error());
    r.*m = std::move(*s);
    return {};
  };
  f.value = [m, def](const R& r) { return record_value(def(), r.*m); };
  f.fragment = [def](SchemaGen& g) { return g.ref(def()); };
  return f;
}

template <class R, class S>
Field<R> opt_record(std::string_view key, std::optional<S> R::*m, const RecordDef<S>& (*def)(), Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m, def](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto absent = optional_absent(v, ctx);
    if (!absent) return std::unexpected(absent.error());
    if (*absent) return {};
    auto s = read_record(v, def(), ctx);
    if (!s) return std::unexpected(s.error());
    r.*m = std::move(*s);
    return {};
  };
  f.value = [m, def](const R& r) { return (r.*m) ? record_value(def(), *(r.*m)) : Json(nullptr); };
  f.fragment = [def](SchemaGen& g) { return nullable(g.ref(def())); };
  return f;
}

template <class R, class S>
Field<R> record_list(std::string_view key, std::vector<S> R::*m, const RecordDef<S>& (*def)(), Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m, def](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto l = read_list<S>(v, ctx, [&](const YamlValue& it) { return read_record(it, def(), ctx); });
    if (!l) return std::unexpected(l.error());
    r.*m = std::move(*l);
    return {};
  };
  f.value = [m, def](const R& r) {
    Json a = Json::array();
    for (const auto& s : r.*m) a.push_back(record_value(def(), s));
    return a;
  };
  f.fragment = [def](SchemaGen& g) { return Json{{"type", "array"}, {"items", g.ref(def())}}; };
  return f;
}

// A list of raw YAML values (connector, output and approval entries): no
// schema property.
template <class R>
Field<R> yaml_list(std::string_view key, std::vector<YamlValue> R::*m, Opts o = {}) {
  auto f = base_field(key, m, o);
  f.in_schema = false;
  f.read = [m](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto l = read_list<YamlValue>(v, ctx, [&ctx](const YamlValue& it) { return read_yaml_value(it, ctx); });
    if (!l) return std::unexpected(l.error());
    r.*m = std::move(*l);
    return {};
  };
  f.value = [m](const R& r) {
    Json a = Json::array();
    for (const auto& y : r.*m) a.push_back(yaml_to_json(y));
    return a;
  };
  f.fragment = [](SchemaGen&) { return Json(true); };
  return f;
}

template <class R>
Field<R> opt_yaml(std::string_view key, std::optional<YamlValue> R::*m, Opts o = {}) {
  auto f = base_field(key, m, o);
  f.read = [m](const YamlValue& v, R& r, const ReadCtx& ctx) -> ReadResult {
    auto absent = optional_absent(v, ctx);
    if (!absent) return std::unexpected(absent.error());
    if (*absent) return {};
    auto y = read_yaml_value(v, ctx);
    if (!y) return std::unexpected(y.error());
    r.*m = std::move(*y);
    return {};
  };
  f.value = [m](const R& r) { return (r.*m) ? yaml_to_json(*(r.*m)) : Json(nullptr); };
  f.fragment = [](SchemaGen&) { return Json(true); };
  return f;
}

// Parses `text` and reads its document as a record.
template <class R>
std::expected<R, ReadError> read_document(std::string_view text, const RecordDef<R>& def) {
  auto root = parse_yaml(text);
  if (!root) return std::unexpected(root.error());
  ReadCtx ctx{text, false};
  return read_record(*root, def, ctx);
}

}  // namespace velk::config::detail
