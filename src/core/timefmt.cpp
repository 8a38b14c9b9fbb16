/*
 * Converts between calendar fields, seconds since 1970 and RFC 3339 text. Formatting and building
 * share two inverse day-number conversions, which work in 400-year eras and years that begin in
 * March. The parser scans left to right, checks ranges as it goes, builds the local time with
 * from_utc and then subtracts the offset. A leap second travels as second 59 with nanos of at
 * least one billion, and the formatter turns that back into second 60.
 */
#include "core/timefmt.hpp"

#include <fmt/format.h>

#include <ctime>

namespace velk::core {

namespace {

constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count towards the previous year, which puts the leap day at the very end
  // of a counted year.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: -1 gives
  // (-1 - 399) / 400 = -1, and the year of the era becomes 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March. April is month 1 here, and (153 * 1 + 2) / 5 = 31, the
  // length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01
  // the era is 4 and doe is 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Inverse of days_from_civil, with the same March-based years and the same rounding down for
// negative values.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 cannot overshoot. On the last day of an era,
  // 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula: day 31 gives (155 + 2) / 153 = 1, which is April, and the next line
  // makes it the 1st.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1..12, as it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

const std::int64_t kMinSeconds = days_from_civil(kMinYear, 1, 1) * 86400;
const std::int64_t kMaxSeconds = days_from_civil(kMaxYear, 12, 31) * 86400 + 86399;

}  // namespace

Timestamp Timestamp::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::optional<Timestamp> Timestamp::from_utc(std::int64_t year, unsigned month, unsigned day,
                                             unsigned hour, unsigned minute, unsigned second,
                                             std::uint32_t nanosecond) {
  // The month is tested before days_in_month uses it as an index, so the order of these conditions
  // matters.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60 ||
      nanosecond >= kNanosPerSecond)
    return std::nullopt;
  std::uint32_t nanos = nanosecond;
  // 23:59:60.5 is stored as 23:59:59 with 1,500,000,000 nanos. The sum stays below two billion and
  // fits 32 bits.
  if (second == 60) {
    second = 59;
    nanos += kNanosPerSecond;
  }
  return Timestamp{days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second, nanos};
}

void append_rfc3339(std::string& out, Timestamp t, UtcSuffix suffix) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t secs = t.seconds % 86400;
  // The remainder takes the sign of the dividend. Second -1 first gives day 0 and -1, then day -1
  // and 86399, which is 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  unsigned second = static_cast<unsigned>(secs % 60);
  std::uint32_t nanos = t.nanos;
  // Undoes the leap second encoding: second 59 with 1,500,000,000 nanos prints as 60.500.
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    second += 1;
  }
  // The width in the signed form includes the sign, so year -1 becomes "-0001".
  if (c.year >= 0 && c.year <= 9999)
    fmt::format_to(std::back_inserter(out), "{:04}", c.year);
  else
    fmt::format_to(std::back_inserter(out), "{:+05}", c.year);
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day,
                 static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60), second);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    else
      fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
}

std::string format_rfc3339(Timestamp t, UtcSuffix suffix) {
  std::string out;
  // Enough for a four-digit year with nine fraction digits and the long suffix, 35 characters.
  out.reserve(36);
  append_rfc3339(out, t, suffix);
  return out;
}

namespace {

// Cursor over the timestamp text; every failure is one of four messages.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i >= s.size(); }

  // Length of the Unicode white space character at `i`, 0 if none.
  std::size_t space_len() const {
    if (at_end()) return 0;
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    // Yields 0 past the end, so a sequence cut short matches nothing and is never read out of
    // bounds.
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
    // Covers U+2000..U+200A, U+2028, U+2029 and U+202F.
    if (c == 0xe2 && at(1) == 0x80) {
      unsigned d = at(2);
      if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
    }
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
  }

  void skip_space() {
    while (std::size_t n = space_len()) i += n;
  }

  bool is_digit() const { return !at_end() && s[i] >= '0' && s[i] <= '9'; }
};


}  // namespace

