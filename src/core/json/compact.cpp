#include "core/json/compact.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/hex.hpp"
#include "core/json/reader.hpp"
#include "core/utf8.hpp"

namespace velk::core::json {

namespace {

// The texts below read as JSON without fail, so the walk over them checks
// nothing: every string is closed, every escape complete, every surrogate
// paired, every object member followed by ':'.

std::size_t skip_space(std::string_view t, std::size_t pos) {
  while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t' || t[pos] == '\n' || t[pos] == '\r')) ++pos;
  return pos;
}

// The offset of the closing quote of the string whose opening quote is at `pos`.
std::size_t string_end(std::string_view t, std::size_t pos) {
  for (++pos; t[pos] != '"'; ++pos) {
    if (t[pos] == '\\') ++pos;
  }
  return pos;
}

// The offset just past the value starting at `pos`.
std::size_t value_end(std::string_view t, std::size_t pos) {
  if (t[pos] == '"') return string_end(t, pos) + 1;
  JsonReader r(t.substr(pos));
  (void)r.skip_value();
  return pos + r.offset();
}

unsigned hex4(std::string_view t, std::size_t pos) {
  unsigned n = 0;
  for (std::size_t k = 0; k < 4; ++k) n = n << 4 | static_cast<unsigned>(core::hex_digit_value(t[pos + k]));
  return n;
}

// Appends one character as a JSON text writes it: the two-character escapes
// where JSON has them, \u00XX for other control characters, the rest as UTF-8.
void append_escaped_char(std::string& out, char32_t c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      if (c < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      } else {
        core::append_utf8(out, c);
      }
  }
}

// Appends the string whose text between the quotes is `raw` (as written in
// JSON) written again: escapes are decoded and only what must be is escaped.
void append_string(std::string& out, std::string_view raw) {
  out += '"';
  std::size_t run = 0, i = 0;
  while (i < raw.size()) {
    if (raw[i] != '\\') {
      ++i;
      continue;
    }
    out.append(raw.substr(run, i - run));
    const char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b': append_escaped_char(out, '\b'); break;
      case 'f': append_escaped_char(out, '\f'); break;
      case 'n': append_escaped_char(out, '\n'); break;
      case 'r': append_escaped_char(out, '\r'); break;
      case 't': append_escaped_char(out, '\t'); break;
      case 'u': {
        char32_t c = hex4(raw, i);
        i += 4;
        if (c >= 0xD800 && c <= 0xDBFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (hex4(raw, i + 2) - 0xDC00);
          i += 6;
        }
        append_escaped_char(out, c);
        break;
      }
      default:  // '"', '\\', '/'
        append_escaped_char(out, static_cast<unsigned char>(e));
    }
    run = i;
  }
  out.append(raw.substr(run));
  out += '"';
}

// The text between the quotes of the string at `pos`.
std::string_view raw_string(std::string_view t, std::size_t pos) {
  return t.substr(pos + 1, string_end(t, pos) - pos - 1);
}

std::string decoded(std::string_view t, std::size_t pos) {
  JsonReader r(t.substr(pos));
  auto s = r.read_string();
  return s ? std::move(*s) : std::string();
}

// Member names in the order a JSON object value keeps them (byte order of
// the decoded names); names without escapes are compared as they stand.
bool key_less(std::string_view t, std::size_t a, std::size_t b) {
  const std::string_view ra = raw_string(t, a), rb = raw_string(t, b);
  if (ra.find('\\') == std::string_view::npos && rb.find('\\') == std::string_view::npos) return ra < rb;
  return decoded(t, a) < decoded(t, b);
}

std::size_t append_value(std::string& out, std::string_view t, std::size_t pos);

std::size_t append_object(std::string& out, std::string_view t, std::size_t pos) {
  // Where each member's name starts; its value follows the name and ':'.
  std::vector<std::size_t> keys;
  pos = skip_space(t, pos + 1);
  while (t[pos] != '}') {
    keys.push_back(pos);
    pos = skip_space(t, string_end(t, pos) + 1);             // at ':'
    pos = skip_space(t, value_end(t, skip_space(t, pos + 1)));  // at ',' or '}'
    if (t[pos] == ',') pos = skip_space(t, pos + 1);
  }
  const std::size_t end = pos + 1;
  std::stable_sort(keys.begin(), keys.end(), [&](std::size_t a, std::size_t b) { return key_less(t, a, b); });
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Of repeated names (next to each other now, in text order) the last counts.
    if (i + 1 < keys.size() && !key_less(t, keys[i], keys[i + 1])) continue;
    if (!first) out += ',';
    first = false;
    const std::size_t k = keys[i];
    append_string(out, raw_string(t, k));
    out += ':';
    const std::size_t colon = skip_space(t, string_end(t, k) + 1);
    append_value(out, t, skip_space(t, colon + 1));
  }
  out += '}';
  return end;
}

std::size_t append_array(std::string& out, std::string_view t, std::size_t pos) {
  out += '[';
  pos = skip_space(t, pos + 1);
  bool first = true;
  while (t[pos] != ']') {
    if (!first) out += ',';
    first = false;
    pos = skip_space(t, append_value(out, t, pos));
    if (t[pos] == ',') pos = skip_space(t, pos + 1);
  }
  out += ']';
  return pos + 1;
}

// Appends the value at `pos`; returns the offset just past it.
std::size_t append_value(std::string& out, std::string_view t, std::size_t pos) {
  switch (t[pos]) {
    case '{':
      return append_object(out, t, pos);
    case '[':
      return append_array(out, t, pos);
    case '"': {
      const std::size_t end = string_end(t, pos);
      append_string(out, t.substr(pos + 1, end - pos - 1));
      return end + 1;
    }
    default: {
      // A number, true, false or null: written as the JSON value holds it.
      JsonReader r(t.substr(pos));
      nlohmann::json v;
      (void)r.read_json(v);
      out += v.dump();
      return pos + r.offset();
    }
  }
}

}  // namespace

bool is_string_equal(std::string_view value, std::string_view want) {
  const std::size_t pos = skip_space(value, 0);
  if (pos >= value.size() || value[pos] != '"') return false;
  const std::string_view raw = raw_string(value, pos);
  if (raw.find('\\') == std::string_view::npos) return raw == want;
  // An escape stands for at least one byte in at most six: a longer text
  // cannot be `want`, and is not decoded.
  if (raw.size() > 6 * want.size()) return false;
  return decoded(value, pos) == want;
}

void append_compact_json(std::string& out, std::string_view value) {
  const std::size_t pos = skip_space(value, 0);
  if (pos < value.size()) append_value(out, value, pos);
}

}  // namespace velk::core::json
