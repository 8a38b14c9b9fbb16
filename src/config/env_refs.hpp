// Where a project's configuration names environment variables: its
// `${env.NAME}` placeholders, read as the template pass reads them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::config {

// One `${env.NAME}` placeholder of a configuration file.
struct EnvReference {
  std::string name;            // the variable: the placeholder's trimmed name after "env."
  std::filesystem::path file;  // the file, as the loader names it
  std::size_t line = 0;        // 1-based line of the placeholder's "$"
  std::size_t column = 0;      // 1-based byte column of the "$"
  // The YAML place of the value that holds the placeholder, as error texts
  // name fields: "llm.api_key", "approvals[0].config.chat_id"; empty when the
  // text does not parse as YAML or the placeholder precedes every node.
  std::string field;

  bool operator==(const EnvReference&) const = default;
};

// The `${env.NAME}` placeholders of one configuration file's text, in text
// order, found by `find_placeholders`; those on comment lines, which the
// template pass leaves alone, are not counted.
std::vector<EnvReference> scan_env_references(std::string_view text, const std::filesystem::path& file);

// Whether a `${env.NAME}` placeholder takes a value: NAME is set and its
// value is valid UTF-8 (as the template pass reads the environment).
bool env_reference_resolves(std::string_view name);

// The field (as EnvReference::field names fields) of the YAML node that
// starts at or last before byte `offset` of `text`; "" before every node;
// none when `text` does not parse as YAML.
std::optional<std::string> yaml_field_at(std::string_view text, std::size_t offset);

// Which placeholders belong to a place: those whose field is the place
// itself, or also those of the fields under it (an entry of a section).
enum class EnvPlace { Exact, Within };

// Why a value of a project.yml that was read as written (one of its
// placeholders did not resolve, so none was replaced) failed to read, for a
// value at `place` (a field as EnvReference::field names it). `as_written`
// holds the file's `${env.NAME}` placeholders.
// - Placeholders of `place` whose variable is unset: each said as
//   "environment variable NAME is not set (<field>)", joined by "; ".
// - All of those set: the unset variables of the whole file, said the same
//   way, then why a set variable was not replaced (kKeptAsWrittenNote); with
//   no unset variable at all, kEnvNotSubstituted for the first of them.
// - No placeholder of `place`: none (the failure has another cause).
// A placeholder's place is its field, or "line N" when the file has none.
inline constexpr std::string_view kEnvUnset = "environment variable {} is not set ({})";
inline constexpr std::string_view kKeptAsWrittenNote =
    "project.yml keeps every placeholder as written when one of them does not resolve";
inline constexpr std::string_view kEnvNotSubstituted =
    "environment variable {} is set but was not substituted into {}: project.yml keeps every placeholder as "
    "written when one of them does not resolve";
inline constexpr std::string_view kLinePlace = "line {}";
std::optional<std::string> unresolved_env_reason(std::span<const EnvReference> as_written, std::string_view place,
                                                 EnvPlace match);

// Why a value of a project.yml whose placeholders were all replaced failed to
// read, for a value at `place` (EnvPlace as above; an empty `place` with
// Within is the whole file) whose reader stopped on line `failed_line`
// (1-based; 0 when the reader gave no position). `substituted` holds the
// file's `${env.NAME}` placeholders. When a placeholder of `place` whose
// variable is set but empty lies on that line (any line when it is 0), every
// such empty placeholder of `place` is said as "environment variable NAME is
// empty (<field>)", joined by "; "; otherwise none (the failure has another
// cause).
inline constexpr std::string_view kEnvEmpty = "environment variable {} is empty ({})";
std::optional<std::string> empty_env_reason(std::span<const EnvReference> substituted, std::string_view place,
                                            EnvPlace match, std::size_t failed_line);

// The line a reader's message names at its end (" at line N column M"), or 0.
std::size_t reported_line(std::string_view message);

// True for the variables the engine never takes for secrets, whatever the
// configuration names: PATH, HOME, USER, LOGNAME, SHELL, PWD, TMPDIR, TERM,
// TZ, LANG and every LC_*.
bool is_plain_environment_name(std::string_view name);

// The variables that `refs` name, less the plain ones: what children of the
// engine are not given.
std::set<std::string> secret_env_names(const std::vector<EnvReference>& refs);

}  // namespace velk::config
