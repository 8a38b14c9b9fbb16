// The record of a `pipelines/*.yml` file: a graph of agent and tool steps.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/error.hpp"
#include "config/yaml.hpp"
#include "core/read_error.hpp"

namespace velk::config {

struct PipelineInput {
  std::string name;
  std::string type = "string";
  bool required = false;
};

struct PipelineOutput {
  std::string step;
};

// A step as written: every key of both kinds optional.
struct PipelineStepRaw {
  std::string id;
  std::optional<std::string> agent;
  std::optional<std::string> task;
  std::optional<std::string> tool;
  std::optional<YamlValue> args;
  std::vector<std::string> depends_on;
};

struct AgentStep {
  std::string agent;
  std::string task;
};

struct ToolStep {
  std::string tool;
  YamlValue args;  // null when the step gave none
};

using StepKind = std::variant<AgentStep, ToolStep>;

inline constexpr std::string_view kStepNeitherKind =
    "step `{}`: must specify either `agent:` + `task:` or `tool:` (ADR-0024)";
inline constexpr std::string_view kStepBothKinds = "step `{}`: cannot specify both `agent:` and `tool:` (ADR-0024)";
inline constexpr std::string_view kStepTaskRequired = "step `{}`: `task:` is required for agent steps";
inline constexpr std::string_view kStepAgentRequired = "step `{}`: `agent:` is required";
inline constexpr std::string_view kStepToolRequired = "step `{}`: `tool:` is required for tool steps";

struct PipelineStep {
  std::string id;
  std::vector<std::string> depends_on;
  StepKind kind;

  const AgentStep* agent() const { return std::get_if<AgentStep>(&kind); }
  const ToolStep* tool() const { return std::get_if<ToolStep>(&kind); }

  // Converts a written step; the error is one of the five step messages.
  static std::expected<PipelineStep, std::string> from_raw(PipelineStepRaw raw);
};

struct PipelineConfig {
  std::string name;
  std::optional<std::string> description;
  std::vector<PipelineInput> inputs;
  std::vector<PipelineStep> steps;
  std::optional<PipelineOutput> output;
  std::optional<std::string> approval_channel;

  // Reads one document; steps are converted as they are read, and a step
  // conversion failure is a reading error.
  static std::expected<PipelineConfig, core::ReadError> from_yaml(std::string_view text);
  static std::expected<PipelineConfig, ConfigError> from_yaml_file(const std::filesystem::path& path,
                                                                   std::string_view text);
  PipelineConfig clone() const { return *this; }
};

}  // namespace velk::config
