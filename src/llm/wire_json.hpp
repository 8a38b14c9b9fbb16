// JSON helpers of the provider wire formats: the strict reading of replies
// (named members checked for type, presence and repetition; other members
// skipped; nothing after the document) and the number forms of requests.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk::llm::wire {

// Text of one reading failure.
using ReadFailure = std::string;

// A parsed document that remembers which member names were repeated in each
// object (the value keeps the last one).
class Document {
 public:
  // Parses exactly one JSON document; white space around it is allowed,
  // anything else after it fails. Nesting deeper than 128 fails.
  static std::expected<Document, ReadFailure> parse(std::string_view text);

  const nlohmann::json& root() const { return root_; }
  bool repeated(const nlohmann::json& object, std::string_view name) const;

 private:
  nlohmann::json root_;
  std::unordered_map<const void*, std::vector<std::string>> repeats_;
  friend struct DocumentBuilder;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map": what a type error says it found.
std::string describe(const nlohmann::json& v);

// Reads the named members of one record object.
class Record {
 public:
  // Fails unless `v` is an object; then fails on the first of `names` that the
  // object repeats.
  static std::expected<Record, ReadFailure> open(const Document& doc, const nlohmann::json& v,
                                                 std::string_view type_name,
                                                 std::initializer_list<std::string_view> names);

  // A required member; missing fails.
  std::expected<const nlohmann::json*, ReadFailure> required(std::string_view name) const;
  // An optional member; absent and null both give nullptr.
  const nlohmann::json* optional(std::string_view name) const;

  std::expected<std::string, ReadFailure> required_string(std::string_view name) const;
  std::expected<std::optional<std::string>, ReadFailure> optional_string(std::string_view name) const;
  std::expected<std::uint32_t, ReadFailure> required_u32(std::string_view name) const;

 private:
  const nlohmann::json* v_ = nullptr;
};

std::expected<std::string, ReadFailure> as_string(const nlohmann::json& v);
std::expected<std::uint32_t, ReadFailure> as_u32(const nlohmann::json& v);
// Fails unless `v` is an array.
std::expected<const nlohmann::json::array_t*, ReadFailure> as_array(const nlohmann::json& v);

// A 32-bit float in the shortest decimal form that reads back as the same
// float ("0.7", "1.0", "1e-7", "3.4028235e38"); "null" when not finite.
std::string format_f32(float v);

// Compact JSON text of a value, object members in sorted key order, texts
// escaped as in every other JSON this system writes.
std::string write_value(const nlohmann::json& v);

}  // namespace velk::llm::wire
