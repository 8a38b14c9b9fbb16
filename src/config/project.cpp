#include "config/project.hpp"

#include "config/record.hpp"
#include "config/records.hpp"

namespace velk::config {

using namespace detail;  // NOLINT: the field makers read as a table

namespace {

constexpr std::string_view kProjectDoc = "Top-level project configuration (`project.yml`).";
constexpr std::string_view kSchemaVersionDoc =
    "YAML-schema version this project targets. See [`SCHEMA_VERSION`] and ADR-0020 for the compatibility "
    "contract. Omitting the field is equivalent to \"pinned to whatever the running velk-core supports\" — "
    "tolerated for backwards compatibility but warned about in CLI validation (future slice). New projects "
    "scaffolded by `velk init` set this field explicitly.";
constexpr std::string_view kMcpServersDoc =
    "MCP servers to spawn at startup (ADR-0023). Each entry produces one subprocess whose advertised tools are "
    "registered in the `ToolCatalog` under `mcp__<name>__<tool>` ids.";
constexpr std::string_view kDefaultApprovalChannelDoc =
    "Project-wide default approval channel name (ADR-0022 §\"Resolution order\"). Used when a pipeline does not "
    "declare its own `approval_channel:`. `None` means: if `--approval=` is also unset and no `approvals:` "
    "section is configured, the runtime auto-spawns a terminal channel when stdin is attached (zero-config UX); "
    "otherwise the orchestrator fail-closes.";
constexpr std::string_view kStoreDoc =
    "Override the event store backend (ADR-0012). Accepts:\n\n* `sqlite` or omitted → embedded SQLite at "
    "`<root>/.velk/events.db` (the zero-config default). * `postgres://user:password@host/database` → networked "
    "Postgres backend. The Postgres backend has to be compiled into the program; a \"not compiled in\" error "
    "means the running build lacks it and has to be rebuilt with Postgres support.\n\nTemplated like every other secret-bearing field — write "
    "`store: ${env.DATABASE_URL}` and keep the URL out of the YAML.";

constexpr std::string_view kLlmDoc = "LLM provider configuration.";
constexpr std::string_view kDefaultsDoc = "Default values inherited by agents unless overridden.";
constexpr std::string_view kAllowDoc = "Commands always allowed (glob patterns). Matched first.";
constexpr std::string_view kDenyDoc = "Commands always denied (glob patterns). Matched second.";
constexpr std::string_view kRequireApprovalDoc =
    "Commands that require human approval even if allow matches (glob patterns).";
constexpr std::string_view kContractsDoc = "Boundary contract configuration.";
constexpr std::string_view kFileWriteDoc = "Configuration for file write boundary contracts.";
constexpr std::string_view kAllowedDirsDoc =
    "Directory prefixes where writes are allowed (e.g., \"/tmp/\", \"./memory/\"). Empty means all writes "
    "require approval.";
constexpr std::string_view kDenyPatternsDoc =
    "Glob patterns for paths that are always denied (e.g., \"*.env\", \"*.key\").";
constexpr std::string_view kRateLimitDoc = "Configuration for rate limiting intentions.";
constexpr std::string_view kShellPerMinuteDoc = "Maximum shell commands per minute. 0 = unlimited.";
constexpr std::string_view kWebPerMinuteDoc = "Maximum web requests per minute. 0 = unlimited.";
constexpr std::string_view kRuntimeDoc = "Runtime configuration block (`runtime:` in `project.yml`).";
constexpr std::string_view kRuntimeShellDoc = "Persistent shell session settings (ADR-0015).";
constexpr std::string_view kRuntimeContextDoc = "Context window management settings (ADR-0016).";
constexpr std::string_view kShellDoc =
    "Configuration for persistent shell sessions (ADR-0015 §6).\n\nControls the `ShellSessionPool` that backs "
    "`execute_shell_command` and declarative `kind: shell` tools.";
constexpr std::string_view kIdleTimeoutDoc = "Seconds a session can be idle before the reaper kills it.";
constexpr std::string_view kMaxSessionsDoc =
    "Maximum number of concurrent shell sessions. When exceeded the least-recently-used session is evicted.";
constexpr std::string_view kShellPathDoc =
    "Path to the shell binary. Falls back to `sh` if the configured path is not executable.";
constexpr std::string_view kInteractiveDoc =
    "Pass `-i` (interactive) to the shell on spawn. When `true`, the user's shell init (PS1, aliases) runs — "
    "useful for coding agents that need a realistic shell, but slower to start.";
constexpr std::string_view kContextDoc =
    "Context window management configuration (ADR-0016 §5).\n\nControls observation masking, soft/hard caps, "
    "and compaction behaviour. Values here map 1:1 to [`ContextConfig`](velk::runtime::ContextConfig).";
constexpr std::string_view kObservationWindowDoc =
    "Number of recent turns whose tool results are kept verbatim. Older observations are replaced with a "
    "compact placeholder.";
constexpr std::string_view kSoftCapDoc =
    "Character count that triggers hybrid compaction (LLM summarization of the oldest masked batch). Only fires "
    "when a provider is wired.";
constexpr std::string_view kHardCapDoc =
    "Absolute character limit. Exceeding this after compaction is a fatal `HardCapExceeded` error that stops "
    "the agent step.";
constexpr std::string_view kMinTailDoc = "Minimum recent turns preserved even under compaction pressure.";
constexpr std::string_view kServicesDoc =
    "Services configuration — external integrations that subscribe to the event bus.";
constexpr std::string_view kLangfuseDoc = "LangFuse observability service configuration.";
constexpr std::string_view kLangfuseBaseUrlDoc = "LangFuse API base URL.";
constexpr std::string_view kPublicKeyDoc = "Public key for Basic auth (supports `${env.*}` templates).";
constexpr std::string_view kSecretKeyDoc = "Secret key for Basic auth (supports `${env.*}` templates).";
constexpr std::string_view kBatchSizeDoc = "Max events to buffer before flushing to LangFuse.";
constexpr std::string_view kFlushIntervalDoc = "Max seconds between flushes.";
constexpr std::string_view kMcpServerDoc = "One entry in the top-level `mcp_servers:` list (ADR-0023).";
constexpr std::string_view kMcpNameDoc =
    "Logical server name. Becomes the `<server>` segment of every catalog id produced for this server. Must "
    "not contain `__`.";
constexpr std::string_view kMcpCommandDoc = "argv for the server subprocess. First element is the program.";
constexpr std::string_view kMcpEnvDoc =
    "Explicit environment variables. Parent env is **not** inherited by default (ADR-0023 §security posture).";
constexpr std::string_view kMcpAllowDoc =
    "Allow-list of tool names to import. Mutually exclusive with `deny`. Omitting both loads zero tools from "
    "the server with a startup warning (opt-in UX).";
constexpr std::string_view kMcpDenyDoc = "Deny-list of tool names to skip. Mutually exclusive with `allow`.";
constexpr std::string_view kMcpRequiresApprovalDoc =
    "If `true`, every tool imported from this server requires human approval by default (per-tool overrides "
    "still go through the policy engine). Defaults to `false`.";
constexpr std::string_view kMcpInitTimeoutDoc = "Timeout for the `initialize` handshake. Defaults to 10s.";
constexpr std::string_view kMcpCallTimeoutDoc =
    "Timeout for individual `tools/list` / `tools/call` requests. Defaults to 60s.";
constexpr std::string_view kMcpRestartFieldDoc =
    "Restart policy on subprocess crash. Absent = no auto-restart: a transport failure surfaces to the caller "
    "and the server stays down until the runtime is restarted.";
constexpr std::string_view kMcpRestartDoc =
    "Per-server restart policy (ADR-0023 §Lifecycle). Reactive: a crash is detected on the first `tools/call` "
    "after the subprocess exits, and the registry re-spawns + re-handshakes before retrying the call.";
constexpr std::string_view kMaxRestartsDoc =
    "Maximum number of restart attempts over the lifetime of the runtime. `0` or unset is equivalent to "
    "omitting `restart:`.";
constexpr std::string_view kBackoffDoc =
    "Per-attempt backoff in seconds. `[1, 5, 30]` means attempt 1 waits 1s, attempt 2 waits 5s, attempt 3 (and "
    "later, if any) waits 30s. Empty or unset defaults to `[1]`.";

}  // namespace

namespace detail {

const RecordDef<LlmConfig>& llm_def() {
  using R = LlmConfig;
  static const RecordDef<R> def{"LlmConfig", kLlmDoc, {
      text<R>("provider", &R::provider, {.required = true}),
      opt_text<R>("base_url", &R::base_url),
      text<R>("model", &R::model, {.required = true}),
      opt_text<R>("api_key", &R::api_key, {.secret = true}),
  }};
  return def;
}

const RecordDef<DefaultsConfig>& defaults_def() {
  using R = DefaultsConfig;
  static const RecordDef<R> def{"DefaultsConfig", kDefaultsDoc, {
      uint<R>("timeout_secs", &R::timeout_secs, IntKind::U64),
      uint<R>("max_iterations", &R::max_iterations, IntKind::Usize),
  }};
  return def;
}

const RecordDef<PolicyConfig>& policy_def() {
  using R = PolicyConfig;
  static const RecordDef<R> def{"PolicyConfig", {}, {
      flag<R>("enabled", &R::enabled),
      text_list<R>("allow", &R::allow, {.description = kAllowDoc}),
      text_list<R>("deny", &R::deny, {.description = kDenyDoc}),
      text_list<R>("require_approval", &R::require_approval, {.description = kRequireApprovalDoc}),
  }};
  return def;
}

const RecordDef<FileWriteContract>& file_write_def() {
  using R = FileWriteContract;
  static const RecordDef<R> def{"FileWriteContract", kFileWriteDoc, {
      text_list<R>("allowed_dirs", &R::allowed_dirs, {.description = kAllowedDirsDoc}),
      text_list<R>("deny_patterns", &R::deny_patterns, {.description = kDenyPatternsDoc}),
  }};
  return def;
}

const RecordDef<RateLimitConfig>& rate_limit_def() {
  using R = RateLimitConfig;
  static const RecordDef<R> def{"RateLimitConfig", kRateLimitDoc, {
      uint<R>("shell_commands_per_minute", &R::shell_commands_per_minute, IntKind::U32,
              {.description = kShellPerMinuteDoc}),
      uint<R>("web_requests_per_minute", &R::web_requests_per_minute, IntKind::U32,
              {.description = kWebPerMinuteDoc}),
  }};
  return def;
}

const RecordDef<ContractsConfig>& contracts_def() {
  using R = ContractsConfig;
  static const RecordDef<R> def{"ContractsConfig", kContractsDoc, {
      record<R>("file_write", &R::file_write, &file_write_def),
      record<R>("rate_limit", &R::rate_limit, &rate_limit_def),
  }};
  return def;
}

const RecordDef<ShellConfig>& shell_def() {
  using R = ShellConfig;
  static const RecordDef<R> def{"ShellConfig", kShellDoc, {
      uint<R>("idle_timeout_seconds", &R::idle_timeout_seconds, IntKind::U64, {.description = kIdleTimeoutDoc}),
      uint<R>("max_sessions", &R::max_sessions, IntKind::Usize, {.description = kMaxSessionsDoc}),
      text<R>("shell_path", &R::shell_path, {.description = kShellPathDoc}),
      flag<R>("interactive", &R::interactive, {.description = kInteractiveDoc}),
  }};
  return def;
}

const RecordDef<ContextWindowConfig>& context_def() {
  using R = ContextWindowConfig;
  static const RecordDef<R> def{"ContextWindowConfig", kContextDoc, {
      uint<R>("observation_window", &R::observation_window, IntKind::Usize, {.description = kObservationWindowDoc}),
      uint<R>("soft_cap_chars", &R::soft_cap_chars, IntKind::Usize, {.description = kSoftCapDoc}),
      uint<R>("hard_cap_chars", &R::hard_cap_chars, IntKind::Usize, {.description = kHardCapDoc}),
      uint<R>("min_tail_turns", &R::min_tail_turns, IntKind::Usize, {.description = kMinTailDoc}),
  }};
  return def;
}

const RecordDef<RuntimeConfig>& runtime_def() {
  using R = RuntimeConfig;
  static const RecordDef<R> def{"RuntimeConfig", kRuntimeDoc, {
      record<R>("shell", &R::shell, &shell_def, {.description = kRuntimeShellDoc}),
      record<R>("context", &R::context, &context_def, {.description = kRuntimeContextDoc}),
  }};
  return def;
}

const RecordDef<LangfuseConfig>& langfuse_def() {
  using R = LangfuseConfig;
  static const RecordDef<R> def{"LangfuseConfig", kLangfuseDoc, {
      text<R>("base_url", &R::base_url, {.description = kLangfuseBaseUrlDoc}),
      text<R>("public_key", &R::public_key, {.description = kPublicKeyDoc, .required = true}),
      text<R>("secret_key", &R::secret_key, {.description = kSecretKeyDoc, .required = true, .secret = true}),
      uint<R>("batch_size", &R::batch_size, IntKind::Usize, {.description = kBatchSizeDoc}),
      uint<R>("flush_interval_secs", &R::flush_interval_secs, IntKind::U64, {.description = kFlushIntervalDoc}),
  }};
  return def;
}

const RecordDef<ServicesConfig>& services_def() {
  using R = ServicesConfig;
  static const RecordDef<R> def{"ServicesConfig", kServicesDoc, {
      opt_record<R>("langfuse", &R::langfuse, &langfuse_def),
  }};
  return def;
}

const RecordDef<McpRestartConfig>& mcp_restart_def() {
  using R = McpRestartConfig;
  static const RecordDef<R> def{"McpRestartConfig", kMcpRestartDoc, {
      opt_uint<R>("max_restarts", &R::max_restarts, IntKind::U32, {.description = kMaxRestartsDoc}),
      opt_uint_list<R>("backoff_secs", &R::backoff_secs, IntKind::U64, {.description = kBackoffDoc}),
  }};
  return def;
}

const RecordDef<McpServerConfig>& mcp_server_def() {
  using R = McpServerConfig;
  static const RecordDef<R> def{"McpServerConfig", kMcpServerDoc, {
      text<R>("name", &R::name, {.description = kMcpNameDoc, .required = true}),
      text_list<R>("command", &R::command, {.description = kMcpCommandDoc, .required = true}),
      text_map<R>("env", &R::env, {.description = kMcpEnvDoc}),
      opt_text_list<R>("allow", &R::allow, {.description = kMcpAllowDoc}),
      opt_text_list<R>("deny", &R::deny, {.description = kMcpDenyDoc}),
      opt_flag<R>("requires_approval", &R::requires_approval, {.description = kMcpRequiresApprovalDoc}),
      opt_uint<R>("init_timeout_secs", &R::init_timeout_secs, IntKind::U64, {.description = kMcpInitTimeoutDoc}),
      opt_uint<R>("call_timeout_secs", &R::call_timeout_secs, IntKind::U64, {.description = kMcpCallTimeoutDoc}),
      opt_record<R>("restart", &R::restart, &mcp_restart_def, {.description = kMcpRestartFieldDoc}),
  }};
  return def;
}

const RecordDef<ProjectConfig>& project_def() {
  using R = ProjectConfig;
  static const RecordDef<R> def{"ProjectConfig", kProjectDoc, {
      text<R>("name", &R::name, {.required = true}),
      opt_text<R>("schema_version", &R::schema_version, {.description = kSchemaVersionDoc}),
      opt_text<R>("version", &R::version),
      text_map<R>("variables", &R::variables),
      opt_record<R>("llm", &R::llm, &llm_def),
      record<R>("defaults", &R::defaults, &defaults_def),
      record<R>("policy", &R::policy, &policy_def),
      record<R>("contracts", &R::contracts, &contracts_def),
      opt_record<R>("runtime", &R::runtime, &runtime_def),
      opt_record<R>("services", &R::services, &services_def),
      record_list<R>("mcp_servers", &R::mcp_servers, &mcp_server_def, {.description = kMcpServersDoc}),
      yaml_list<R>("connectors", &R::connectors),
      yaml_list<R>("outputs", &R::outputs),
      yaml_list<R>("approvals", &R::approvals),
      opt_text<R>("default_approval_channel", &R::default_approval_channel,
                  {.description = kDefaultApprovalChannelDoc}),
      opt_text<R>("store", &R::store, {.description = kStoreDoc}),
  }};
  return def;
}

}  // namespace detail

std::expected<ProjectConfig, core::ReadError> ProjectConfig::from_yaml(std::string_view text) {
  return read_document(text, project_def());
}

std::expected<ProjectConfig, ConfigError> ProjectConfig::from_yaml_file(const std::filesystem::path& path,
                                                                        std::string_view text) {
  return in_yaml_file(path, text, from_yaml(text));
}

nlohmann::json to_value(const FileWriteContract& c) { return record_value(file_write_def(), c); }
nlohmann::json to_value(const RateLimitConfig& c) { return record_value(rate_limit_def(), c); }

}  // namespace velk::config
