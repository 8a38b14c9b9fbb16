#pragma once
// Floats as the shortest decimal text that reads back as the same value,
// always with a fraction or an exponent ("0.7", "1.0", "1e-7"); "null" when
// not finite.

#include <string>

namespace velk::core {

// A 32-bit float: plain decimals for magnitudes from 1e-6 up to below 1e13,
// "<d>[.<digits>]e<exp>" outside them ("3.4028235e38").
std::string format_f32(float v);

// A 64-bit float: plain decimals for magnitudes from 1e-5 up to below 1e16,
// "<d>[.<digits>]e<exp>" outside them.
std::string format_f64(double v);

}  // namespace velk::core
