#include <gtest/gtest.h>

#include <set>

#include "core/timefmt.hpp"
#include "core/uuid.hpp"

using namespace velk::core;

namespace {

Timestamp at(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  auto t = Timestamp::from_utc(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value());
  return t.value_or(Timestamp{});
}

}  // namespace

TEST(Uuid, NewV4IsRandomVersion4WithRfcVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Uuid u = Uuid::new_v4();
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);
    std::string text = u.to_string();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Uuid, ParsesEveryFormToTheSameBytes) {
  const std::string canonical = "0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4e3f";
  for (std::string text : {canonical, std::string("0B9F6C1E-3C1A-4D2B-9F6E-8A7B6C5D4E3F"),
                           std::string("{0B9F6C1E-3C1A-4D2B-9F6E-8A7B6C5D4E3F}"),
                           std::string("urn:uuid:0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4e3f"),
                           std::string("0b9f6c1e3c1a4d2b9f6e8a7b6c5d4e3f")}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u.has_value()) << text << ": " << u.error();
    EXPECT_EQ(u->to_string(), canonical) << text;
  }
}

TEST(Uuid, ParseFailuresNameTheFirstProblem) {
  struct Case { std::string in, detail; };
  const Case cases[] = {
      {"xyz", "invalid character: found `x` at 1"},
      {"0b9f6c1e", "invalid length: expected length 32 for simple format, found 8"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"0b9f6c1e3c1a4d2b9f6e8a7b6c5d4e3f00", "invalid length: expected length 32 for simple format, found 34"},
      {"0b9f6c1e-3c1a-4d2b-9f6e", "invalid group count: expected 5, found 4"},
      {"0b9f6c1e-3c1a-4d2b-9f6e-8a7b-6c5d4e3f", "invalid group count: expected 5, found 6"},
      {"0b9f6c1e3-c1a-4d2b-9f6e-8a7b6c5d4e3f", "invalid group length in group 0: expected 8, found 9"},
      {"0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4e3", "invalid group length in group 4: expected 12, found 11"},
      {"0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4e3g", "invalid character: found `g` at 36"},
      {"{0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4e3g}", "invalid character: found `g` at 37"},
      {"urn:uuid:0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4eZf", "invalid character: found `Z` at 44"},
      // Braces and the URN prefix are taken off whatever their content; the
      // position still counts from the start of the whole text.
      {"{0b9f6c1e3c1a4d2b9f6e8a7b6c5d4e3f}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:xyz", "invalid character: found `x` at 10"},
      {"{0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4e}", "invalid group length in group 4: expected 12, found 10"},
      {"{0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4e3f", "invalid character: found `{` at 1"},
  };
  for (const auto& c : cases) {
    auto u = Uuid::parse(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error(), c.detail) << c.in;
  }
}

