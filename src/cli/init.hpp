#pragma once
// `velk init`: scaffolding of a new project from built-in templates.

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace velk::cli {

// What `velk init` was asked for.
struct InitRequest {
    std::optional<std::string> name;     // -n/--name
    std::optional<std::string> example;  // --example
};

// Runs init in the current directory: checks the example name, determines
// the project name, refuses when project.yml exists, creates the standard
// directories and writes the scaffold's files, then prints its summary on
// `out`. The error text is the one-line message the caller prints after
// "error: ".
std::expected<void, std::string> init_project(const InitRequest& request, std::ostream& out);

// The same in an explicit project root; the default project name is the
// root's last path component.
std::expected<void, std::string> init_project_in(const std::filesystem::path& root,
                                                 const InitRequest& request, std::ostream& out);

// Creates root/dir (with missing parents) unless something exists there.
std::expected<void, std::string> ensure_dir(const std::filesystem::path& root,
                                            std::string_view dir);

// The individual scaffolds; each writes its files under an existing root and
// prints its summary on `out`.
std::expected<void, std::string> init_default_project(const std::filesystem::path& root,
                                                      std::string_view name, std::ostream& out);
std::expected<void, std::string> init_mcp_example(const std::filesystem::path& root,
                                                  std::string_view name, std::ostream& out);
std::expected<void, std::string> init_research_example(const std::filesystem::path& root,
                                                       std::string_view name, std::ostream& out);
std::expected<void, std::string> init_telegram_example(const std::filesystem::path& root,
                                                       std::string_view name, std::ostream& out);

// How the project name is written after "name: " in project.yml: unchanged
// when that plain scalar reads back as the same text and cannot be touched by
// template substitution, otherwise as a double-quoted YAML string.
std::string project_name_scalar(std::string_view name);

// The body of a double-quoted YAML string holding `text` (without the quotes):
// backslash, quote, control and non-printable characters escaped, and the "$"
// of every "${" escaped so that template substitution leaves it alone.
std::string yaml_double_quoted_body(std::string_view text);

// Adds ".env" and ".velk/" to root/.gitignore where no line already holds
// them; writes nothing when both are present. A file that exists but cannot
// be read is an error.
std::expected<void, std::string> update_gitignore(const std::filesystem::path& root);

}  // namespace velk::cli
