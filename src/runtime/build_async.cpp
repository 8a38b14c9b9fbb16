#include "runtime/build_async.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "config/workspace.hpp"
#include "connectors/cron.hpp"
#include "connectors/cursor_store.hpp"
#include "connectors/http_inbound.hpp"
#include "connectors/http_poll.hpp"
#include "connectors/inbound.hpp"
#include "connectors/sinks.hpp"
#include "plugin/registry.hpp"
#include "runtime/shutdown.hpp"

namespace velk::runtime {
namespace {

using connectors::Connector;
using connectors::OutputSink;

template <class T>
class FnFactory : public plugin::PluginFactory<T> {
 public:
  using Fn = std::function<std::expected<std::unique_ptr<T>, std::string>(const config::YamlValue&)>;
  FnFactory(std::string_view type, Fn fn) : type_(type), fn_(std::move(fn)) {}
  std::string_view type_name() const override { return type_; }
  std::expected<std::unique_ptr<T>, std::string> build(const std::string&,
                                                       const config::YamlValue& entry) const override {
    return fn_(entry);
  }

 private:
  std::string_view type_;
  Fn fn_;
};

plugin::PluginRegistry<Connector> connector_registry() {
  plugin::PluginRegistry<Connector> r;
  r.register_factory(std::make_unique<FnFactory<Connector>>("http_inbound", connectors::build_http_inbound));
  r.register_factory(std::make_unique<FnFactory<Connector>>("http_poll", connectors::build_http_poll));
  r.register_factory(std::make_unique<FnFactory<Connector>>("cron", connectors::build_cron));
  r.register_factory(std::make_unique<FnFactory<Connector>>("file_read", connectors::build_file_read));
  r.register_factory(std::make_unique<FnFactory<Connector>>(
      "stdin", [](const config::YamlValue& e) { return connectors::build_stdin(e); }));
  return r;
}

plugin::PluginRegistry<OutputSink> output_registry() {
  plugin::PluginRegistry<OutputSink> r;
  r.register_factory(std::make_unique<FnFactory<OutputSink>>("file_append", connectors::build_file_append));
  r.register_factory(std::make_unique<FnFactory<OutputSink>>(
      "stdout", [](const config::YamlValue& e) { return connectors::build_stdout(e); }));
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
