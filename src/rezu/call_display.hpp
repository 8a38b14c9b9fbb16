// How a person asked to approve a tool call is shown the call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::rezu {

inline constexpr std::size_t kCallDisplayBytes = 2000;
inline constexpr std::string_view kCallDisplayCutFormat = "{}\u2026 ({} more bytes)";

// "<name> <arguments>": the arguments as the compact JSON the tool receives
// (the text as it came when it is no JSON), with control and layout
// characters shown as escapes. A text longer than 2,000 bytes is cut back to
// a character boundary there and followed by "… (N more bytes)".
std::string tool_call_display(std::string_view name, std::string_view arguments);

}  // namespace velk::rezu