std::expected<Timestamp, std::string_view> parse_rfc3339(std::string_view text) {
  Scanner sc{text};
  // Tells text that stops too early from text with a wrong character.
  auto fail_here = [&]() -> std::string_view { return sc.at_end() ? kTimeTooShort : kTimeInvalid; };

  // Reads min..max digits; `out` gets the value.
  auto number = [&](int min_digits, int max_digits, std::int64_t& out) -> std::string_view {
    out = 0;
    int n = 0;
    // Digits beyond the maximum stay unread and fail at the next literal: "20245-" reads 2024,
    // then finds 5 where "-" is due.
    while (n < max_digits && sc.is_digit()) {
      out = out * 10 + (sc.s[sc.i] - '0');
      ++sc.i;
      ++n;
    }
    // An empty message means success here and in `literal`.
    if (n < min_digits) return fail_here();
    return {};
  };
  auto literal = [&](char c) -> std::string_view {
    if (sc.at_end()) return kTimeTooShort;
    if (sc.s[sc.i] != c) return kTimeInvalid;
    ++sc.i;
    return {};
  };

  // Date.
  sc.skip_space();
  std::int64_t year = 0;
  if (!sc.at_end() && (sc.s[sc.i] == '+' || sc.s[sc.i] == '-')) {
    const bool negative = sc.s[sc.i] == '-';
    ++sc.i;
    if (!sc.is_digit()) return std::unexpected(fail_here());
    bool overflow = false;
    while (sc.is_digit()) {
      // Up to this bound, year * 10 + 9 still fits. After an overflow the remaining digits are
      // only skipped.
      if (year > (INT64_MAX - 9) / 10) overflow = true;
      if (!overflow) year = year * 10 + (sc.s[sc.i] - '0');
      ++sc.i;
    }
    if (overflow) return std::unexpected(kTimeOutOfRange);
    if (negative) year = -year;
  } else if (auto e = number(1, 4, year); !e.empty()) {
    return std::unexpected(e);
  }
  if (year < kMinYear || year > kMaxYear) return std::unexpected(kTimeOutOfRange);

  std::int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  sc.skip_space();
  if (auto e = literal('-'); !e.empty()) return std::unexpected(e);
  sc.skip_space();
  if (auto e = number(1, 2, month); !e.empty()) return std::unexpected(e);
  if (month < 1 || month > 12) return std::unexpected(kTimeOutOfRange);
  sc.skip_space();
  if (auto e = literal('-'); !e.empty()) return std::unexpected(e);
  sc.skip_space();
  if (auto e = number(1, 2, day); !e.empty()) return std::unexpected(e);
  // A coarse check; from_utc later rejects days such as 31 April.
  if (day < 1 || day > 31) return std::unexpected(kTimeOutOfRange);

  // Separator.
  if (sc.at_end()) return std::unexpected(kTimeTooShort);
  // White space is not skipped beforehand, because a blank may itself be the separator. In "02
  // T03" the blank is taken and the T then fails as a digit.
  if (char c = sc.s[sc.i]; c == 'T' || c == 't' || c == ' ')
    ++sc.i;
  else
    return std::unexpected(kTimeInvalid);

  // Time.
  sc.skip_space();
  if (auto e = number(1, 2, hour); !e.empty()) return std::unexpected(e);
  if (hour > 23) return std::unexpected(kTimeOutOfRange);
  sc.skip_space();
  if (auto e = literal(':'); !e.empty()) return std::unexpected(e);
  sc.skip_space();
  if (auto e = number(1, 2, minute); !e.empty()) return std::unexpected(e);
  if (minute > 59) return std::unexpected(kTimeOutOfRange);
  sc.skip_space();
  if (auto e = literal(':'); !e.empty()) return std::unexpected(e);
  sc.skip_space();
  if (auto e = number(1, 2, second); !e.empty()) return std::unexpected(e);
  if (second > 60) return std::unexpected(kTimeOutOfRange);

  std::uint32_t nanos = 0;
  if (!sc.at_end() && sc.s[sc.i] == '.') {
    ++sc.i;
    if (!sc.is_digit()) return std::unexpected(fail_here());
    // Weight of the next digit in nanoseconds: ".25" adds 200,000,000 and 50,000,000. It reaches 0
    // after nine digits, so later ones add nothing and the value is cut, not rounded.
    std::uint32_t scale = 100'000'000;
    while (sc.is_digit()) {
      nanos += static_cast<std::uint32_t>(sc.s[sc.i] - '0') * scale;
      scale /= 10;
      ++sc.i;
    }
  }

  // Offset.
  sc.skip_space();
  if (sc.at_end()) return std::unexpected(kTimeTooShort);
  std::int64_t offset_seconds = 0;
  auto rest = sc.s.substr(sc.i);
  // Tests whether `a` begins with `b`, which must be lower-case letters; setting bit 0x20
  // lower-cases an ASCII letter.
  auto ieq = [](std::string_view a, std::string_view b) {
    if (a.size() < b.size()) return false;
    for (std::size_t k = 0; k < b.size(); ++k)
      if ((a[k] | 0x20) != b[k]) return false;
    return true;
  };
  if (rest[0] == 'Z' || rest[0] == 'z') {
    ++sc.i;
  } else if (ieq(rest, "utc")) {
    sc.i += 3;
  } else {
    int sign = 0;
    if (rest[0] == '+') {
      sign = 1;
      ++sc.i;
    } else if (rest[0] == '-') {
      sign = -1;
      ++sc.i;
    } else if (rest.starts_with("\xe2\x88\x92")) {  // U+2212 MINUS SIGN
      sign = -1;
      sc.i += 3;
    } else if ((rest[0] | 0x20) == 'u') {
      // "UTC" cut short, or some other word.
      std::size_t k = 0;
      while (k < rest.size() && k < 3 && (rest[k] | 0x20) == "utc"[k]) ++k;
      // "ut" matches to its end and is too short, while "utx" is invalid.
      return std::unexpected(k == rest.size() ? kTimeTooShort : kTimeInvalid);
    } else {
      return std::unexpected(kTimeInvalid);
    }
    std::int64_t oh = 0, om = 0;
    if (auto e = number(2, 2, oh); !e.empty()) return std::unexpected(e);
    // May run zero times, so "+0530" is read like "+05:30".
    while (!sc.at_end() && (sc.s[sc.i] == ':' || sc.space_len() > 0))
      sc.i += sc.s[sc.i] == ':' ? 1 : sc.space_len();
    if (sc.at_end()) return std::unexpected(kTimeTooShort);
    if (!sc.is_digit()) return std::unexpected(kTimeInvalid);
    // Rejecting the tens digit here keeps the minutes at 59 or less.
    if (sc.s[sc.i] > '5') return std::unexpected(kTimeOutOfRange);
    if (auto e = number(2, 2, om); !e.empty()) return std::unexpected(e);
    offset_seconds = sign * (oh * 3600 + om * 60);
    // Tested after the minutes, so a malformed minute part is reported first.
    if (oh >= 24) return std::unexpected(kTimeOutOfRange);
  }
  sc.skip_space();
  if (!sc.at_end()) return std::unexpected(kTimeTrailing);

  auto local = Timestamp::from_utc(year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                   static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                   static_cast<unsigned>(second), nanos);
  if (!local) return std::unexpected(kTimeOutOfRange);
  // Local time is ahead of UTC for a positive offset: 12:00+05:30 loses 19800 seconds and becomes
  // 06:30. Offsets are whole minutes, so a leap second stays on second 59.
  Timestamp utc{local->seconds - offset_seconds, local->nanos};
  // The offset can carry a valid local date out of range: +262142-12-31T23:30:00-01:00 falls in
  // year 262143.
  if (utc.seconds < kMinSeconds || utc.seconds > kMaxSeconds) return std::unexpected(kTimeOutOfRange);
  return utc;
}

}  // namespace velk::core
