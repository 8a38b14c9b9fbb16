#pragma once
// A project directory loaded into memory: project.yml plus the agent,
// pipeline and tool files of its three subdirectories, validated as a whole.

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <map>
#include <string>
#include <vector>

#include "config/agent.hpp"
#include "config/env_refs.hpp"
#include "config/error.hpp"
#include "config/pipeline.hpp"
#include "config/project.hpp"
#include "config/template.hpp"
#include "config/tool.hpp"
#include "config/tool_names.hpp"
#include "events/store/backend.hpp"

namespace velk::config {

using AgentMap = std::map<std::string, AgentConfig>;
using PipelineMap = std::map<std::string, PipelineConfig>;
using ToolMap = std::map<std::string, ToolConfig>;

// The file each agent and pipeline came from, by name, as errors show it:
// "agents/<file name>", "pipelines/<file name>". A name without an entry is
// shown as "agents/<name>.yml" or "pipelines/<name>.yml".
struct SourceFiles {
    std::map<std::string, std::string> agents;
    std::map<std::string, std::string> pipelines;

    std::string agent(const std::string& name) const;
    std::string pipeline(const std::string& name) const;
};

struct Workspace {
    ProjectConfig project;
    AgentMap agents;        // keyed by the `name` inside each file
    PipelineMap pipelines;
    ToolMap tools;
    SourceFiles files;
    // The `${env.NAME}` placeholders of every file read, in reading order
    // (project.yml, then agents/, pipelines/, tools/).
    std::vector<EnvReference> env_references;

    // Loads and validates the project at `root`. All or nothing: the first
    // failure is returned and no partial workspace survives. Paths in errors
    // are built by joining onto `root`, so they stay relative when it is.
    static std::expected<Workspace, ConfigError> load(const std::filesystem::path& root);

    // Cross-reference checks of a loaded workspace, and that no two steps of
    // a pipeline share an id; returns the first `Validation` or `Cycle`
    // failure found, naming the file from `files`. Changes nothing.
    static std::expected<void, ConfigError> validate(const AgentMap& agents,
                                                     const PipelineMap& pipelines,
                                                     const KnownToolSources& sources,
                                                     const SourceFiles& files = {});

    // What the known-tool test knows of this workspace without loading
    // anything: its declared tools and MCP servers.
    KnownToolSources known_tool_sources() const;

    // The check that validation leaves to the runtime build when the project
    // has Python tool files: every tool name of an agent or tool step must be
    // known by name (as in `validate`) or be a tool the build loaded
    // (`loaded`). The first failure is the same `Validation` error the load
    // would give.
    std::expected<void, ConfigError> check_loaded_tools(
        const std::function<bool(std::string_view)>& loaded) const;
};

// Reads one pipeline file: its text, the template pass with `vars`, then the
// record (a step conversion failure arrives as the file's `Yaml` error).
std::expected<PipelineConfig, ConfigError> load_pipeline_file(const std::filesystem::path& path,
                                                              const TemplateVars& vars);

// The load-time variables of agent, pipeline and tool files: the project's
// `variables`, then "project.name" and (when set) "project.version".
TemplateVars template_vars(const ProjectConfig& project);

// Where the project's event store lives, from its `store` setting (trimmed):
// unset, empty or "sqlite" -> <root>/.velk/events.db; "sqlite:<path>" -> that
// path, joined to the root unless it starts with "/"; a "postgres://" or
// "postgresql://" URL -> Postgres; anything else -> `UnsupportedStore`, also
// "sqlite:file:…" (an SQLite URI is not a path: read as one it would name a
// folder "file:" under the root; kSqliteUriStoreMessage). Touches no file.
// The `store` setting "sqlite:file:…": the setting as written.
inline constexpr std::string_view kSqliteUriStoreMessage =
    "unsupported store URL `{}` in project.yml: an SQLite URI (file:…) is not read here; write sqlite:<path>, "
    "the path absolute or relative to the project root";
std::expected<events::StoreBackend, ConfigError> store_backend(const ProjectConfig& project,
                                                               const std::filesystem::path& root);

// The project root every relative place of a project's configuration is
// read from (allowed directories, the store, connector files, tools, tool
// servers' directory, the shells' first directory), whatever directory the
// engine started in: `dir` made absolute against the current directory and,
// as far as it exists, with its symbolic links resolved, as a shell's
// working directory reads. `dir` itself when the current directory cannot
// be read.
std::filesystem::path absolute_project_root(const std::filesystem::path& dir);

// Appends to `refs` every step id X written as "${steps.X.output}" anywhere in
// `value` (texts, sequence items, mapping keys and values), each id once, in
// the order first met.
void collect_step_output_refs(const YamlValue& value, std::vector<std::string>& refs);

}  // namespace velk::config
