// `velk run`: one pipeline of a project, once, in the foreground.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace velk::cli {

inline constexpr std::string_view kErrInvalidInput = "invalid input '{}': expected KEY=VALUE format";
inline constexpr std::string_view kErrFailingSteps = "pipeline had failing steps";
inline constexpr std::string_view kErrPipelineMissing = "pipeline '{}' not found. Available: {}";
// What an interrupted command prints, and its exit status (128 + SIGINT).
inline constexpr std::string_view kInterruptedLine = "error: interrupted\n";
inline constexpr int kInterruptedStatus = 130;

// The `-i` values as a map: split at the first "=", later keys win.
std::expected<std::map<std::string, std::string>, std::string> parse_run_inputs(const std::vector<std::string>& values);

Outcome run_command_run(const Run& cmd, const std::filesystem::path& root);

}  // namespace velk::cli
