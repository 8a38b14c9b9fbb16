// UTC timestamps with nanosecond resolution, their RFC 3339 texts and the
// lenient RFC 3339 reader.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velk::core {

// An instant in UTC. `seconds` counts from 1970-01-01T00:00:00Z without leap
// seconds; `nanos` is below 1,000,000,000 except inside a leap second, where
// the second before it carries 1,000,000,000 + the nanoseconds into the leap
// second (so a leap second sorts between its neighbours). Years run from
// -262143 to 262142.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  // The real-time clock, read at nanosecond resolution.
  static Timestamp now();

  // Builds a timestamp from its UTC fields; `second` may be 60 (leap second)
  // and `nanosecond` must be below 1,000,000,000. Empty when a field is out of
  // range or the date does not exist.
  static std::optional<Timestamp> from_utc(std::int64_t year, unsigned month, unsigned day,
                                           unsigned hour, unsigned minute, unsigned second,
                                           std::uint32_t nanosecond = 0);

  auto operator<=>(const Timestamp&) const = default;
  bool operator==(const Timestamp&) const = default;
};

enum class UtcSuffix {
  Z,          // "...Z", the form of event JSON
  PlusZero,   // "...+00:00", the form of the store's timestamp columns
};

// YYYY-MM-DDTHH:MM:SS, then no fraction when the nanoseconds are 0, else "."
// and 3, 6 or 9 digits (the fewest that hold them exactly), then the suffix.
// Years outside 0..9999 are written with their sign and at least four digits
// ("+10000", "-0001"); a leap second is written as second 60.
std::string format_rfc3339(Timestamp t, UtcSuffix suffix = UtcSuffix::Z);
void append_rfc3339(std::string& out, Timestamp t, UtcSuffix suffix = UtcSuffix::Z);

// Messages of the timestamp reader.
inline constexpr std::string_view kTimeOutOfRange = "input is out of range";
inline constexpr std::string_view kTimeInvalid = "input contains invalid characters";
inline constexpr std::string_view kTimeTooShort = "premature end of input";
inline constexpr std::string_view kTimeTrailing = "trailing input";

// Reads RFC 3339 text with these allowances: Unicode white space before each
// number, "-" and ":"; a year of 1-4 digits or a signed year of any length;
// one- or two-digit month, day, hour, minute, second; "T", "t" or one space
// as separator; a fraction of any length (digits past nine are skipped);
// then white space and an offset of "Z", "z", "UTC" (any case) or
// sign (+, -, U+2212), two hour digits, any run of ":" and white space, two
// minute digits. Only white space may follow. The result is the UTC instant.
// Fails with one of the four messages above.
std::expected<Timestamp, std::string_view> parse_rfc3339(std::string_view text);

}  // namespace velk::core
