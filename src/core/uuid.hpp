// UUIDs: random version-4 generation, the canonical lowercase hyphenated
// text, and parsing of the simple, hyphenated, braced and URN forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velk::core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A fresh random version-4 UUID (16 random bytes from the operating system,
  // version nibble 4, RFC 4122 variant bits).
  static Uuid new_v4();

  // Reads one of: 32 hex digits; 8-4-4-4-12 hex digits with "-"; that form in
  // "{" "}"; "urn:uuid:" followed by that form. Hex digits in either case.
  // On failure returns the detail after "UUID parsing failed: ", e.g.
  // "invalid character: found `x` at 1" (see `kUuidParseFailedPrefix`).
  static std::expected<Uuid, std::string> parse(std::string_view text);

  // 36 characters, lowercase, "-" after hex digits 8, 12, 16 and 20.
  std::string to_string() const;
  // Appends the same 36 characters to `out`.
  void append_to(std::string& out) const;

  // The version nibble (4 for `new_v4`).
  int version() const { return bytes[6] >> 4; }
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;
};

// The prefix of every UUID reading message; the detail from `Uuid::parse`
// follows it.
inline constexpr std::string_view kUuidParseFailedPrefix = "UUID parsing failed: ";

}  // namespace velk::core
