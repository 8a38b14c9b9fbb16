#include "runtime/build_async.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <optional>
#include <type_traits>
#include <variant>

#include "config/workspace.hpp"
#include "core/text.hpp"
#include "connectors/cursor_store.hpp"
#include "connectors/factories.hpp"
#include "plugin/registry.hpp"
#include "events/store/factory.hpp"
#include "mcp/registry.hpp"
#include "runtime/connector_claim.hpp"
#include "runtime/mcp_startup.hpp"

namespace velk::runtime {
namespace {

using connectors::Connector;
using connectors::OutputSink;

plugin::PluginRegistry<Connector> connector_registry() {
  plugin::PluginRegistry<Connector> r;
  connectors::register_connector_factories(r);
  return r;
}

plugin::PluginRegistry<OutputSink> output_registry() {
  plugin::PluginRegistry<OutputSink> r;
  connectors::register_output_factories(r);
  return r;
}

void say(std::FILE* err, const std::string& line) {
  std::fputs(line.c_str(), err);
  std::fflush(err);
}

// `claims_on`: the store's database when each entry must first be claimed.
template <class T>
void start_all(typename plugin::PluginRegistry<T>::Built& built, const connectors::ConnectorContext& ctx,
               Runtime& rt, std::FILE* err, const std::optional<std::filesystem::path>& claims_on = std::nullopt) {
  for (auto& [name, object] : built) {
    std::shared_ptr<void> claim;
    if (claims_on && object->name() != "stdin") {
      auto taken = take_connector_claim(*claims_on, name);
      if (auto* held = std::get_if<core::FileClaimHeld>(&taken)) {
        say(err, fmt::format(fmt::runtime(kConnectorLeftLine), core::one_line(name), object->name(), held->holder));
        continue;
      }
      if (auto* failed = std::get_if<core::FileClaimFailed>(&taken)) {
        say(err, fmt::format(fmt::runtime(kConnectorClaimFailedLine), core::one_line(name), object->name(),
                             core::one_line(failed->file), failed->reason));
        continue;
      }
      claim = std::get<core::FileClaimTaken>(std::move(taken)).hold;
    }
    auto handle = object->start(name, ctx);
    if (!handle) {
      const std::string line = fmt::format(fmt::runtime(kPluginStartFailedLine), core::one_line(name),
                                           core::one_line(handle.error().message()));
      std::fputs(line.c_str(), err);
      std::fflush(err);
      continue;
    }
    handle->is_output = std::is_same_v<T, OutputSink>;
    handle->claim = std::move(claim);
    std::lock_guard lock(*rt.plugin_handles_mu);
    rt.plugin_handles->push_back(std::move(*handle));
  }
}

// The bus of the build: the builder's, or a new one over the builder's
// store or the store the project names.
std::expected<events::EventBusPtr, std::string> open_bus(const RuntimeBuilder& builder,
                                                         const config::ProjectConfig& project,
                                                         const std::filesystem::path& root) {
  if (builder.bus_override()) return builder.bus_override();
  events::EventStorePtr store = builder.store_override();
  if (!store) {
    auto backend = config::store_backend(project, root);
    if (!backend) return std::unexpected(fmt::format(fmt::runtime(kErrProjectStore), backend.error().message()));
    if (!backend->is_postgres()) {
      auto parent = backend->path().parent_path();
      if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(fmt::format(fmt::runtime(kErrStoreDirectory), parent.string(), ec.message()));
      }
    }
    auto opened = events::open_store_async(*backend);
    if (!opened) return std::unexpected(fmt::format(fmt::runtime(kErrOpenStore), opened.error().message()));
    store = std::move(*opened);
  }
  return events::EventBus::create(std::move(store));
}

}  // namespace

