// The build that the commands use: the project's MCP servers started before
// the synchronous build, then the cursor store and the `connectors:` and
// `outputs:` entries started as tasks whose handles the runtime keeps.
#pragma once
#include <cstdio>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/mod.hpp"

namespace velk::runtime {

inline constexpr std::string_view kErrCursorStore = "failed to open cursor store: {}";
inline constexpr std::string_view kErrConnectorsSection = "connectors: {}";
inline constexpr std::string_view kErrOutputsSection = "outputs: {}";
// Written to standard error for an entry that was built but failed to start
// (name and error with their control characters escaped).
inline constexpr std::string_view kPluginStartFailedLine = "{}: {}\n";

// A project without connectors, outputs and tool servers builds exactly as
// RuntimeBuilder::build and opens no cursor store. Otherwise the build opens
// its own store and bus (unless the builder brings them), checks and starts
// the project's MCP servers on that bus (McpServerDisconnected for each that
// failed; on standard error each such server's line and a warning for each
// entry without `allow` or `deny`, see mcp_startup_report), runs the synchronous build with their tools, announces the
// started servers (McpServerConnected), opens the cursor store
// <root>/.velk/connectors.db, and builds both sections whole (the first
// refused entry fails the build before anything has started). Every output
// then takes its subscription, the connectors start in order, and the
// outputs after them, each handling what its subscription held meanwhile.
// An entry that fails to start is left out with a line on standard error.
// A failed build releases the started servers.
// `on_bus`, when given, is called with the build's bus before any server,
// connector or output starts (not on the plain road, which starts none): a
// caller subscribes there to see everything they publish.
// `err` receives the lines said on standard error above.
std::expected<RuntimePtr, std::string> build_async(
    RuntimeBuilder builder, const std::function<void(const events::EventBusPtr&)>& on_bus = {},
    std::FILE* err = stderr);

}  // namespace velk::runtime
