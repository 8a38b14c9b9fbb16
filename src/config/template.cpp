#include "config/template.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include "core/utf8.hpp"

namespace velk::config {

std::optional<std::string> env_value(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string_view value(v);
  if (!core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::vector<Placeholder> find_placeholders(std::string_view text) {
  // Line starts and the first non-blank character of the current line are
  // tracked as the scan moves on, so the work stays linear however many
  // placeholders a line holds.
  std::vector<Placeholder> out;
  std::size_t scanned = 0;  // line feeds before this offset are seen
  std::size_t line_begin = 0;
  std::optional<std::size_t> first_non_blank;  // of the line at `line_begin`, once known
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;  // no "}" anywhere after: no further match
    if (close == open + 2) {                       // "${}" holds no name
      pos = open + 1;
      continue;
    }
    if (const auto nl = text.substr(scanned, open - scanned).rfind('\n'); nl != std::string_view::npos) {
      line_begin = scanned + nl + 1;
      first_non_blank.reset();
    }
    scanned = open;
    // The match itself is not blank, so the line's first non-blank character
    // lies at or before it.
    if (!first_non_blank)
      first_non_blank = open - core::trim_unicode_space_start(text.substr(line_begin, open - line_begin)).size();
    out.push_back({.begin = open,
                   .end = close + 1,
                   .name = core::trim_unicode_space(text.substr(open + 2, close - open - 2)),
                   .on_comment_line = *first_non_blank < open && text[*first_non_blank] == '#'});
    pos = close + 1;
  }
  return out;
}

std::expected<std::string, ConfigError> substitute_templates(std::string_view text, const TemplateVars& vars,
                                                            const std::filesystem::path& file, bool keep_env) {
  // One forward pass: the text between matches is copied as it is, each match
  // is replaced or kept.
  std::string result;
  result.reserve(text.size());
  std::optional<std::string> unresolved;  // the first unresolved name in the text
  std::size_t copied = 0;                 // text before this offset is in `result`
  for (const Placeholder& m : find_placeholders(text)) {
    result.append(text.substr(copied, m.begin - copied));
    copied = m.end;
    const std::string_view whole = text.substr(m.begin, m.end - m.begin);
    if (m.on_comment_line) {
      result.append(whole);
      continue;
    }

    const std::string_view name = m.name;
    std::optional<std::string> value;
    bool runtime = false;
    if (name.starts_with("env.")) {
      if (keep_env) {
        runtime = true;  // kept as written, never reported unresolved
      } else {
        value = env_value(name.substr(4));
      }
    } else if (name.starts_with("inputs.") || name.starts_with("args.") || name.starts_with("steps.")) {
      runtime = true;
    } else if (auto v = vars.find(std::string(name)); v != vars.end()) {
      value = v->second;
    }
    if (value) {
      result.append(*value);
    } else {
      result.append(whole);
      if (!runtime && !unresolved) unresolved = std::string(name);
    }
  }
  result.append(text.substr(copied));
  if (unresolved) return std::unexpected(ConfigError(ConfigError::UnresolvedTemplate{*unresolved, file}));
  return result;
}

}  // namespace velk::config
