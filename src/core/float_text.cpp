#include "core/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace velk::core {
namespace {

// The significant digits of a scientific text "d.ddde±x" without trailing
// zeros, and its exponent.
void split_scientific(std::string_view sci, std::string& digits, int& exp10) {
  const auto e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
}

// Writes digits * 10^(exp10 - len + 1) with the sign: plain decimals when
// min_kk < kk <= max_kk (10^(kk-1) <= |v| < 10^kk), an exponent otherwise.
std::string lay_out(bool negative, const std::string& digits, int exp10, int min_kk, int max_kk) {
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;  // |v| = digits * 10^k
  std::string out = negative ? "-" : "";
  if (0 <= k && kk <= max_kk) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_kk) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (min_kk < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace

std::string format_f32(float v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0.0f) return std::signbit(v) ? "-0.0" : "0.0";
  // The fewest significant digits that read back as the same float.
  char buf[32];
  std::string digits;
  int exp10 = 0;
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, static_cast<double>(std::fabs(v)));
    if (std::strtof(buf, nullptr) != std::fabs(v)) continue;
    split_scientific(buf, digits, exp10);
    break;
  }
  return lay_out(std::signbit(v), digits, exp10, -6, 13);
}

std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string digits;
  int exp10 = 0;
  split_scientific(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), digits, exp10);
  return lay_out(std::signbit(v), digits, exp10, -5, 16);
}

}  // namespace velk::core
