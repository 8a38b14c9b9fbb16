/*
 * Reads string-only texts and peels every nested tag off a value, so record decoding never starts
 * from a tagged entry.
 */
#include "connectors/entry.hpp"

namespace velk::connectors::entry {

std::expected<std::string, core::ReadError> strict_text(const config::YamlValue& v, const d::ReadCtx& ctx) {
  return d::read_string_only(v, ctx);
}

config::YamlValue unwrap(const config::YamlValue& v) {
  config::YamlValue out = v;
  while (out.kind() == config::YamlValue::Kind::Tagged) out = out.untagged();
  return out;
}

}  // namespace velk::connectors::entry
