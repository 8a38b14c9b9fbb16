// Token counts of one LLM call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/read_error.hpp"

namespace velk::core::json {
class HeldValue;
}  // namespace velk::core::json

namespace velk::events {

struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;

  // The field index (0 input_tokens, 1 output_tokens) of an exact,
  // case-sensitive member name; empty for any other name (passed over).
  static std::optional<std::size_t> field_from_name(std::string_view name);

  // Reads token counts from a held value: an object with both members (any
  // order, other members passed over, each at most once) or a two-element
  // array. Null is not accepted here (the caller treats null as none).
  // Errors are unplaced.
  static std::expected<TokenUsage, core::ReadError> from_held(const core::json::HeldValue& v);

  bool operator==(const TokenUsage&) const = default;
};

}  // namespace velk::events
