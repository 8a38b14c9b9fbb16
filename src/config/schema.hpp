// JSON Schema (draft-07) documents of the four configuration file kinds,
// generated from the record declarations that the readers use.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velk::config {

enum class ConfigKind { Project, Agent, Pipeline, Tool };

// The kind names in their listing order: "project", "agent", "pipeline", "tool".
inline constexpr std::array<std::string_view, 4> kConfigKindNames = {"project", "agent", "pipeline", "tool"};

std::optional<ConfigKind> config_kind_from_name(std::string_view name);

// The document of one kind, as a JSON value whose objects keep their members
// sorted. Built afresh on every call; never fails.
nlohmann::json schema_document(ConfigKind kind);

// The document of the kind named `name` (exact, case-sensitive); nullopt
// for a name that is no kind.
std::optional<nlohmann::json> schema_json(std::string_view name);

}  // namespace velk::config
