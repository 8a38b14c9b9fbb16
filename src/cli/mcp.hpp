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

// The text up to the first line break, white space trimmed at both ends.
std::string first_description_line(std::string_view description);

// Progress lines go to standard error, the tool listing to standard output.
Outcome mcp_probe(const config::McpServerConfig& server);

}  // namespace velk::cli
