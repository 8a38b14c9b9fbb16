// `HeldValue`: an in-memory JSON value that keeps object members in document
// order (repeated names kept). The reader holds a kind's payload in one when
// "data" comes before "type", and reads the payload from it once the variant
// is known.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/read_error.hpp"
#include "core/timefmt.hpp"
#include "core/uuid.hpp"

namespace velk::core::json {

class HeldValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<HeldValue>;
  using Member = std::pair<std::string, HeldValue>;
  using Object = std::vector<Member>;
  using Variant = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  HeldValue() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T>
  HeldValue(T&& v) : v_(std::forward<T>(v)) {}

  bool is_null() const { return std::holds_alternative<Null>(v_); }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  const Variant& variant() const { return v_; }

  // The phrase naming this value in "invalid type/value" messages:
  // "null", "boolean `true`", "integer `5`", "floating point `1.0`",
  // "string \"x\"", "sequence", "map".
  std::string found() const;

  bool operator==(const HeldValue&) const = default;

 private:
  Variant v_;
};

// Conversions of a held value to a field's type. Errors are unplaced and use
// `expect` as the phrase after "expected".
std::expected<std::string, core::ReadError> held_to_string(const HeldValue& v, std::string_view expect);
std::expected<bool, core::ReadError> held_to_bool(const HeldValue& v, std::string_view expect);
// An integer from 0 to `max`; negative or larger integers are invalid values,
// floating-point numbers invalid types.
std::expected<std::uint64_t, core::ReadError> held_to_unsigned(const HeldValue& v, std::string_view expect,
                                                               std::uint64_t max);
std::expected<std::int64_t, core::ReadError> held_to_i64(const HeldValue& v, std::string_view expect);
// A UUID string; a bad text fails with "UUID parsing failed: <detail>".
std::expected<core::Uuid, core::ReadError> held_to_uuid(const HeldValue& v);
// An RFC 3339 string; a bad text fails with the timestamp reader's message.
std::expected<core::Timestamp, core::ReadError> held_to_timestamp(const HeldValue& v);

}  // namespace velk::core::json
