// The factories of the connector and output types, for the plugin registries
// of a runtime's `connectors:` and `outputs:` sections.
#pragma once

#include "connectors/connector.hpp"
#include "plugin/registry.hpp"

namespace velk::connectors {

// Registers "http_inbound", "http_poll", "cron", "file_read" and "stdin".
void register_connector_factories(plugin::PluginRegistry<Connector>& registry);
// Registers "http_post", "file_append" and "stdout".
void register_output_factories(plugin::PluginRegistry<OutputSink>& registry);

}  // namespace velk::connectors
