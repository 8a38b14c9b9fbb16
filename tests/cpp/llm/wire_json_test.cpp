/*
 * Checks the text that format_f32 gives for a float: fixed expected texts for chosen values, then
 * a read back with strtof for random ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "llm/wire_json.hpp"

using velk::llm::wire::format_f32;

namespace {

TEST(FormatF32, ShortestFormThatReadsBack) {
  struct Case {
    float v;
    const char* text;
  };
  // The shortest digits that read back are padded with zeros: 123456789.0f is stored as 123456792
  // and written 123456790.0. 1e12 is still written out, while 1e13 takes an exponent.
  const Case cases[] = {
      {0.7f, "0.7"},          {0.3f, "0.3"},
      {1.0f, "1.0"},          {0.0f, "0.0"},
      {-0.0f, "-0.0"},        {-0.5f, "-0.5"},
      {2.5f, "2.5"},          {100.0f, "100.0"},
      {123456789.0f, "123456790.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},        {1.5e13f, "1.5e13"},
      {0.000001f, "0.000001"}, {1e-7f, "1e-7"},
      {1.25e-7f, "1.25e-7"},  {3.4028235e38f, "3.4028235e38"},
      {1.4e-45f, "1e-45"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.v), c.text) << c.v;
  EXPECT_EQ(format_f32(std::nanf("")), "null");
  EXPECT_EQ(format_f32(INFINITY), "null");
  EXPECT_EQ(format_f32(-INFINITY), "null");
}

TEST(FormatF32, EveryTextReadsBackAsTheSameFloat) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t bits = rng();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and infinities are written as null, which strtof can't read back.
    if (!std::isfinite(v)) continue;
    auto text = format_f32(v);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
  }
}

}  // namespace
