// Load-time `${...}` placeholder substitution in configuration text.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"

namespace velk::config {

// Load-time template variables: the project's `variables`, plus
// "project.name" and "project.version".
using TemplateVars = std::map<std::string, std::string>;

// One `${...}` placeholder of a configuration text: "${", one or more
// characters other than "}" (line breaks included), "}"; matches are found
// left to right, each ending at the first "}" after its "${".
struct Placeholder {
  std::size_t begin = 0;  // byte offset of the "$"
  std::size_t end = 0;    // one past the "}"
  std::string_view name;  // the text between the braces, trimmed of white space
  // The placeholder's line, up to it, begins with "#" after blanks: the
  // template pass leaves it as written.
  bool on_comment_line = false;
};

// The value of `${env.NAME}`: the variable NAME when it is set and valid
// UTF-8 (and NAME can name one); none otherwise.
std::optional<std::string> env_value(std::string_view name);

// Every placeholder of `text` in text order; the one reading of placeholders
// that the template pass and the scans of configuration text share. The
// names view `text`.
std::vector<Placeholder> find_placeholders(std::string_view text);

// Replaces every `${NAME}` placeholder of `text` (NAME: one or more
// characters other than "}", trimmed of white space) by its value:
// "env.X" from the process environment, any name under "inputs.", "args." or
// "steps." is left for the run, anything else is looked up in `vars`.
// Placeholders on lines whose first non-blank character is "#" stay as
// written. Values are inserted verbatim. When a placeholder has no value the
// result is `UnresolvedTemplate` naming the first such placeholder in the
// text, with `file`.
//
// With `keep_env` every "${env.X}" placeholder stays as written instead: the
// display form of a text whose environment values may be secrets.
std::expected<std::string, ConfigError> substitute_templates(std::string_view text, const TemplateVars& vars,
                                                            const std::filesystem::path& file,
                                                            bool keep_env = false);

}  // namespace velk::config
