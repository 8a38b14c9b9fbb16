#include "events/store/backend.hpp"

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/utf8.hpp"

namespace velk::events {

std::string debug_quote(std::string_view text) {
  std::string valid = core::to_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (char c : valid) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string StoreBackend::debug_string() const {
  if (is_sqlite()) return fmt::format("Sqlite {{ path: {} }}", debug_quote(path().native()));
  return fmt::format("Postgres {{ url: {} }}", debug_quote(core::redact_url_password(url())));
}

}  // namespace velk::events
