// The record of an `agents/*.yml` file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "config/project.hpp"
#include "core/read_error.hpp"

namespace velk::config {

// One agent's settings as written. An empty optional means the key gave no value, which keeps "not
// set" apart from zero or an empty string; `tools` has no such distinction, since a missing list
// and an empty one are both an empty vector.
struct AgentConfig {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::vector<std::string> tools;
  std::optional<std::uint64_t> max_iterations;  // unset: the project's defaults.max_iterations
  std::optional<std::uint64_t> timeout_secs;
  std::optional<PolicyConfig> policy;

  static std::expected<AgentConfig, core::ReadError> from_yaml(std::string_view text);
  static std::expected<AgentConfig, ConfigError> from_yaml_file(const std::filesystem::path& path,
                                                                std::string_view text);
};

}  // namespace velk::config
