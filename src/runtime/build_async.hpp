// The build that the commands use: the synchronous build, then the cursor
// store and the `connectors:` and `outputs:` entries started as tasks whose
// handles the runtime keeps.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "runtime/mod.hpp"

namespace velk::runtime {

inline constexpr std::string_view kErrCursorStore = "failed to open cursor store: {}";
inline constexpr std::string_view kErrConnectorsSection = "connectors: {}";
inline constexpr std::string_view kErrOutputsSection = "outputs: {}";
// Written to standard error for an entry that was built but failed to start.
inline constexpr std::string_view kPluginStartFailedLine = "{}: {}\n";

// A project without connectors, outputs and tool servers builds exactly as
// RuntimeBuilder::build and opens no cursor store. Otherwise the cursor store
// <root>/.velk/connectors.db is opened, and each section is built whole (the
// first refused entry fails the build) before its entries are started in
// order. An entry that fails to start is left out with a line on standard
// error. When the outputs are refused, the connectors already started are
// stopped before the error returns.
std::expected<RuntimePtr, std::string> build_async(RuntimeBuilder builder);

}  // namespace velk::runtime
