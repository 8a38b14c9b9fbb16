#include "llm/wire_json.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace velk::llm::wire {

using json = nlohmann::json;

std::string format_f32(float v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0.0f) return std::signbit(v) ? "-0.0" : "0.0";

  // Shortest significant digits that read back as the same float.
  char buf[32];
  std::string digits;
  int exp10 = 0;  // the value is 0.d1d2d3... * 10^exp10 written as d1.d2d3...e(exp10-1)
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, static_cast<double>(std::fabs(v)));
    if (std::strtof(buf, nullptr) != std::fabs(v)) continue;
    std::string_view text(buf);
    auto e = text.find('e');
    digits.clear();
    for (char c : text.substr(0, e)) {
      if (c != '.') digits += c;
    }
    exp10 = std::atoi(buf + e + 1) + 1;
    break;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const int length = static_cast<int>(digits.size());
  const int kk = exp10;          // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;     // |v| = digits * 10^k
  std::string out = std::signbit(v) ? "-" : "";
  if (0 <= k && kk <= 13) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 13) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-6 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

std::string write_value(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velk::llm::wire
