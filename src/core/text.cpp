#include "core/text.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace velk::core {

std::string escape_controls(std::string_view in, LayoutControls layout) {
  std::string lossy;
  if (!is_valid_utf8(in)) {
    lossy = to_utf8_lossy(in);
    in = lossy;
  }
  const bool keep = layout == LayoutControls::kKeep;
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (keep && (c == '\n' || c == '\t')) {
      out += static_cast<char>(c);
    } else if (!keep && c == '\n') {
      out += "\\n";
    } else if (!keep && c == '\r') {
      out += "\\r";
    } else if (!keep && c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(in[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(in[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace velk::core
