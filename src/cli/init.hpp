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
// the project name, refuses when project.yml exists, and refuses, naming
// them all, when any of the scaffold's files exists or something else than a
// folder stands where it needs one; nothing is written then. Otherwise
// creates the standard directories and the scaffold's own, writes its files
// (each created new, never through a link), adds to .gitignore for the
// telegram example, then prints its summary on `out`. A failure while
// writing takes back every file and folder this init made. The error text is
// the one-line message the caller prints after "error: ".
std::expected<void, std::string> init_project(const InitRequest& request, std::ostream& out);

// The same in an explicit project root; the default project name is the
// root's last path component.
std::expected<void, std::string> init_project_in(const std::filesystem::path& root,
                                                 const InitRequest& request, std::ostream& out);

// How the project name is written after "name: " in project.yml: unchanged
// when that plain scalar reads back as the same text and cannot be touched by
// template substitution, otherwise as a double-quoted YAML string.
std::string project_name_scalar(std::string_view name);

// The body of a double-quoted YAML string holding `text` (without the quotes):
// backslash, quote, control and non-printable characters escaped, and the "$"
// of every "${" escaped so that template substitution leaves it alone.
std::string yaml_double_quoted_body(std::string_view text);

// Adds ".env" and ".velk/" at the end of root/.gitignore where no line
// already holds them, leaving its bytes as they are; writes nothing when
// both are present. A file that exists but cannot be read is an error.
std::expected<void, std::string> update_gitignore(const std::filesystem::path& root);

}  // namespace velk::cli
