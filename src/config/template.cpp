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
  std::vector<Match> matches = find_placeholders(text);
  std::string result(text);
  std::optional<std::string> unresolved;
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
    std::size_t nl = it->begin == 0 ? std::string_view::npos : text.rfind('\n', it->begin - 1);
    std::size_t line_begin = nl == std::string_view::npos ? 0 : nl + 1;
    if (starts_with(trim_leading(text.substr(line_begin, it->begin - line_begin)), "#")) continue;

    std::string_view name = trim_unicode_space(text.substr(it->begin + 2, it->end - it->begin - 3));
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
      result.replace(it->begin, it->end - it->begin, *value);
    } else if (!runtime) {
      unresolved = std::string(name);
    }
  }
  if (unresolved) return std::unexpected(ConfigError(ConfigError::UnresolvedTemplate{*unresolved, file}));
  return result;
}

}  // namespace velk::config
