#include "engine/tool_args.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json/reader.hpp"
#include "core/utf8.hpp"

namespace velk::engine {

std::map<std::string, std::string> parse_tool_args(std::string_view arguments) {
  std::map<std::string, std::string> out;
  core::json::JsonReader r(arguments);
  nlohmann::json value;
  if (!r.expect_value_start() || !r.read_json(value) || !r.finish()) return out;
  if (!value.is_object()) return out;
  for (const auto& [key, member] : value.items()) {
    if (member.is_string()) {
      out.emplace(key, member.get<std::string>());
    } else {
      out.emplace(key, member.dump());
    }
  }
  return out;
}

std::string render_args_template(std::string_view tmpl, const std::map<std::string, std::string>& args) {
  std::string out(tmpl);
  for (const auto& [name, value] : args) {
    const std::string placeholder = "${args." + name + "}";
    std::string next;
    std::size_t from = 0;
    bool any = false;
    for (;;) {
      std::size_t at = out.find(placeholder, from);
      if (at == std::string::npos) break;
      any = true;
      next.append(out, from, at - from);
      next += value;
      from = at + placeholder.size();
    }
    if (!any) continue;
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string_view kept = core::truncate_utf8(text, limit);
  return fmt::format(fmt::runtime(kTruncatedFormat), kept, limit);
}

}  // namespace velk::engine
