// What every connector and output shares: the two interfaces, the context
// they are started with, the handle a start yields, and the publishing rule
// of inbound messages.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/cursor_store.hpp"
#include "connectors/error.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "events/bus.hpp"

namespace velk::connectors {

// Handed to each start. Copies share the bus and the cursor store.
struct ConnectorContext {
  std::filesystem::path project_root;
  events::EventBusPtr bus;
  std::shared_ptr<CursorStore> cursor_store;

  // A configured path: used as it stands when it begins with "/", otherwise
  // appended to the project root with one "/" between the two.
  std::filesystem::path resolve(std::string_view configured) const;

  // Publishes one inbound message: `UserMessageReceived` (the user message
  // `content`, `connector` = name) and, when `pipeline` is set and the first
  // publish succeeded, `PipelineRequested {pipeline, {pipeline_input: content}}`.
  // Both go to `stream_id` (else `name`) with source `name` and one new
  // correlation id. Failed publishes are dropped.
  void publish_inbound(const std::string& name, const std::string& content,
                       const std::optional<std::string>& stream_id, const std::optional<std::string>& pipeline,
                       const std::string& pipeline_input) const;

  // Publishes one delivery event of an output: the given kind on `stream_id`,
  // with `correlation_id` and `source`, no causation id. A failed publish is
  // dropped.
  void emit(events::EventKind kind, const std::string& source, const std::string& stream_id,
            const std::optional<core::Uuid>& correlation_id) const;
};

// A started connector or output. `cancel` is the task's own token: cancelling
// it ends that task alone, at its next wait.
struct PluginHandle {
  std::string name;
  std::string_view plugin_type;
  std::stop_source cancel;
  core::Task task;
};

using StartResult = std::expected<PluginHandle, ConnectorError>;

// An inbound connector: its decoded configuration. Needed only until start
// has returned; the task holds copies of everything it uses.
class Connector {
 public:
  virtual ~Connector() = default;
  // The type string ("cron", "stdin", "file_read", ...).
  virtual std::string_view name() const = 0;
  virtual StartResult start(std::string name, ConnectorContext ctx) = 0;
};

// An output: subscribes to the bus in its start.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual std::string_view name() const = 0;
  virtual StartResult start(std::string name, ConnectorContext ctx) = 0;
};

// Spawns `body` as a task with a token of its own and wraps it in a handle.
PluginHandle spawn_plugin(std::string name, std::string_view type, std::function<void(std::stop_token)> body);

}  // namespace velk::connectors
