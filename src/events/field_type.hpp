// Type classes of event payload fields, and the descriptor of one field.
// Generic code (writers, readers, bindings, listings) switches on the type
// class instead of naming the 30 kinds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/uuid.hpp"
#include "events/message.hpp"
#include "events/token_usage.hpp"

namespace velk::events {

enum class FieldType : std::uint8_t {
  Text,           // std::string, required
  TextOrEmpty,    // std::string; absent in JSON reads as "" (null refused)
  OptText,        // std::optional<std::string>; absent or null is none
  Bool,           // bool
  U64,            // std::uint64_t, described "u64"
  OptU64,         // std::optional<std::uint64_t>
  Usize,          // std::uint64_t, described "usize"
  U32,            // std::uint32_t
  U16,            // std::uint16_t
  I64,            // std::int64_t
  Uuid,           // core::Uuid
  SeqRange,       // SeqRange (first, last)
  StringMap,      // StringMap
  Message,        // events::Message
  OptMessage,     // std::optional<events::Message>
  OptTokenUsage,  // std::optional<TokenUsage>
};

// An ordered pair of sequences, first and last, both included.
using SeqRange = std::pair<std::uint64_t, std::uint64_t>;
// A map from text to text; its iteration order carries no meaning.
using StringMap = std::map<std::string, std::string>;

template <FieldType T> struct FieldCppType;
template <> struct FieldCppType<FieldType::Text> { using type = std::string; };
template <> struct FieldCppType<FieldType::TextOrEmpty> { using type = std::string; };
template <> struct FieldCppType<FieldType::OptText> { using type = std::optional<std::string>; };
template <> struct FieldCppType<FieldType::Bool> { using type = bool; };
template <> struct FieldCppType<FieldType::U64> { using type = std::uint64_t; };
template <> struct FieldCppType<FieldType::OptU64> { using type = std::optional<std::uint64_t>; };
template <> struct FieldCppType<FieldType::Usize> { using type = std::uint64_t; };
template <> struct FieldCppType<FieldType::U32> { using type = std::uint32_t; };
template <> struct FieldCppType<FieldType::U16> { using type = std::uint16_t; };
template <> struct FieldCppType<FieldType::I64> { using type = std::int64_t; };
template <> struct FieldCppType<FieldType::Uuid> { using type = core::Uuid; };
template <> struct FieldCppType<FieldType::SeqRange> { using type = SeqRange; };
template <> struct FieldCppType<FieldType::StringMap> { using type = StringMap; };
template <> struct FieldCppType<FieldType::Message> { using type = events::Message; };
template <> struct FieldCppType<FieldType::OptMessage> { using type = std::optional<events::Message>; };
template <> struct FieldCppType<FieldType::OptTokenUsage> { using type = std::optional<TokenUsage>; };

template <FieldType T> using FieldCpp = typename FieldCppType<T>::type;

// One payload field: its JSON member name and type class.
struct FieldDesc {
  std::string_view name;
  FieldType type;
};

// True for the types whose value may be none (absent or null in JSON).
constexpr bool field_is_optional(FieldType t) {
  return t == FieldType::OptText || t == FieldType::OptU64 || t == FieldType::OptMessage ||
         t == FieldType::OptTokenUsage;
}

// True when the member may be left out of a payload object.
constexpr bool field_may_be_absent(FieldType t) {
  return field_is_optional(t) || t == FieldType::TextOrEmpty;
}

}  // namespace velk::events
