#include "core/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace velk::core {

Uuid Uuid::new_v4() {
  Uuid u;
  random_bytes(u.bytes.data(), u.bytes.size());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

void Uuid::append_to(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_to(out);
  return out;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  // Braces or the URN prefix are taken off whenever present; only the
  // 36-character form may stand inside them.
  std::string_view body = text;
  std::size_t offset = 0;  // where `body` starts in `text`
  bool wrapped = false;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
    wrapped = true;
  } else if (text.starts_with("urn:uuid:")) {
    body = text.substr(9);
    offset = 9;
    wrapped = true;
  }

  // Fast paths: the two plain forms.
  Uuid u;
  auto read_hex = [&](std::string_view digits) {
    for (std::size_t i = 0; i < 16; ++i) {
      int hi = hex_digit_value(digits[2 * i]), lo = hex_digit_value(digits[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
  };
  if (!wrapped && body.size() == 32 && read_hex(body)) return u;
  if (body.size() == 36 && body[8] == '-' && body[13] == '-' && body[18] == '-' && body[23] == '-') {
    // The hyphens taken out in place; any other hyphen fails the hex reading.
    char digits[32];
    std::memcpy(digits, body.data(), 8);
    std::memcpy(digits + 8, body.data() + 9, 4);
    std::memcpy(digits + 12, body.data() + 14, 4);
    std::memcpy(digits + 16, body.data() + 19, 4);
    std::memcpy(digits + 20, body.data() + 24, 12);
    if (read_hex(std::string_view(digits, 32))) return u;
  }

  // Failure: find the first detail that applies.
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '-' && hex_digit_value(c) < 0) {
      // Report the whole character (UTF-8 may take several bytes).
      std::size_t len = std::min(utf8_char_len(static_cast<unsigned char>(c)), body.size() - i);
      return std::unexpected(
          fmt::format("invalid character: found `{}` at {}", body.substr(i, len), offset + i + 1));
    }
  }
  if (!wrapped && body.find('-') == std::string_view::npos)
    return std::unexpected(
        fmt::format("invalid length: expected length 32 for simple format, found {}", body.size()));
  std::size_t groups = 1;
  for (char c : body)
    if (c == '-') ++groups;
  if (groups != 5) return std::unexpected(fmt::format("invalid group count: expected 5, found {}", groups));
  static constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
  std::size_t g = 0, len = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == '-') {
      if (len != kGroupLen[g])
        return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}", g,
                                           kGroupLen[g], len));
      ++g;
      len = 0;
    } else {
      ++len;
    }
  }
  // Not reachable: five groups of the right lengths are the hyphenated form.
  return std::unexpected(std::string("invalid format"));
}

}  // namespace velk::core
