// The record of a `tools/*.yml` file: a declarative HTTP or shell tool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "config/error.hpp"
#include "core/read_error.hpp"

namespace velk::config {

enum class HttpMethod { Get, Post, Put, Patch, Delete };

// "GET", "POST", "PUT", "PATCH", "DELETE".
std::string_view http_method_name(HttpMethod m);

inline constexpr std::uint64_t kShellToolDefaultTimeoutSecs = 30;

struct HttpImplementation {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body_template;  // unset: a request without body
};

struct ShellImplementation {
  std::string command_template;
  std::optional<std::uint64_t> timeout_secs;  // unset: kShellToolDefaultTimeoutSecs
  // The template as events, approval requests, prompts and error texts show
  // it: with each "${env.NAME}" left in place of its value, which may be a
  // secret. Set by the workspace loader when the two differ; unset, the
  // template itself is shown. Not part of the file's record.
  std::optional<std::string> display_template;

  const std::string& shown_template() const { return display_template ? *display_template : command_template; }
};

// Shown in place of a shell template whose display form could not be read
// (an environment value changed how the file reads).
inline constexpr std::string_view kHiddenTemplateFormat = "[command of tool '{}' not shown: it holds environment values]";

// `kind: http` or `kind: shell`.
struct ImplementationConfig {
  using Http = HttpImplementation;
  using Shell = ShellImplementation;
  std::variant<Http, Shell> value;

  const Http* http() const { return std::get_if<Http>(&value); }
  const Shell* shell() const { return std::get_if<Shell>(&value); }
};

struct ToolConfig {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // JSON Schema of the arguments, as converted from YAML
  std::optional<bool> requires_approval;
  ImplementationConfig implementation;

  static std::expected<ToolConfig, core::ReadError> from_yaml(std::string_view text);
  static std::expected<ToolConfig, ConfigError> from_yaml_file(const std::filesystem::path& path,
                                                               std::string_view text);
};

}  // namespace velk::config
