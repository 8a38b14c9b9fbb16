// Decoding a `connectors:` or `outputs:` entry into its configuration record
// with the shared record rules: tags around the entry are dropped, a null
// entry reads as an empty mapping, unknown keys are ignored, a repeated key is
// "duplicate field `{}`", an absent required one "missing field `{}`". Text
// keys take YAML strings only.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "config/record.hpp"
#include "config/yaml.hpp"

namespace velk::connectors::entry {

namespace d = config::detail;

std::expected<std::string, core::ReadError> strict_text(const config::YamlValue& v, const d::ReadCtx& ctx);

template <class R>
d::Field<R> text(std::string_view key, std::string R::*m, bool required = false) {
  return d::text<R>(key, m, {.required = required, .string_only = true});
}

template <class R>
d::Field<R> opt_text(std::string_view key, std::optional<std::string> R::*m) {
  return d::opt_text<R>(key, m, {.string_only = true});
}

// A list of texts; null counts as the empty list.
template <class R>
d::Field<R> text_list(std::string_view key, std::vector<std::string> R::*m) {
  d::Field<R> f = d::text_list<R>(key, m);
  f.read = [m](const config::YamlValue& v, R& r, const d::ReadCtx& ctx) -> d::ReadResult {
    if (v.is_plain_null()) {
      (r.*m).clear();
      return {};
    }
    auto l = d::read_list<std::string>(v, ctx, [&ctx](const config::YamlValue& it) { return strict_text(it, ctx); });
    if (!l) return std::unexpected(l.error());
    r.*m = std::move(*l);
    return {};
  };
  return f;
}

// A mapping of text to text (request headers); null counts as empty.
template <class R>
d::Field<R> text_map(std::string_view key, std::map<std::string, std::string> R::*m) {
  d::Field<R> f;
  f.key = key;
  f.read = [m](const config::YamlValue& v, R& r, const d::ReadCtx& ctx) -> d::ReadResult {
    (r.*m).clear();
    if (v.is_plain_null()) return {};
    if (!v.is_mapping()) return d::invalid_type(v, core::kExpectMap, ctx);
    for (const auto& [k, value] : v.entries()) {
      auto name = strict_text(k, ctx);
      if (!name) return std::unexpected(name.error());
      auto text = strict_text(value, ctx);
      if (!text) return std::unexpected(text.error());
      (r.*m)[std::move(*name)] = std::move(*text);
    }
    return {};
  };
  f.value = [m](const R& r) { return d::Json(r.*m); };
  f.fragment = [](d::SchemaGen&) { return d::Json{{"type", "object"}}; };
  return f;
}

// The entry without its tags.
config::YamlValue unwrap(const config::YamlValue& v);

// Reads the record from an entry; the error is the reader's message, without
// a position (the entry was cut out of the project file).
template <class R>
std::expected<R, std::string> read(const config::YamlValue& entry, const d::RecordDef<R>& def) {
  config::YamlValue v = unwrap(entry);
  if (v.is_plain_null()) {
    for (const auto& f : def.fields) {
      if (f.required) return std::unexpected(core::ReadError::missing_field(f.key).message());
    }
    return R{};
  }
  auto r = d::read_record(v, def, d::ReadCtx{});
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

}  // namespace velk::connectors::entry
