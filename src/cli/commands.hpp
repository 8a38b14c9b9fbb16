// The subcommand arms that the dispatcher hands over to, and the small
// services they share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli.hpp"

namespace velk::cli {

// The project root: `dir` unchanged when given, else the current directory.
std::expected<std::filesystem::path, std::string> project_root(const std::optional<std::filesystem::path>& dir);

Outcome run_events(const Events& cmd, const std::filesystem::path& root);
Outcome run_verify(const Verify& cmd, const std::filesystem::path& root);
Outcome run_pipelines(const std::filesystem::path& root);
Outcome runs(const std::optional<std::string>& pipeline, std::uint64_t limit, bool raw,
             const std::filesystem::path& root);
Outcome run_schema(const Schema& cmd);

}  // namespace velk::cli
