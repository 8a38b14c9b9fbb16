// Records of `project.yml`: ProjectConfig and its sections.
//
// Plain values: each owns its texts, lists and maps. Defaults below are the
// values the reader gives a key that is not written. Secrets (`api_key`,
// `secret_key`) have no text form anywhere in this module.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/env_refs.hpp"
#include "config/error.hpp"
#include "config/yaml.hpp"
#include "core/read_error.hpp"

namespace velk::config {

// Default of `services.langfuse.base_url`: the hosted service's address.
inline constexpr std::string_view kLangfuseDefaultBaseUrl = "https://cloud.langfuse.com";

struct LlmConfig {
  std::string provider;
  std::optional<std::string> base_url;
  std::string model;
  std::optional<std::string> api_key;  // secret
};

struct DefaultsConfig {
  std::uint64_t timeout_secs = 30;
  std::uint64_t max_iterations = 10;  // "usize" in messages
};

struct PolicyConfig {
  bool enabled = false;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> require_approval;
};

struct FileWriteContract {
  std::vector<std::string> allowed_dirs;
  std::vector<std::string> deny_patterns;
};

struct RateLimitConfig {
  std::uint32_t shell_commands_per_minute = 0;
  std::uint32_t web_requests_per_minute = 0;
};

struct ContractsConfig {
  FileWriteContract file_write;
  RateLimitConfig rate_limit;
};

struct ShellConfig {
  std::uint64_t idle_timeout_seconds = 600;
  std::uint64_t max_sessions = 32;
  std::string shell_path = "/bin/bash";
  bool interactive = false;
};

struct ContextWindowConfig {
  std::uint64_t observation_window = 10;
  std::uint64_t soft_cap_chars = 400000;
  std::uint64_t hard_cap_chars = 600000;
  std::uint64_t min_tail_turns = 4;
};

struct RuntimeConfig {
  ShellConfig shell;
  ContextWindowConfig context;
};

struct LangfuseConfig {
  std::string base_url = std::string(kLangfuseDefaultBaseUrl);
  std::string public_key;
  std::string secret_key;  // secret
  std::uint64_t batch_size = 10;
  std::uint64_t flush_interval_secs = 5;
};

struct ServicesConfig {
  std::optional<LangfuseConfig> langfuse;
};

struct McpRestartConfig {
  std::optional<std::uint32_t> max_restarts;
  std::optional<std::vector<std::uint64_t>> backoff_secs;
};

// One entry of `mcp_servers`. Absent optional values stay absent: users take
// 10 s (`init_timeout_secs`), 60 s (`call_timeout_secs`) and false
// (`requires_approval`) for them.
struct McpServerConfig {
  std::string name;
  std::vector<std::string> command;
  std::map<std::string, std::string> env;
  std::optional<std::vector<std::string>> allow;
  std::optional<std::vector<std::string>> deny;
  std::optional<bool> requires_approval;
  std::optional<std::uint64_t> init_timeout_secs;
  std::optional<std::uint64_t> call_timeout_secs;
  std::optional<McpRestartConfig> restart;

  // Deep copy of a list (records are plain values: a copy shares nothing).
  static std::vector<McpServerConfig> clone_list(const std::vector<McpServerConfig>& list) { return list; }
};

inline constexpr std::uint64_t kMcpDefaultInitTimeoutSecs = 10;
inline constexpr std::uint64_t kMcpDefaultCallTimeoutSecs = 60;

struct ProjectConfig {
  std::string name;
  std::optional<std::string> schema_version;
  std::optional<std::string> version;
  std::map<std::string, std::string> variables;
  std::optional<LlmConfig> llm;
  DefaultsConfig defaults;
  PolicyConfig policy;
  ContractsConfig contracts;
  std::optional<RuntimeConfig> runtime;
  std::optional<ServicesConfig> services;
  std::vector<McpServerConfig> mcp_servers;
  std::vector<YamlValue> connectors;  // raw entries, decoded later by `type`
  std::vector<YamlValue> outputs;
  std::vector<YamlValue> approvals;
  std::optional<std::string> default_approval_channel;
  std::optional<std::string> store;

  // Not a key of the file: set by the workspace loader when project.yml was
  // read as written because a placeholder of it did not resolve, to the
  // file's `${env.NAME}` placeholders; empty otherwise. Later reads of a
  // section (connectors, outputs, approvals, store) say with it which unset
  // variable made a value unreadable (config::unresolved_env_reason).
  std::vector<EnvReference> env_as_written;
  // The other case: project.yml's `${env.NAME}` placeholders when every one
  // of them was replaced; empty otherwise. Said with it: a variable set but
  // empty that made a value unreadable (config::empty_env_reason).
  std::vector<EnvReference> env_substituted;

  // Reads one YAML document (already substituted) into the record. The error
  // carries the reader's message and, where known, its position.
  static std::expected<ProjectConfig, core::ReadError> from_yaml(std::string_view text);
  // The same, a failure given as `ConfigError::yaml` for `path` and `text`.
  static std::expected<ProjectConfig, ConfigError> from_yaml_file(const std::filesystem::path& path,
                                                                  std::string_view text);

  // Deep copy. YAML values are immutable, so sharing their nodes is a deep
  // copy in effect.
  ProjectConfig clone() const { return *this; }
};

// JSON objects of the two contract records, members named by their YAML keys
// ({"allowed_dirs": [...], "deny_patterns": [...]} and
// {"shell_commands_per_minute": n, "web_requests_per_minute": n}).
nlohmann::json to_value(const FileWriteContract& c);
nlohmann::json to_value(const RateLimitConfig& c);

}  // namespace velk::config
