/*
 * Turns parsed YAML nodes into C++ values or JSON, and builds and adjusts the JSON Schema
 * fragments that describe them. The readers follow one pattern: they test the node's kind, then
 * return either the value or a ReadError placed at that node's mark. Control comes from the field
 * descriptors, whose read functions call these readers and whose fragment functions call the
 * schema helpers. ReadCtx passes through the readers unchanged and carries the source text for
 * positions and the `typed` switch that makes some of them stricter. On the schema side SchemaGen
 * holds the shared definitions, and rewrite_ref_siblings has to run last, on the finished
 * document.
 */
#include "config/record.hpp"

#include <cmath>
#include <limits>

namespace velk::config::detail {

std::unexpected<ReadError> fail_at(ReadError e, const YamlValue& at, const ReadCtx& ctx) {
  place_at_mark(e, ctx.text, at.mark());
  return std::unexpected(std::move(e));
}

std::unexpected<ReadError> invalid_type(const YamlValue& v, std::string_view expected, const ReadCtx& ctx) {
  return fail_at(ReadError::invalid_type(yaml_found(v), expected), v, ctx);
}

std::string_view int_phrase(IntKind k) {
  switch (k) {
    case IntKind::U64: return core::kExpectU64;
    case IntKind::Usize: return core::kExpectUsize;
    case IntKind::U32: return core::kExpectU32;
  }
  return core::kExpectU64;
}

std::string_view int_format(IntKind k) {
  switch (k) {
    case IntKind::U64: return "uint64";
    case IntKind::Usize: return "uint";
    case IntKind::U32: return "uint32";
  }
  return "uint64";
}

Json uint_fragment(IntKind k) {
  return Json{{"type", "integer"}, {"format", int_format(k)}, {"minimum", 0.0}};
}

// Strict whatever `ctx.typed` says: the kind is checked here first, so read_text only ever sees a
// string.
std::expected<std::string, ReadError> read_string_only(const YamlValue& v, const ReadCtx& ctx) {
  if (v.is_scalar() && v.kind() == YamlValue::Kind::String) return read_text(v, ctx);
  return invalid_type(v, core::kExpectString, ctx);
}

// Untyped reading takes any scalar by its written text, so `version: 5` gives "5". Typed reading
// accepts string nodes alone and refuses the same 5 as an invalid type.
std::expected<std::string, ReadError> read_text(const YamlValue& v, const ReadCtx& ctx) {
  if (ctx.typed) {
    if (v.kind() == YamlValue::Kind::String) return v.scalar_text();
    return invalid_type(v, core::kExpectString, ctx);
  }
  if (v.is_scalar()) return v.scalar_text();
  return invalid_type(v, core::kExpectString, ctx);
}

std::expected<bool, ReadError> read_bool(const YamlValue& v, const ReadCtx& ctx) {
  if (auto b = v.as_bool()) return *b;
  return invalid_type(v, core::kExpectBool, ctx);
}

std::expected<std::uint64_t, ReadError> read_uint(const YamlValue& v, IntKind k, const ReadCtx& ctx) {
  if (v.is_scalar() && v.kind() == YamlValue::Kind::Int) {
    if (auto u = v.as_u64()) {
      // Callers narrow the result with a static_cast to the member's type, so this check is what
      // prevents a silent wrap: 4294967295 passes for U32, 4294967296 is an invalid value. U64 and
      // Usize take the whole 64-bit range.
      if (k == IntKind::U32 && *u > std::numeric_limits<std::uint32_t>::max()) {
        return fail_at(ReadError::invalid_value(core::found_unsigned(*u), int_phrase(k)), v, ctx);
      }
      return *u;
    }
    // Negative: an invalid type when read from the text, an invalid value
    // when read from a captured typed value.
    auto found = core::found_signed(*v.as_i64());
    if (ctx.typed) return fail_at(ReadError::invalid_value(found, int_phrase(k)), v, ctx);
    return fail_at(ReadError::invalid_type(found, int_phrase(k)), v, ctx);
  }
  return invalid_type(v, int_phrase(k), ctx);
}

std::expected<std::map<std::string, std::string>, ReadError> read_text_map(const YamlValue& v,
                                                                           const ReadCtx& ctx) {
  std::map<std::string, std::string> out;
  if (v.is_empty_plain() && !ctx.typed) return out;
  if (!v.is_mapping()) return invalid_type(v, core::kExpectMap, ctx);
  for (const auto& [key, value] : v.entries()) {
    auto k = read_text(key, ctx);
    if (!k) return std::unexpected(k.error());
    auto val = read_text(value, ctx);
    if (!val) return std::unexpected(val.error());
    out[std::move(*k)] = std::move(*val);  // a repeated key keeps the later value
  }
  return out;
}

// Three outcomes: true leaves the member at its default, false sends the node on to the real
// reader, and an error ends the read. Callers must test for the error before they look at the
// bool.
std::expected<bool, ReadError> optional_absent(const YamlValue& v, const ReadCtx& ctx) {
  if (v.is_plain_null()) return true;
  if (v.is_scalar() && v.tag() == "tag:yaml.org,2002:null") {
    return fail_at(ReadError::invalid_value(core::found_string(v.scalar_text()), "null"), v, ctx);
  }
  return false;
}

std::expected<YamlValue, ReadError> read_yaml_value(const YamlValue& v, const ReadCtx& ctx) {
  if (auto r = check_yaml_value(v, ctx.text); !r) return std::unexpected(r.error());
  return v;
}

Json yaml_to_json(const YamlValue& in) {
  using K = YamlValue::Kind;
  YamlValue v = in.kind() == K::Tagged ? in.untagged() : in;
  switch (v.kind()) {
    case K::Null:
      return nullptr;
    case K::Bool:
      return *v.as_bool();
    case K::Int:
      // Unsigned is tried first so that integers above the signed 64-bit maximum keep their value;
      // negative ones fall through to the signed form.
      if (auto u = v.as_u64()) return *u;
      return *v.as_i64();
    case K::Float: {
      double d = *v.as_double();
      // JSON has no notation for infinity or NaN.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case K::String:
      return v.scalar_text();
    case K::Sequence: {
      Json a = Json::array();
      for (const auto& it : v.items()) a.push_back(yaml_to_json(it));
      return a;
    }
    case K::Mapping: {
      Json o = Json::object();
      for (const auto& [k, val] : v.entries()) o[k.scalar_text()] = yaml_to_json(val);
      return o;
    }
    case K::Tagged:
      break;
  }
  return v.scalar_text();
}

// Walks containers itself instead of handing them to yaml_to_json, because a non-scalar mapping
// key must be reported as an error at any depth. yaml_to_json cannot fail and gets only what is
// neither a sequence nor a mapping.
std::expected<Json, ReadError> read_json_value(const YamlValue& v, const ReadCtx& ctx) {
  if (v.is_sequence()) {
    Json a = Json::array();
    for (const auto& it : v.items()) {
      auto j = read_json_value(it, ctx);
      if (!j) return j;
      a.push_back(std::move(*j));
    }
    return a;
  }
  if (v.is_mapping()) {
    Json o = Json::object();
    for (const auto& [k, val] : v.entries()) {
      if (!k.is_scalar()) return invalid_type(k, core::kExpectString, ctx);
      auto j = read_json_value(val, ctx);
      if (!j) return j;
      o[k.scalar_text()] = std::move(*j);
    }
    return o;
  }
  return yaml_to_json(v);
}

void annotate(Json& fragment, std::string_view name, Json value) {
  if (fragment.is_boolean()) fragment = Json::object();
  fragment[std::string(name)] = std::move(value);
}

// For example, type "string" becomes ["string", "null"]. A bare reference has no "type" to extend,
// so it becomes one branch of an "anyOf" beside the null type.
Json nullable(Json fragment) {
  if (fragment.is_boolean()) return fragment;
  if (fragment.contains("type")) {
    Json& t = fragment["type"];
    if (t.is_string()) {
      t = Json::array({t, "null"});
    } else if (t.is_array()) {
      bool has_null = false;
      for (const auto& x : t) has_null = has_null || x == "null";
      if (!has_null) t.push_back("null");
    }
    return fragment;
  }
  return Json{{"anyOf", Json::array({std::move(fragment), Json{{"type", "null"}}})}};
}

// Draft-07 ignores keywords beside "$ref", so a description or default that annotate put there
// would be lost. {"$ref": r, "default": d} becomes {"default": d, "allOf": [{"$ref": r}]}. The
// moved reference stands alone, so the later visit to "allOf" leaves it as it is.
void rewrite_ref_siblings(Json& schema) {
  if (!schema.is_object()) return;
  if (schema.contains("$ref") && schema.size() > 1) {
    Json ref = Json{{"$ref", schema["$ref"]}};
    schema.erase("$ref");
    if (!schema.contains("allOf")) schema["allOf"] = Json::array();
    schema["allOf"].push_back(std::move(ref));
  }
  // Subschemas of draft-07 that may hold a reference.
  for (const char* key : {"properties", "definitions", "patternProperties", "dependencies"}) {
    if (auto it = schema.find(key); it != schema.end() && it->is_object()) {
      // These keys hold maps from names to schemas, so the recursion enters the values and does
      // not treat the map itself as a schema.
      for (auto& [name, sub] : it->items()) rewrite_ref_siblings(sub);
    }
  }
  for (const char* key : {"items", "additionalItems", "additionalProperties", "contains", "propertyNames", "if",
                          "then", "else", "not"}) {
    if (auto it = schema.find(key); it != schema.end()) {
      // "items" may be one schema or an array of them. Boolean schemas return at once from the
      // object check.
      if (it->is_array()) {
        for (auto& sub : *it) rewrite_ref_siblings(sub);
      } else {
        rewrite_ref_siblings(*it);
      }
    }
  }
  for (const char* key : {"allOf", "anyOf", "oneOf"}) {
    if (auto it = schema.find(key); it != schema.end() && it->is_array()) {
      for (auto& sub : *it) rewrite_ref_siblings(sub);
    }
  }
}

// The name alone identifies a definition: when it is already present, `build` is not called, so
// two different definitions must not share a name.
Json SchemaGen::ref_custom(std::string_view name, const std::function<Json(SchemaGen&)>& build) {
  std::string n(name);
  if (!defs_.contains(n)) {
    // A definition that refers to itself, directly or through others, finds this entry and gets
    // just the reference, which ends the recursion.
    defs_[n] = false;  // placeholder while the definition is built
    Json def = build(*this);
    defs_[n] = std::move(def);
  }
  return Json{{"$ref", "#/definitions/" + n}};
}

}  // namespace velk::config::detail
