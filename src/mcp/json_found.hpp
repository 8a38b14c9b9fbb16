// The phrase naming a JSON value in "invalid type: {}, expected {}" messages.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/read_error.hpp"

namespace velk::mcp {

// Picks the phrase from the type tag alone, so the number kind matters: nlohmann's parser stores 5
// as unsigned and -5 as a signed integer, and each goes to its own phrase function.
inline std::string json_found(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return core::found_null();
    case nlohmann::json::value_t::boolean:
      return core::found_bool(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return core::found_unsigned(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return core::found_signed(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return core::found_float(v.get<double>());
    case nlohmann::json::value_t::string:
      return core::found_string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return core::found_sequence();
    // Objects land here, and binary or discarded values would get the same map phrase.
    default:
      return core::found_map();
  }
}

}  // namespace velk::mcp
