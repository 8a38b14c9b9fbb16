// Where a project's configuration names environment variables: its
// `${env.NAME}` placeholders, read as the template pass reads them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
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

// True for the variables the engine never takes for secrets, whatever the
// configuration names: PATH, HOME, USER, LOGNAME, SHELL, PWD, TMPDIR, TERM,
// TZ, LANG and every LC_*.
bool is_plain_environment_name(std::string_view name);

// The variables that `refs` name, less the plain ones: what children of the
// engine are not given.
std::set<std::string> secret_env_names(const std::vector<EnvReference>& refs);

}  // namespace velk::config
