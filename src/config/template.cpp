#include "config/template.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include "core/utf8.hpp"

namespace velk::config {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character at `pos` (the text is valid UTF-8 where this is used;
// an invalid byte decodes as itself and is no space).
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  auto c0 = static_cast<unsigned char>(s[pos]);
  len = core::utf8_char_len(c0);
  if (len <= 1 || pos + len > s.size()) {
    len = 1;
    return c0;
  }
  char32_t cp = c0 & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return cp;
}

// Start of the character that ends just before `end`.
std::size_t prev_char_start(std::string_view s, std::size_t end) {
  std::size_t p = end - 1;
  while (p > 0 && end - p < 4 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return p;
}

std::string_view trim_leading(std::string_view s) {
  std::size_t p = 0;
  while (p < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, p, len))) break;
    p += len;
  }
  return s.substr(p);
}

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

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

struct Match {
  std::size_t begin;  // the "$"
  std::size_t end;    // one past the "}"
};

std::vector<Match> find_placeholders(std::string_view text) {
  std::vector<Match> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;  // no "}" anywhere after: no further match
    if (close == open + 2) {                       // "${}" holds no name
      pos = open + 1;
      continue;
    }
    out.push_back({open, close + 1});
    pos = close + 1;
  }
  return out;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  s = trim_leading(s);
  while (!s.empty()) {
    std::size_t start = prev_char_start(s, s.size());
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(s, start, len)) || start + len != s.size()) break;
    s = s.substr(0, start);
  }
  return s;
}

std::expected<std::string, ConfigError> substitute_templates(std::string_view text, const TemplateVars& vars,
                                                            const std::filesystem::path& file) {
  // One forward pass: the text between matches is copied as it is, each match
  // is replaced or kept. Line starts and the first non-blank character of the
  // current line are tracked as the pass moves on, so the work stays linear
  // however many placeholders a line holds.
  std::string result;
  result.reserve(text.size());
  std::optional<std::string> unresolved;  // the first unresolved name in the text
  std::size_t copied = 0;                 // text before this offset is in `result`
  std::size_t scanned = 0;                // line feeds before this offset are seen
  std::size_t line_begin = 0;
  std::optional<std::size_t> first_non_blank;  // of the line at `line_begin`, once known
  for (const Match& m : find_placeholders(text)) {
    if (const auto nl = text.substr(scanned, m.begin - scanned).rfind('\n'); nl != std::string_view::npos) {
      line_begin = scanned + nl + 1;
      first_non_blank.reset();
    }
    scanned = m.begin;
    // The match itself is not blank, so the line's first non-blank character
    // lies at or before it.
    if (!first_non_blank)
      first_non_blank = m.begin - trim_leading(text.substr(line_begin, m.begin - line_begin)).size();
    result.append(text.substr(copied, m.begin - copied));
    copied = m.end;
    const std::string_view whole = text.substr(m.begin, m.end - m.begin);
    if (*first_non_blank < m.begin && text[*first_non_blank] == '#') {
      result.append(whole);
      continue;
    }

    std::string_view name = trim_unicode_space(text.substr(m.begin + 2, m.end - m.begin - 3));
    std::optional<std::string> value;
    bool runtime = false;
    if (starts_with(name, "env.")) {
      value = env_value(name.substr(4));
    } else if (starts_with(name, "inputs.") || starts_with(name, "args.") || starts_with(name, "steps.")) {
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