std::expected<RuntimePtr, std::string> build_async(RuntimeBuilder builder,
                                                   const std::function<void(const events::EventBusPtr&)>& on_bus,
                                                   std::FILE* err) {
  const std::filesystem::path root = builder.project_root();
  const config::ProjectConfig& project = builder.project();
  const std::vector<config::McpServerConfig> servers = project.mcp_servers;
  const std::vector<config::YamlValue> connector_entries = project.connectors;
  const std::vector<config::YamlValue> output_entries = project.outputs;
  const std::vector<config::EnvReference> project_env = project.env_as_written;
  const std::vector<config::EnvReference> project_env_set = project.env_substituted;
  if (connector_entries.empty() && output_entries.empty() && servers.empty()) return builder.build();

  // 1. The bus the servers report on, and that the runtime then uses.
  auto bus = open_bus(builder, project, root);
  if (!bus) return std::unexpected(std::move(bus.error()));
  if (on_bus) on_bus(*bus);

  // 2-3. Tool servers; the ones that failed are reported before the build,
  // as events and on standard error.
  mcp::McpStartResult started;
  if (!servers.empty()) {
    auto r = start_mcp_servers(servers, root.string(), *bus);
    if (!r) return std::unexpected(std::move(r.error()));
    started = std::move(*r);
    const std::string report = mcp_startup_report(servers, started.failures);
    std::fputs(report.c_str(), err);
    std::fflush(err);
  }

  // 4. Where the cursor store goes depends on the store setting.
  auto store_backend = config::store_backend(project, root);
  if (!store_backend) return std::unexpected(fmt::format(fmt::runtime(kErrProjectStore), store_backend.error().message()));

  // 5. The synchronous build over that bus, with the servers' tools. A
  // failure releases the servers (their process groups are killed).
  builder.bus(*bus);
  auto rt = builder.build(std::move(started));
  if (!rt) return rt;
  Runtime& runtime = **rt;

  // 6. The servers that made it into the runtime.
  if (runtime.mcp_registry) announce_mcp_servers(*runtime.mcp_registry, *runtime.catalog, runtime.bus);

  // 7. Cursor store.
  auto cursors = connectors::SqliteCursorStore::open(runtime.project_root, *store_backend);
  if (!cursors) return std::unexpected(fmt::format(fmt::runtime(kErrCursorStore), cursors.error().message()));
  connectors::ConnectorContext ctx{runtime.project_root, runtime.bus, *cursors, err};

  // 8-9. Both sections are built whole before anything starts, so that a
  // refused entry of either leaves nothing running. Every output subscribes
  // before the first connector starts: what a connector publishes at once
  // waits in the outputs' queues until they have started. The handles keep
  // the start order, connectors first.
  using ConnectorsBuilt = plugin::PluginRegistry<Connector>::Built;
  using OutputsBuilt = plugin::PluginRegistry<OutputSink>::Built;
  ConnectorsBuilt connectors_built;
  OutputsBuilt outputs_built;
  if (!connector_entries.empty()) {
    auto built = connector_registry().build_all(connector_entries);
    if (!built)
      return std::unexpected(fmt::format(fmt::runtime(kErrConnectorsSection),
                                         plugin::explained_display(built.error(), "connectors", project_env,
                                                                   project_env_set)));
    connectors_built = std::move(*built);
  }
  if (!output_entries.empty()) {
    auto built = output_registry().build_all(output_entries);
    if (!built)
      return std::unexpected(fmt::format(fmt::runtime(kErrOutputsSection),
                                         plugin::explained_display(built.error(), "outputs", project_env,
                                                                   project_env_set)));
    outputs_built = std::move(*built);
  }
  for (auto& [name, output] : outputs_built) output->subscribe_early(*runtime.bus);
  std::optional<std::filesystem::path> claims_on;
  if (builder.claims_connectors() && !store_backend->is_postgres()) claims_on = store_backend->path();
  start_all<Connector>(connectors_built, ctx, runtime, err, claims_on);
  start_all<OutputSink>(outputs_built, ctx, runtime, err);
  return rt;
}

}  // namespace velk::runtime
