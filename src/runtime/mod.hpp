// The assembled engine of one project, and its synchronous build.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "config/workspace.hpp"
#include "connectors/connector.hpp"
#include "core/task.hpp"
#include "engine/tools.hpp"
#include "events/bus.hpp"
#include "events/store/store.hpp"
#include "llm/provider.hpp"
#include "mcp/registry.hpp"
#include "rezu/orchestrator.hpp"
#include "runtime/action_executor.hpp"
#include "runtime/shell_session.hpp"
#include "runtime/tool_host.hpp"

namespace velk::runtime {

inline constexpr std::string_view kErrProjectStore = "project.store: {}";
inline constexpr std::string_view kErrStoreNeedsAsync =
    "project.store backend {} requires async open \xE2\x80\x94 call RuntimeBuilder::build_async or inject a "
    "pre-built store";
inline constexpr std::string_view kErrStoreDirectory = "failed to create store directory {}: {}";
inline constexpr std::string_view kErrOpenStore = "failed to open event store: {}";
inline constexpr std::string_view kErrNoLlmSection =
    "no 'llm' section in project.yml \xE2\x80\x94 configure a provider to run pipelines";
inline constexpr std::string_view kErrProvider = "failed to create LLM provider: {}";

// Settings of the store watcher that `velk serve` starts.
struct WatcherSettings {
  std::optional<std::uint64_t> lag_threshold = 4096;
  std::chrono::milliseconds poll_interval{100};
  std::uint64_t batch_limit = 256;
  std::uint64_t max_batches_per_tick = 16;
};

// Everything a pipeline run needs, in shared ownership. Built once; the
// shared parts are safe for concurrent use by the steps of many runs.
struct Runtime {
  WatcherSettings watcher_settings;
  std::filesystem::path project_root;
  std::optional<std::string> approval_channel;
  std::chrono::milliseconds approval_timeout = rezu::kDefaultApprovalTimeout;
  std::shared_ptr<const config::Workspace> workspace;
  events::EventStorePtr store;
  events::EventBusPtr bus;
  std::shared_ptr<const rezu::Orchestrator> orchestrator;
  rezu::OrchestratorHandle orchestrator_handle;
  std::shared_ptr<const llm::LlmProvider> provider;
  engine::ToolCatalogPtr catalog;
  ShellSessionPoolPtr shell_pool;
  ActionExecutorPtr executor;
  // The catalog, executor and shell sessions, as the run handler uses them.
  std::shared_ptr<ToolHost> tools;
  std::shared_ptr<mcp::McpRegistry> mcp_registry;
  // The shell pool's idle reaper (holds only a weak reference to the pool).
  core::Task shell_reaper;
  // Started connectors and outputs, in start order.
  // Guards `plugin_handles` (filled by the asynchronous build, emptied at shut-down).
  std::shared_ptr<std::mutex> plugin_handles_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<connectors::PluginHandle>> plugin_handles =
      std::make_shared<std::vector<connectors::PluginHandle>>();

  // The project root as text (what Runtime.project_root shows).
  std::string project_root_text() const { return project_root.string(); }
};

using RuntimePtr = std::shared_ptr<Runtime>;

class RuntimeBuilder {
 public:
  RuntimeBuilder(config::Workspace workspace, std::filesystem::path project_root);

  // The approval channel name of the runtime (replaces an earlier one).
  RuntimeBuilder& approval_channel(std::string name);
  RuntimeBuilder& watcher_settings(WatcherSettings settings);
  // Parts a caller brings along; each replaces what the build would make.
  RuntimeBuilder& store(events::EventStorePtr store);
  RuntimeBuilder& bus(events::EventBusPtr bus);
  RuntimeBuilder& provider(std::shared_ptr<const llm::LlmProvider> provider);
  RuntimeBuilder& executor(ActionExecutorPtr executor);
  // Replaces the whole tool side the run handler sees (tests).
  RuntimeBuilder& tools(std::shared_ptr<ToolHost> tools);
  // The `.env` files loaded into the environment besides the project's own
  // (`<root>/.env`, always protected): reading any of them needs a person.
  RuntimeBuilder& loaded_env_files(std::vector<std::filesystem::path> files);
  // Each connector entry (but stdin, the process's own input) starts only
  // when this process takes its claim on the SQLite store: one process of a
  // store ingests an entry at a time (serve).
  RuntimeBuilder& claim_connectors() {
    claim_connectors_ = true;
    return *this;
  }
  bool claims_connectors() const { return claim_connectors_; }

  // What the builder holds so far (for the asynchronous build).
  const config::ProjectConfig& project() const { return workspace_.project; }
  const std::filesystem::path& project_root() const { return project_root_; }
  const events::EventStorePtr& store_override() const { return store_; }
  const events::EventBusPtr& bus_override() const { return bus_; }

  // Assembles the runtime on the calling thread: store, bus, policy and
  // orchestrator, provider, tool catalog (with the tools of MCP servers
  // started before), shell pool with its idle reaper, executor. Publishes
  // nothing. The error is one line. The shells do not inherit the variables
  // the configuration names by `${env.NAME}` (see config::secret_env_names).
  std::expected<RuntimePtr, std::string> build(mcp::McpStartResult mcp = {});

 private:
  config::Workspace workspace_;
  std::filesystem::path project_root_;
  std::optional<std::string> approval_channel_;
  std::optional<WatcherSettings> watcher_settings_;
  events::EventStorePtr store_;
  events::EventBusPtr bus_;
  std::shared_ptr<const llm::LlmProvider> provider_;
  ActionExecutorPtr executor_;
  std::shared_ptr<ToolHost> tools_;
  std::vector<std::filesystem::path> loaded_env_files_;
  bool claim_connectors_ = false;
};

// The tool side over a runtime's catalog, executor and shell pool.
std::shared_ptr<ToolHost> make_tool_host(engine::ToolCatalogPtr catalog, ActionExecutorPtr executor,
                                         ShellSessionPoolPtr shell_pool);

}  // namespace velk::runtime