TEST(Timefmt, FractionUsesTheFewestOf0369Digits) {
  struct Case { std::uint32_t ns; std::string z, plus; };
  const Case cases[] = {
      {0, "2025-03-01T12:00:00Z", "2025-03-01T12:00:00+00:00"},
      {500'000'000, "2025-03-01T12:00:00.500Z", "2025-03-01T12:00:00.500+00:00"},
      {120'000'000, "2025-03-01T12:00:00.120Z", "2025-03-01T12:00:00.120+00:00"},
      {123'000, "2025-03-01T12:00:00.000123Z", "2025-03-01T12:00:00.000123+00:00"},
      {1, "2025-03-01T12:00:00.000000001Z", "2025-03-01T12:00:00.000000001+00:00"},
      {120'000'001, "2025-03-01T12:00:00.120000001Z", "2025-03-01T12:00:00.120000001+00:00"},
  };
  for (const auto& c : cases) {
    Timestamp t = at(2025, 3, 1, 12, 0, 0, c.ns);
    EXPECT_EQ(format_rfc3339(t), c.z);
    EXPECT_EQ(format_rfc3339(t, UtcSuffix::PlusZero), c.plus);
  }
}

TEST(Timefmt, YearsOutsideFourDigitsAndLeapSeconds) {
  EXPECT_EQ(format_rfc3339(at(10000, 1, 1, 0, 0, 0)), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(at(-1, 12, 31, 23, 59, 59)), "-0001-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339(at(0, 1, 1, 0, 0, 0)), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(at(1969, 12, 31, 23, 59, 59, 1'000'000)), "1969-12-31T23:59:59.001Z");
  EXPECT_EQ(format_rfc3339(Timestamp{}), "1970-01-01T00:00:00Z");
  Timestamp leap = at(2016, 12, 31, 23, 59, 60, 500'000'000);
  EXPECT_EQ(format_rfc3339(leap), "2016-12-31T23:59:60.500Z");
  EXPECT_LT(at(2016, 12, 31, 23, 59, 59, 999'999'999), leap);
  EXPECT_LT(leap, at(2017, 1, 1, 0, 0, 0));
  EXPECT_FALSE(Timestamp::from_utc(2025, 2, 29, 0, 0, 0).has_value());
  EXPECT_TRUE(Timestamp::from_utc(2024, 2, 29, 0, 0, 0).has_value());
}

TEST(Timefmt, NowIsRecentAndHasNanoseconds) {
  Timestamp a = Timestamp::now();
  EXPECT_GT(a.seconds, 1'700'000'000);
  EXPECT_LT(a.nanos, 1'000'000'000u);
}

TEST(Timefmt, ParseAcceptsTheLenientForms) {
  const Timestamp want = at(2025, 3, 1, 12, 0, 0, 120'000'000);
  for (std::string text : {"2025-03-01T12:00:00.120Z", "2025-03-01t12:00:00.12z", "2025-03-01 12:00:00.120+00:00",
                           "2025-03-01T14:00:00.120+02:00", "2025-03-01T14:00:00.120 +0200",
                           "2025-03-01T12:00:00.120 UTC", "2025-03-01T12:00:00.120utc",
                           "2025-03-01T10:30:00.120\xe2\x88\x92" "01:30", "2025-3-1T12:0:0.12Z",
                           " 2025 - 03 - 01T 12 : 00 : 00.120Z ", "2025-03-01T14:00:00.120+02 : 00",
                           "2025-03-01T12:00:00.120\xe2\x80\x83Z"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error();
    EXPECT_EQ(*t, want) << text;
    EXPECT_EQ(format_rfc3339(*t), "2025-03-01T12:00:00.120Z");
  }
  EXPECT_EQ(parse_rfc3339("2025-03-01T12:00:00.1234567891Z")->nanos, 123'456'789u);
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2016-12-31T23:59:60Z")), "2016-12-31T23:59:60Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("+10000-01-01T00:00:00Z")), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("-0001-12-31T23:00:00-01:00")), "0000-01-01T00:00:00Z");
}

TEST(Timefmt, ParseFailuresUseTheFourMessages) {
  struct Case { std::string in; std::string_view msg; };
  const Case cases[] = {
      {"2025-03-01T12:00:00", kTimeTooShort},
      {"", kTimeTooShort},
      {"2025-03-01T12:00:00.", kTimeTooShort},
      {"2025-03-01T12:00:00+02", kTimeTooShort},
      {"2025-03-01T12:00:00+02:0", kTimeTooShort},
      {"2025-03-01T12:00:00 UT", kTimeTooShort},
      {"2025-03-01T12:00:00Zx", kTimeTrailing},
      {"2025-03-01T12:00:00Z 1", kTimeTrailing},
      {"2025-02-30T00:00:00Z", kTimeOutOfRange},
      {"2025-13-01T00:00:00Z", kTimeOutOfRange},
      {"2025-03-01T24:00:00Z", kTimeOutOfRange},
      {"2025-03-01T12:60:00Z", kTimeOutOfRange},
      {"2025-03-01T12:00:61Z", kTimeOutOfRange},
      {"2025-03-01T12:00:00+24:00", kTimeOutOfRange},
      {"2025-03-01T12:00:00+01:60", kTimeOutOfRange},
      {"+262143-01-01T00:00:00Z", kTimeOutOfRange},
      {"+262142-12-31T23:59:59-01:00", kTimeOutOfRange},
      {"2025-03-01X12:00:00Z", kTimeInvalid},
      {"2025/03/01T12:00:00Z", kTimeInvalid},
      {"2025-03-01T12:00:00.x", kTimeInvalid},
      {"2025-03-01T12:00:00 GMT", kTimeInvalid},
      {"20250-03-01T12:00:00Z", kTimeInvalid},
      {"2025-03-01T12:00:00+2:00", kTimeInvalid},
      {"abc", kTimeInvalid},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error(), c.msg) << c.in;
  }
}
