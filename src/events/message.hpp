// The chat message model shared by the agent loop, the LLM providers and the
// event log: `Message`, `ContentPart`, `ToolCallInfo`, their JSON text and
// value forms, and the size estimate `message_chars`.
//
// JSON text form (externally tagged, compact, members in this order):
//   {"System":"..."}  {"User":"..."}  {"UserMultimodal":{"parts":[P,...]}}
//   {"Assistant":{"content":"..."|null,"tool_calls":[T,...]}}
//   {"ToolResult":{"tool_call_id":"...","content":"..."}}
//   P: {"Text":"..."} | {"ImageBase64":{"media_type":"...","data":"..."}}
//   T: {"id":"...","name":"...","arguments":"..."}
// The value form has the same members in a sorted-key JSON object.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/read_error.hpp"

namespace velk::core::json {
class JsonWriter;
class JsonReader;
class HeldValue;
}  // namespace velk::core::json

namespace velk::events {

// One tool call requested by a model. `arguments` is the call's JSON
// arguments as text, kept exactly as received and never parsed here.
struct ToolCallInfo {
  std::string id;
  std::string name;
  std::string arguments;

  bool operator==(const ToolCallInfo&) const = default;
};

// One part of a multimodal user turn.
struct ContentPart {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ImageBase64 {
    std::string media_type;  // the image's MIME type
    std::string data;        // the image bytes in Base64
    bool operator==(const ImageBase64&) const = default;
  };
  using Variant = std::variant<Text, ImageBase64>;  // variant order: Text, ImageBase64

  Variant value;

  static ContentPart text(std::string text) { return {Text{std::move(text)}}; }
  static ContentPart image_base64(std::string media_type, std::string data) {
    return {ImageBase64{std::move(media_type), std::move(data)}};
  }

  bool operator==(const ContentPart&) const = default;
};

// A chat message: variants in the order System, User, UserMultimodal,
// Assistant, ToolResult. A default-constructed message is System("").
struct Message {
  struct System {
    std::string text;
    bool operator==(const System&) const = default;
  };
  struct User {
    std::string text;
    bool operator==(const User&) const = default;
  };
  struct UserMultimodal {
    std::vector<ContentPart> parts;
    bool operator==(const UserMultimodal&) const = default;
  };
  struct Assistant {
    std::optional<std::string> content;  // absent when the reply has no text
    std::vector<ToolCallInfo> tool_calls;
    bool operator==(const Assistant&) const = default;
  };
  struct ToolResult {
    std::string tool_call_id;  // the `id` of the ToolCallInfo it answers
    std::string content;
    bool operator==(const ToolResult&) const = default;
  };
  using Variant = std::variant<System, User, UserMultimodal, Assistant, ToolResult>;

  Variant value;

  static Message system(std::string text) { return {System{std::move(text)}}; }
  static Message user(std::string text) { return {User{std::move(text)}}; }
  static Message user_multimodal(std::vector<ContentPart> parts) { return {UserMultimodal{std::move(parts)}}; }
  static Message assistant(std::optional<std::string> content, std::vector<ToolCallInfo> tool_calls = {}) {
    return {Assistant{std::move(content), std::move(tool_calls)}};
  }
  static Message tool_result(std::string tool_call_id, std::string content) {
    return {ToolResult{std::move(tool_call_id), std::move(content)}};
  }

  // The variant name: "System", "User", "UserMultimodal", "Assistant" or "ToolResult".
  std::string_view variant_name() const;

  // Writes the JSON text form at the writer's position. Cannot fail.
  void serialize(core::json::JsonWriter& w) const;
  // The JSON text form alone.
  std::string to_json() const;
  // The value form: same members, in a JSON object with sorted keys.
  nlohmann::json to_value() const;

  // Reads one message at the reader's position (white space first). Every
  // array and object it opens counts against the reader's nesting limit.
  // Errors are reading errors, placed as the reader places them.
  static std::expected<Message, core::ReadError> deserialize(core::json::JsonReader& r);
  // Reads one message from a held value, with the acceptance of
  // `deserialize`; errors are unplaced. Differs in two messages: an object
  // with other than one member gives "invalid value: map, expected map with a
  // single key", a value neither string nor object gives "invalid type:
  // <found>, expected string or map".
  static std::expected<Message, core::ReadError> from_value(const core::json::HeldValue& v);
  // Reads a whole text holding one message (white space around it allowed,
  // nothing else after it); errors are placed.
  static std::expected<Message, core::ReadError> from_json(std::string_view text);

  // Deep copy (messages are plain values; copying is already deep).
  Message clone() const { return *this; }

  bool operator==(const Message&) const = default;
};

// Deep copy of a list of tool calls.
inline std::vector<ToolCallInfo> clone_tool_calls(const std::vector<ToolCallInfo>& calls) { return calls; }

// Size estimate of a message list: the sum of the UTF-8 byte lengths of the
// System and User texts, the Text parts of UserMultimodal, the content of
// Assistant (0 when absent; tool calls count 0) and the content of
// ToolResult (its tool_call_id counts 0).
std::uint64_t message_chars(std::span<const Message> messages);

// The Text parts of a multimodal message joined with line feeds; image parts
// are left out.
std::string joined_texts(const Message::UserMultimodal& m);

}  // namespace velk::events
