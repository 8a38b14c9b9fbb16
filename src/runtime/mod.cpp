/*
 * Assembles the engine of one project from its configuration and from parts a caller may bring
 * along. The builder's setters only store values; build() does the work in a fixed order, since
 * later parts are constructed from earlier ones: the bus from the store, the executor from the
 * catalog and shell pool, the tool host from all three. The first step that fails ends the build
 * with a one-line error, and the partly filled runtime is dropped. Tool calls of a run then go
 * through the tool host, which forwards them to the catalog, the executor or the shell pool.
 */
#include "runtime/mod.hpp"

#include <cstdlib>
#include <algorithm>
#include <set>
#include <system_error>
#include <fmt/format.h>
#include "events/store/factory.hpp"
#include "llm/factory.hpp"
#include "policy/command_policy.hpp"
#include "runtime/catalog_assembly.hpp"

namespace velk::runtime {

using engine::ToolExecutionContext;
using engine::ToolOutcome;
using engine::ToolCatalog;
using engine::ToolCatalogPtr;

namespace {

// Holds no state but its three shared pointers. The catalog and the executor are dereferenced
// without a check and so must not be null; the pool may be, as the two shell methods test for it.
class RuntimeToolHost final : public ToolHost {
 public:
  RuntimeToolHost(ToolCatalogPtr catalog, ActionExecutorPtr executor, ShellSessionPoolPtr pool)
      : catalog_(std::move(catalog)), executor_(std::move(executor)), pool_(std::move(pool)) {}
  std::vector<llm::ToolDefinition> resolve_agent_tools(const std::vector<std::string>& names) const override {
    return catalog_->resolve_agent_tools(names);
  }
  rezu::Intention intention_for(std::string_view tool, std::string_view arguments) const override {
    return catalog_->intention_for(tool, arguments);
  }
  bool requires_approval(std::string_view tool) const override { return catalog_->requires_approval(tool); }
  ToolOutcome execute(std::string_view tool, std::string_view arguments, const ToolExecutionContext& ctx,
                      std::stop_token stop) override {
    return executor_->execute(tool, arguments, ctx, stop);
  }
  std::shared_ptr<rezu::HeldShell> hold_shell(std::string_view stream_id) override {
    if (!pool_) return nullptr;
    return pool_->hold(std::string(stream_id));
  }
  void close_shell_session(std::string_view stream_id, std::string_view reason) override {
    if (pool_) pool_->close_session(std::string(stream_id), reason);
  }

