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

// "no event store found at {}. Run a pipeline first or check --dir." (the
// database path), or not_in_project_root's text when `root` holds no
// project.yml and a folder above it does.
std::string no_event_store(const std::filesystem::path& root, const std::filesystem::path& db);

// "no project.yml found in {}. Run `velk init` first." (the root), or
// not_in_project_root's text when a folder above `root` holds a project.
std::string no_project(const std::filesystem::path& root);

// The nearest folder above `root` (as the file system resolves it) that
// holds a project.yml, when `root` is a folder that holds none.
std::optional<std::filesystem::path> enclosing_project(const std::filesystem::path& root);

// A command run in a folder of a project rather than at its root: names the
// project found above and how to reach it, and invites no init.
std::string not_in_project_root(const std::filesystem::path& root, const std::filesystem::path& project);

// resolve_store, the existence check of a SQLite file, and the open; the
// store's location is put in `where` when one is given.
std::expected<std::shared_ptr<events::EventStore>, std::string> open_project_store(
    const std::filesystem::path& root, events::StoreBackend* where = nullptr);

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
