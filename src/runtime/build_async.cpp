#include "runtime/build_async.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "config/workspace.hpp"
#include "connectors/cursor_store.hpp"
#include "connectors/factories.hpp"
#include "plugin/registry.hpp"
#include "runtime/shutdown.hpp"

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

template <class T>
void start_all(typename plugin::PluginRegistry<T>::Built& built, const connectors::ConnectorContext& ctx,
               Runtime& rt) {
  for (auto& [name, object] : built) {
    auto handle = object->start(name, ctx);
    if (!handle) {
      std::fputs(fmt::format(fmt::runtime(kPluginStartFailedLine), name, handle.error().message()).c_str(), stderr);
      continue;
    }
    std::lock_guard lock(*rt.plugin_handles_mu);
    rt.plugin_handles->push_back(std::move(*handle));
  }
}

}  // namespace

std::expected<RuntimePtr, std::string> build_async(RuntimeBuilder builder) {
  auto rt = builder.build();
  if (!rt) return rt;
  Runtime& runtime = **rt;
  const auto& project = runtime.workspace->project;
  std::vector<config::YamlValue> connector_entries = project.connectors;
  std::vector<config::YamlValue> output_entries = project.outputs;
  if (connector_entries.empty() && output_entries.empty() && project.mcp_servers.empty()) return rt;

  auto store_backend = config::store_backend(project, runtime.project_root);
  if (!store_backend) return std::unexpected(fmt::format(fmt::runtime(kErrProjectStore), store_backend.error().message()));
  auto cursors = connectors::SqliteCursorStore::open(runtime.project_root, *store_backend);
  if (!cursors) return std::unexpected(fmt::format(fmt::runtime(kErrCursorStore), cursors.error().message()));
  connectors::ConnectorContext ctx{runtime.project_root, runtime.bus, *cursors};

  if (!connector_entries.empty()) {
    auto built = connector_registry().build_all(connector_entries);
    if (!built) return std::unexpected(fmt::format(fmt::runtime(kErrConnectorsSection), built.error().display()));
    start_all<Connector>(*built, ctx, runtime);
  }
  if (!output_entries.empty()) {
    auto built = output_registry().build_all(output_entries);
    if (!built) {
      stop_plugins(runtime);
      return std::unexpected(fmt::format(fmt::runtime(kErrOutputsSection), built.error().display()));
    }
    start_all<OutputSink>(*built, ctx, runtime);
  }
  return rt;
}

}  // namespace velk::runtime
