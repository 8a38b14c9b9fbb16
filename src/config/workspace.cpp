#include "config/workspace.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace velk::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectFile = "project.yml";
constexpr std::string_view kDefaultStoreFile = ".velk/events.db";

// Reads a whole file as UTF-8 text. Text that is not UTF-8 fails like an
// I/O error, with EILSEQ.
std::expected<std::string, std::error_code> read_text(const fs::path& path) {
    auto text = core::read_file(path);
    if (!text) return text;
    if (!core::is_valid_utf8(*text))
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return text;
}

// True when the file name's extension (the text after its last ".", none
// when that "." is the first character) is exactly "yml" or "yaml".
bool has_yaml_extension(const std::string& file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(file_name).substr(dot + 1);
    return ext == "yml" || ext == "yaml";
}

// The YAML files of `dir` in listing order, or nullopt when `dir` is not a
// directory (missing, a plain file, or its status cannot be read).
std::expected<std::optional<std::vector<fs::path>>, ConfigError> yaml_files_in(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::optional<std::vector<fs::path>>{};
    std::vector<fs::path> files;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ConfigError::read(dir, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ConfigError::read(dir, ec));
        const std::string name = it->path().filename().string();
        if (has_yaml_extension(name)) files.push_back(dir / it->path().filename());
    }
    if (ec) return std::unexpected(ConfigError::read(dir, ec));
    return std::optional<std::vector<fs::path>>(std::move(files));
}

// Where the loaders below note the environment variables a file names; null:
// nowhere.
using EnvSink = std::vector<EnvReference>*;

// Reads a configuration file's text and notes its `${env.NAME}` placeholders.
std::expected<std::string, ConfigError> read_config_text(const fs::path& path, EnvSink env) {
    auto text = read_text(path);
    if (!text) return std::unexpected(ConfigError::read(path, text.error()));
    if (env) std::ranges::move(scan_env_references(*text, path), std::back_inserter(*env));
    return std::move(*text);
}

// Reads one agent or pipeline file through the template pass into its record.
template <class Record>
std::expected<Record, ConfigError> load_record_file(const fs::path& path, const TemplateVars& vars, EnvSink env) {
    auto text = read_config_text(path, env);
    if (!text) return std::unexpected(std::move(text.error()));
    auto substituted = substitute_templates(*text, vars, path);
    if (!substituted) return std::unexpected(std::move(substituted.error()));
    return Record::from_yaml_file(path, *substituted);
}

// A tool file: its shell template also gets its display form, read from the
// file with every ${env.NAME} left as written.
std::expected<ToolConfig, ConfigError> load_tool_file(const fs::path& path, const TemplateVars& vars, EnvSink env) {
    auto text = read_config_text(path, env);
    if (!text) return std::unexpected(std::move(text.error()));
    auto substituted = substitute_templates(*text, vars, path);
    if (!substituted) return std::unexpected(std::move(substituted.error()));
    auto tool = ToolConfig::from_yaml_file(path, *substituted);
    if (!tool) return tool;
    auto* shell = std::get_if<ShellImplementation>(&tool->implementation.value);
    if (!shell) return tool;
    auto display_text = substitute_templates(*text, vars, path, /*keep_env=*/true);
    if (display_text && *display_text == *substituted) return tool;
    std::optional<std::string> shown;
    if (display_text) {
        if (auto display = ToolConfig::from_yaml(*display_text)) {
            if (const auto* s = display->implementation.shell()) shown = s->command_template;
        }
    }
    shell->display_template = shown ? std::move(*shown) : fmt::format(fmt::runtime(kHiddenTemplateFormat), tool->name);
    return tool;
}

// Walks one subdirectory, filing each record under its name and refusing a
// name that a second file declares again.
template <class Record, class Loader>
std::expected<void, ConfigError> load_directory(const fs::path& dir, std::string_view kind,
                                                const TemplateVars& vars, EnvSink env,
                                                std::map<std::string, Record>& into,
                                                std::map<std::string, std::string>* shown_files,
                                                Loader&& load_one) {
    auto files = yaml_files_in(dir);
    if (!files) return std::unexpected(std::move(files.error()));
    if (!*files) return {};
    std::map<std::string, fs::path> first_seen;
    for (const auto& path : **files) {
        std::expected<Record, ConfigError> record = load_one(path, vars, env);
        if (!record) return std::unexpected(std::move(record.error()));
        const auto [seen, fresh] = first_seen.try_emplace(record->name, path);
        if (!fresh) {
            return std::unexpected(ConfigError(ConfigError::Duplicate{
                std::string(kind), record->name, seen->second, path}));
        }
        std::string name = record->name;
        // The file as validation names it: the directory and the file's own name.
        if (shown_files) shown_files->insert_or_assign(name, (dir.filename() / path.filename()).string());
        into.insert_or_assign(std::move(name), std::move(*record));
    }
    return {};
}

}  // namespace

TemplateVars template_vars(const ProjectConfig& project) {
    TemplateVars vars = project.variables;
    vars.insert_or_assign("project.name", project.name);
    if (project.version) vars.insert_or_assign("project.version", *project.version);
    return vars;
}

