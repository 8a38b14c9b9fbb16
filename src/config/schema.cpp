/*
 * Turns a kind name into its enumerator and a kind into the schema built from its root record;
 * schema_json chains the two steps and passes on the nullopt of an unknown name.
 */
#include "config/schema.hpp"

#include "config/records.hpp"

namespace velk::config {

std::optional<ConfigKind> config_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kConfigKindNames.size(); ++i) {
    // The index becomes the enumerator, so kConfigKindNames has to keep the order of ConfigKind:
    // "pipeline" is found at 2, which is ConfigKind::Pipeline.
    if (kConfigKindNames[i] == name) return static_cast<ConfigKind>(i);
  }
  return std::nullopt;
}

nlohmann::json schema_document(ConfigKind kind) {
  switch (kind) {
    case ConfigKind::Project: return detail::document_schema(detail::project_def());
    case ConfigKind::Agent: return detail::document_schema(detail::agent_def());
    case ConfigKind::Pipeline: return detail::document_schema(detail::pipeline_def());
    case ConfigKind::Tool: return detail::document_schema(detail::tool_def());
  }
  // Reached only by a value outside the four enumerators.
  return detail::document_schema(detail::project_def());
}

std::optional<nlohmann::json> schema_json(std::string_view name) {
  auto kind = config_kind_from_name(name);
  if (!kind) return std::nullopt;
  return schema_document(*kind);
}

}  // namespace velk::config
