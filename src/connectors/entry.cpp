#include "connectors/entry.hpp"

namespace velk::connectors::entry {

std::expected<std::string, core::ReadError> strict_text(const config::YamlValue& v, const d::ReadCtx& ctx) {
  if (v.is_scalar() && v.kind() == config::YamlValue::Kind::String) return d::read_text(v, ctx);
  return d::invalid_type(v, core::kExpectString, ctx);
}

config::YamlValue unwrap(const config::YamlValue& v) {
  config::YamlValue out = v;
  while (out.kind() == config::YamlValue::Kind::Tagged) out = out.untagged();
  return out;
}

}  // namespace velk::connectors::entry