std::expected<PipelineConfig, ConfigError> load_pipeline_file(const fs::path& path,
                                                              const TemplateVars& vars) {
    return load_record_file<PipelineConfig>(path, vars, nullptr);
}

KnownToolSources Workspace::known_tool_sources() const {
    KnownToolSources sources;
    for (const auto& [name, tool] : tools) sources.declared_tools.push_back(name);
    for (const auto& server : project.mcp_servers) sources.mcp_servers.push_back(server.name);
    return sources;
}

std::expected<Workspace, ConfigError> Workspace::load(const fs::path& root) {
    Workspace ws;

    const fs::path project_path = root / kProjectFile;
    auto raw = read_config_text(project_path, &ws.env_references);
    if (!raw) return std::unexpected(std::move(raw.error()));
    // Only ${env.NAME} can resolve here; when anything is left unresolved the
    // file is read exactly as written.
    auto substituted = substitute_templates(*raw, TemplateVars{}, project_path);
    const std::string& text = substituted ? *substituted : *raw;
    std::vector<EnvReference> as_written, replaced;
    // project.yml's own, read first
    (substituted ? replaced : as_written) = ws.env_references;
    auto project = ProjectConfig::from_yaml_file(project_path, text);
    if (!project) {
        // A value the reader refused because an unset variable left it (or
        // the whole file) as written, or because a variable set but empty
        // left it empty, is said as that variable.
        ConfigError error = std::move(project.error());
        if (const auto* yaml = error.get<ConfigError::Yaml>(); yaml && (!as_written.empty() || !replaced.empty())) {
            std::optional<std::string> cause;
            if (!as_written.empty()) {
                if (auto place = yaml_field_at(text, yaml->span.offset))
                    cause = unresolved_env_reason(as_written, *place, EnvPlace::Exact);
            } else {
                const auto line = 1 + static_cast<std::size_t>(std::count(
                                          text.begin(), text.begin() + std::min(yaml->span.offset, text.size()), '\n'));
                cause = empty_env_reason(replaced, "", EnvPlace::Within, line);
            }
            if (cause) {
                ConfigError::Yaml explained = *yaml;
                explained.cause = std::move(*cause);
                return std::unexpected(ConfigError(std::move(explained)));
            }
        }
        return std::unexpected(std::move(error));
    }
    ws.project = std::move(*project);
    ws.project.env_as_written = std::move(as_written);
    ws.project.env_substituted = std::move(replaced);

    const TemplateVars vars = template_vars(ws.project);

    if (auto r = load_directory(root / "agents", "agent", vars, &ws.env_references, ws.agents,
                                &ws.files.agents, load_record_file<AgentConfig>);
        !r)
        return std::unexpected(std::move(r.error()));
    if (auto r = load_directory(root / "pipelines", "pipeline", vars, &ws.env_references, ws.pipelines,
                                &ws.files.pipelines, load_record_file<PipelineConfig>);
        !r)
        return std::unexpected(std::move(r.error()));
    if (auto r = load_directory(root / "tools", "tool", vars, &ws.env_references, ws.tools, nullptr,
                                load_tool_file);
        !r)
        return std::unexpected(std::move(r.error()));

    KnownToolSources sources = ws.known_tool_sources();
    sources.python_tool_files = has_python_tool_files(root / "tools");

    if (auto r = validate(ws.agents, ws.pipelines, sources, ws.files); !r)
        return std::unexpected(std::move(r.error()));
    return ws;
}

std::filesystem::path absolute_project_root(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  std::filesystem::path real = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : real;
}

std::expected<events::StoreBackend, ConfigError> store_backend(const ProjectConfig& project,
                                                               const fs::path& root) {
    const std::string_view store =
        project.store ? core::trim_unicode_space(*project.store) : std::string_view();
    if (store.empty() || store == "sqlite")
        return events::StoreBackend::sqlite(root / kDefaultStoreFile);
    if (store.starts_with("postgres://") || store.starts_with("postgresql://"))
        return events::StoreBackend::postgres(std::string(store));
    if (store.starts_with("sqlite:")) {
        const std::string_view rest = store.substr(7);
        // SQLite reads "file:" in any case.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (rest.size() >= 5 && std::equal(rest.begin(), rest.begin() + 5, "file:",
                                           [&](char a, char b) { return lower(a) == b; }))
            return std::unexpected(ConfigError(ConfigError::UnsupportedStore{
                std::string(store), fmt::format(fmt::runtime(kSqliteUriStoreMessage), store)}));
        if (rest.starts_with('/')) return events::StoreBackend::sqlite(fs::path(rest));
        return events::StoreBackend::sqlite(root / fs::path(rest));
    }
    ConfigError::UnsupportedStore unsupported{std::string(store), {}};
    if (auto cause = unresolved_env_reason(project.env_as_written, "store", EnvPlace::Exact))
        unsupported.cause = std::move(*cause);
    return std::unexpected(ConfigError(std::move(unsupported)));
}

}  // namespace velk::config
