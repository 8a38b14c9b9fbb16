// Text helpers of the run handler and the agent loop.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include "core/replace.hpp"
#include "core/utf8.hpp"

namespace velk::runtime {

// True when a tool result text marks a failed call: it begins with
// "[tool error]", "[denied", "[rejected" or "[requires approval" (whatever
// produced it).
inline bool is_error_result(std::string_view result) {
  constexpr std::array<std::string_view, 4> kPrefixes = {"[tool error]", "[denied", "[rejected",
                                                         "[requires approval"};
  for (auto p : kPrefixes)
    if (result.starts_with(p)) return true;
  return false;
}

// The longest prefix of at most `max_bytes` ending on a character boundary,
// with nothing appended.
inline std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  return std::string(core::truncate_utf8(text, max_bytes));
}

using core::replace_all;

}  // namespace velk::runtime
