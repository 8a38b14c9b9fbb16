#include "rezu/call_display.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace velk::rezu {

std::string tool_call_display(std::string_view name, std::string_view arguments) {
  // The same reader as the tools', so the person sees what the tool gets
  // (a repeated member, for one, only once, with the value that counts).
  core::json::JsonReader r(arguments);
  nlohmann::json value;
  std::string args(arguments);
  if (r.expect_value_start() && r.read_json(value) && r.finish()) {
    args = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string shown = core::escape_controls(fmt::format("{} {}", name, args), core::LayoutControls::kEscape);
  if (shown.size() <= kCallDisplayBytes) return shown;
  const std::string_view kept = core::truncate_utf8(shown, kCallDisplayBytes);
  return fmt::format(fmt::runtime(kCallDisplayCutFormat), kept, shown.size() - kept.size());
}

}  // namespace velk::rezu
