/*
 * Converts a held JSON value to the type of a field, or says why it does not fit. A conversion
 * looks at the alternative the variant holds: the wrong kind gives an "invalid type" error, the
 * right kind with an unusable value another error. The errors carry no position; the reader's
 * typed reads call these functions on a scalar just read and add the position themselves.
 */
#include "core/json/held_value.hpp"

#include <limits>
#include <string>

#include "core/overloaded.hpp"

namespace velk::core::json {

// Picks the phrase by the alternative held, so scalars are quoted with their value, while arrays
// and objects are named by kind alone.
std::string HeldValue::found() const {
  return std::visit(core::Overloaded{
                        [](const Null&) { return core::found_null(); },
                        [](bool b) { return core::found_bool(b); },
                        [](std::uint64_t u) { return core::found_unsigned(u); },
                        [](std::int64_t i) { return core::found_signed(i); },
                        [](double d) { return core::found_float(d); },
                        [](const std::string& s) { return core::found_string(s); },
                        [](const Array&) { return core::found_sequence(); },
                        [](const Object&) { return core::found_map(); },
                    },
                    v_);
}

std::expected<std::string, core::ReadError> held_to_string(const HeldValue& v, std::string_view expect) {
  if (const auto* s = v.as_string()) return *s;
  return std::unexpected(core::ReadError::invalid_type(v.found(), expect));
}

std::expected<bool, core::ReadError> held_to_bool(const HeldValue& v, std::string_view expect) {
  if (const auto* b = v.as_bool()) return *b;
  return std::unexpected(core::ReadError::invalid_type(v.found(), expect));
}

// The reader stores an integer without a minus sign as `uint64_t` and a negative one as `int64_t`,
// so the signed alternative is refused without looking at its value. With `max` 255, 255 is
// returned, 256 and -1 are invalid values, and 1.0 is an invalid type.
std::expected<std::uint64_t, core::ReadError> held_to_unsigned(const HeldValue& v, std::string_view expect,
                                                               std::uint64_t max) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.variant())) {
    if (*u <= max) return *u;
    return std::unexpected(core::ReadError::invalid_value(core::found_unsigned(*u), expect));
  }
  if (const auto* i = std::get_if<std::int64_t>(&v.variant()))
    return std::unexpected(core::ReadError::invalid_value(core::found_signed(*i), expect));
  return std::unexpected(core::ReadError::invalid_type(v.found(), expect));
}

std::expected<std::int64_t, core::ReadError> held_to_i64(const HeldValue& v, std::string_view expect) {
  if (const auto* i = std::get_if<std::int64_t>(&v.variant())) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v.variant())) {
    // Non-negative integers arrive here as unsigned; the check comes before the cast so that
    // 9223372036854775808 is refused instead of turning negative.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
    return std::unexpected(core::ReadError::invalid_value(core::found_unsigned(*u), expect));
  }
  return std::unexpected(core::ReadError::invalid_type(v.found(), expect));
}

std::expected<core::Uuid, core::ReadError> held_to_uuid(const HeldValue& v) {
  const auto* s = v.as_string();
  if (!s) return std::unexpected(core::ReadError::invalid_type(v.found(), core::kExpectUuid));
  auto u = core::Uuid::parse(*s);
  if (!u) return std::unexpected(core::ReadError(std::string(core::kUuidParseFailedPrefix) + u.error()));
  return *u;
}

std::expected<core::Timestamp, core::ReadError> held_to_timestamp(const HeldValue& v) {
  const auto* s = v.as_string();
  if (!s) return std::unexpected(core::ReadError::invalid_type(v.found(), core::kExpectDateTime));
  auto t = core::parse_rfc3339(*s);
  if (!t) return std::unexpected(core::ReadError(std::string(t.error())));
  return *t;
}

}  // namespace velk::core::json
