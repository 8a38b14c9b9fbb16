// The subcommand arms that the dispatcher hands over to, and the small
// services they share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/cli.hpp"
#include "events/store/backend.hpp"

namespace velk::events {
class EventStore;
}

namespace velk::cli {

// The project root: `dir` unchanged when given, else the current directory.
std::expected<std::filesystem::path, std::string> project_root(const std::optional<std::filesystem::path>& dir);

// The event store that commands working on the project at `root` read: the
// project's `store` setting when project.yml exists (the whole workspace is
// loaded for it), else `.velk/events.db` under the root. Opens nothing.
// Fails with "failed to load project: {}" or "project.store: {}".
std::expected<events::StoreBackend, std::string> resolve_store(const std::filesystem::path& root);

// The paths of the YAML files ("yml" or "yaml" extension, case-sensitive) in
// the directory `dir`, in listing order; unreadable entries are skipped.
// Fails with the system error when the directory cannot be opened.
std::expected<std::vector<std::filesystem::path>, std::error_code> list_yaml_files(const std::filesystem::path& dir);

// "no event store found at {}. Run a pipeline first or check --dir."
std::string no_event_store(const std::filesystem::path& db);

// resolve_store, the existence check of a SQLite file, and the open.
std::expected<std::shared_ptr<events::EventStore>, std::string> open_project_store(const std::filesystem::path& root);

Outcome run_events(const Events& cmd, const std::filesystem::path& root);
Outcome run_verify(const Verify& cmd, const std::filesystem::path& root);
Outcome run_pipelines(const std::filesystem::path& root);
Outcome runs(const std::optional<std::string>& pipeline, std::uint64_t limit, bool raw,
             const std::filesystem::path& root);
Outcome run_schema(const Schema& cmd);

// The schema document of one configuration kind ("project", "agent",
// "pipeline", "tool"); fails with "unknown config kind '{}'; expected one of: {}".
std::expected<nlohmann::json, std::string> schema(std::string_view kind);

}  // namespace velk::cli
