// `velk mcp probe`: start one tool server, list what it advertises, stop it.
#pragma once
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "config/project.hpp"

namespace velk::cli {

inline constexpr std::string_view kProbeSpawning = "probe: spawning {} via {}\n";
inline constexpr std::string_view kProbeHandshakeOk = "probe: handshake ok\n";
inline constexpr std::string_view kProbeConnectFailed = "connect failed: {}";
inline constexpr std::string_view kProbeListFailed = "tools/list failed: {}";
inline constexpr std::string_view kProbeAdvertises = "server '{}' advertises {} tool(s):\n";
inline constexpr std::string_view kProbeToolLine = "  - {} \xE2\x80\x94 {}\n";
// After a failed handshake, one line per line the server wrote last on its
// standard error (at most 20), following the error line.
inline constexpr std::string_view kProbeServerStderr = "\nserver stderr: {}";

// The text up to the first line break, white space trimmed at both ends.
std::string_view first_description_line(std::string_view description);

// Progress lines go to standard error, the tool listing to standard output.
// Names and descriptions the server gives are printed with their control
// characters escaped.
Outcome mcp_probe(const config::McpServerConfig& server);

}  // namespace velk::cli