 private:
  ToolCatalogPtr catalog_;
  ActionExecutorPtr executor_;
  ShellSessionPoolPtr pool_;
};

// Resolves the configured backend, makes its directory and opens it. A Postgres backend is turned
// down before anything is touched on disk, because this path is synchronous.
std::expected<events::EventStorePtr, std::string> open_project_store(const config::ProjectConfig& project,
                                                                     const std::filesystem::path& root) {
  auto backend = config::store_backend(project, root);
  if (!backend) return std::unexpected(fmt::format(fmt::runtime(kErrProjectStore), backend.error().message()));
  if (backend->is_postgres())
    return std::unexpected(fmt::format(fmt::runtime(kErrStoreNeedsAsync), backend->debug_string()));
  auto parent = backend->path().parent_path();
  // A bare file name such as "events.db" has an empty parent path, so there is no directory to
  // make. A directory that already exists is not an error.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format(fmt::runtime(kErrStoreDirectory), parent.string(), ec.message()));
  }
  auto store = events::open_store(*backend);
  if (!store) return std::unexpected(fmt::format(fmt::runtime(kErrOpenStore), store.error().message()));
  return std::move(*store);
}

// The project's `.env` and the other loaded ones, as absolute paths, each once.
std::vector<std::string> protected_env_files(const std::filesystem::path& root,
                                             const std::vector<std::filesystem::path>& loaded) {
  std::vector<std::string> out;
  auto add = [&](const std::filesystem::path& p) {
    std::error_code ec;
    // Normalising works on the text alone: "/p/./.env" and "/p/x/../.env" both become "/p/.env"
    // and are kept once, while links are not resolved. A relative path is taken from the current
    // directory, not from the project root.
    std::string text = std::filesystem::absolute(p, ec).lexically_normal().string();
    if (ec) return;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  add(root / ".env");
  for (const auto& p : loaded) add(p);
  return out;
}

}  // namespace

std::shared_ptr<ToolHost> make_tool_host(ToolCatalogPtr catalog, ActionExecutorPtr executor,
                                         ShellSessionPoolPtr shell_pool) {
  return std::make_shared<RuntimeToolHost>(std::move(catalog), std::move(executor), std::move(shell_pool));
}

RuntimeBuilder::RuntimeBuilder(config::Workspace workspace, std::filesystem::path project_root)
    : workspace_(std::move(workspace)), project_root_(config::absolute_project_root(project_root)) {}

RuntimeBuilder& RuntimeBuilder::approval_channel(std::string name) {
  approval_channel_ = std::move(name);
  return *this;
}
RuntimeBuilder& RuntimeBuilder::watcher_settings(WatcherSettings settings) {
  watcher_settings_ = settings;
  return *this;
}
// A null pointer counts as no override here and in the four setters below, since build() tests the
// pointer itself.
RuntimeBuilder& RuntimeBuilder::store(events::EventStorePtr store) {
  store_ = std::move(store);
  return *this;
}
RuntimeBuilder& RuntimeBuilder::bus(events::EventBusPtr bus) {
  bus_ = std::move(bus);
  return *this;
}
RuntimeBuilder& RuntimeBuilder::provider(std::shared_ptr<const llm::LlmProvider> provider) {
  provider_ = std::move(provider);
  return *this;
}
RuntimeBuilder& RuntimeBuilder::executor(ActionExecutorPtr executor) {
  executor_ = std::move(executor);
  return *this;
}
RuntimeBuilder& RuntimeBuilder::tools(std::shared_ptr<ToolHost> tools) {
  tools_ = std::move(tools);
  return *this;
}
RuntimeBuilder& RuntimeBuilder::loaded_env_files(std::vector<std::filesystem::path> files) {
  loaded_env_files_ = std::move(files);
  return *this;
}

// The last step moves workspace_ into the runtime, so a builder serves for one successful build.
std::expected<RuntimePtr, std::string> RuntimeBuilder::build(mcp::McpStartResult mcp) {
  auto rt = std::make_shared<Runtime>();
  const auto& project = workspace_.project;

  // 1. Event store.
  if (store_) {
    // A store brought along means that the configured one is neither opened nor has its directory
    // made.
    rt->store = store_;
  } else {
    auto store = open_project_store(project, project_root_);
    if (!store) return std::unexpected(std::move(store.error()));
    rt->store = std::move(*store);
  }
  // 2. Event bus.
  rt->bus = bus_ ? bus_ : events::EventBus::create(rt->store);

  // 3. Policy and orchestrator; patterns that do not compile are left out.
  auto command_policy = std::make_shared<const policy::CommandPolicy>(project.policy);
  // Stays empty unless the configuration names an SQLite file. A Postgres or unresolvable backend
  // gets this far only with an injected store, as open_project_store has otherwise ended the
  // build, so no error is raised here.
  std::optional<std::string> store_file;
  if (auto backend = config::store_backend(project, project_root_); backend && backend->is_sqlite()) {
    store_file = backend->path().string();
  }
  // Made once and given to both the orchestrator and the standard executor, so that the two work
  // from the same list.
  const std::vector<std::string> protected_reads = protected_env_files(project_root_, loaded_env_files_);
  rt->orchestrator = std::make_shared<const rezu::Orchestrator>(
      project.contracts.file_write, project_root_.string(), command_policy, store_file, protected_reads);
  rt->orchestrator_handle = rezu::OrchestratorHandle{rt->orchestrator, rt->bus};

  // 4. LLM provider.
  if (provider_) {
    rt->provider = provider_;
  } else if (!project.llm) {
    return std::unexpected(std::string(kErrNoLlmSection));
  } else {
    // The values `${env.NAME}` put into the llm: section never show in an error.
    std::vector<std::string> hidden;
    for (const auto& ref : project.env_substituted) {
      // A field such as "llm.x" passes and "store.x" does not: only values that went into the
      // provider's own section are collected.
      if (!ref.field.starts_with("llm.")) continue;
      // An unset variable gives null and adds nothing. The value is copied at once, because a
      // later change to the environment may invalidate the pointer.
      if (const char* value = std::getenv(ref.name.c_str())) hidden.emplace_back(value);
    }
    auto provider = llm::make_provider(*project.llm, std::move(hidden));
    if (!provider) return std::unexpected(fmt::format(fmt::runtime(kErrProvider), provider.error().display()));
    rt->provider = std::move(*provider);
  }

  // 5. Tool catalog.
  auto catalog = assemble_tool_catalog(workspace_.tools, mcp.server_tools, project_root_);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // Shared and const from here on: the name check below, the executor and the tool host all use
  // this one catalog.
  rt->catalog = std::make_shared<const ToolCatalog>(std::move(*catalog));
  // Names that validation let pass because Python tools were still to load.
  if (auto checked = workspace_.check_loaded_tools([&](std::string_view name) { return rt->catalog->contains(name); });
      !checked) {
    return std::unexpected(checked.error().message());
  }

  // 6. Shell pool and its idle reaper.
  const config::ShellConfig shell = project.runtime ? project.runtime->shell : config::ShellConfig{};
  // These are the names of variables, not their values; the set holds each name once.
  const std::set<std::string> secrets = config::secret_env_names(workspace_.env_references);
  rt->shell_pool = ShellSessionPool::create(shell, rt->bus, std::vector<std::string>(secrets.begin(), secrets.end()));
  rt->shell_reaper = ShellSessionPool::spawn_reaper(rt->shell_pool);

  // 7. Executor.
  rt->executor = executor_ ? executor_
                           : std::make_shared<StandardActionExecutor>(rt->catalog, rt->shell_pool, mcp.registry,
                                                                      project.contracts.file_write.allowed_dirs,
                                                                      protected_reads);
  // The default host wraps rt->executor, so an injected executor is reached through it. An
  // injected host replaces only this field; the catalog, pool and executor are still built and
  // kept in the runtime.
  rt->tools = tools_ ? tools_ : make_tool_host(rt->catalog, rt->executor, rt->shell_pool);
  // Moved only now because the standard executor above is handed the same registry; moving it
  // earlier would pass on an empty pointer.
  rt->mcp_registry = std::move(mcp.registry);

  rt->watcher_settings = watcher_settings_.value_or(WatcherSettings{});
  rt->project_root = project_root_;
  rt->approval_channel = approval_channel_;
  rt->approval_timeout = rezu::kDefaultApprovalTimeout;
  // Must stay behind every use of `project`, which is a reference into workspace_ and would read
  // moved-from data after this line.
  rt->workspace = std::make_shared<const config::Workspace>(std::move(workspace_));
  return rt;
}

}  // namespace velk::runtime
