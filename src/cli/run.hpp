// `velk run`: one pipeline of a project, once, in the foreground.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "runtime/mod.hpp"

namespace velk::cli {

inline constexpr std::string_view kErrInvalidInput = "invalid input '{}': expected KEY=VALUE format";
inline constexpr std::string_view kErrFailingSteps = "pipeline had failing steps";
inline constexpr std::string_view kErrPipelineMissing = "pipeline '{}' not found. Available: {}";
// What a stopped command prints, and its exit status: 128 + SIGINT after
// Ctrl-C, 128 + SIGTERM after a termination request.
inline constexpr std::string_view kInterruptedLine = "error: interrupted\n";
inline constexpr int kInterruptedStatus = 130;
inline constexpr int kTerminatedStatus = 143;

// The `-i` values as a map: split at the first "=", later keys win.
std::expected<std::map<std::string, std::string>, std::string> parse_run_inputs(const std::vector<std::string>& values);

Outcome run_command_run(const Run& cmd, const std::filesystem::path& root);

// Says on standard error, before a run of `pipeline`, which MCP tools its
// agents list that the runtime does not offer (runtime::unavailable_mcp_tool_warnings).
void warn_unavailable_mcp_tools(const runtime::Runtime& rt, const std::string& pipeline);

// Runs `body` with a stop token that SIGINT or SIGTERM fires (core's
// InterruptScope). When one of them arrived and the body ended with the
// error "interrupted", "error: interrupted" goes to standard error and the
// process ends with kInterruptedStatus (SIGINT) or kTerminatedStatus
// (SIGTERM); otherwise the body's outcome is returned, also after a signal
// that came once the run had ended.
Outcome run_stoppable(const std::function<Outcome(std::stop_token)>& body);

}  // namespace velk::cli
