#pragma once

#include <string>
#include <string_view>

namespace velk::core {

// Every occurrence of `from` replaced by `to`, left to right; the inserted
// text is not searched again in this pass. An empty `from` changes nothing.
inline std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace velk::core
