/*
 * Turns a chat request into the JSON body of the messages endpoint, posts it, and reads the reply
 * back into one assistant message. `chat` builds the body with `request_body` and passes
 * `read_reply` along as the function that parses the answer. The reply is read in one forward
 * pass: `read_reply` takes the top-level fields, `read_block` collects the members of one content
 * block, and `block_from_held` interprets them once the block's type is known. The first read
 * error ends the whole reply. The provider's fields are only read after construction, and each
 * parse keeps its state in local variables.
 */
#include "llm/anthropic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/json/compact.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/overloaded.hpp"
#include "core/read_error.hpp"
#include "llm/exchange.hpp"
#include "llm/wire_json.hpp"

namespace velk::llm {

using events::Message;
using events::ToolCallInfo;
using events::joined_texts;
namespace {

constexpr std::string_view kPath = "/messages";
constexpr std::string_view kKeyPlaceholder = "[redacted]";
// The positions here are the values of `BlockType`: `read_block_type` casts the index it finds.
// Both lists must change together.
constexpr std::string_view kBlockTypes[] = {"text", "tool_use", "tool_result"};

// The arguments text as a JSON value; anything that is not exactly one JSON
// document is sent as an empty object.
std::string arguments_as_input(std::string_view arguments) {
  core::json::JsonReader r(arguments);
  nlohmann::json value;
  // Text after the value also counts as a failure: `{"a":1} x` yields a value, but `finish`
  // refuses the rest and `{}` is sent.
  if (!r.expect_value_start() || !r.read_json(value) || !r.finish()) return "{}";
  return wire::write_value(value);
}

void write_text_message(core::json::JsonWriter& w, std::string_view role, std::string_view text) {
  w.begin_object();
  w.key("role");
  w.string(role);
  w.key("content");
  w.string(text);
  w.end_object();
}

// Writes one entry of the "messages" array. A system message writes nothing, because
// `request_body` sends it as a top-level field. The API has no role for tool output, so a tool
// result goes out as a user message holding one `tool_result` block.
void write_message(core::json::JsonWriter& w, const Message& message) {
  std::visit(core::Overloaded{
                 [&](const Message::System&) {},
                 [&](const Message::User& m) { write_text_message(w, "user", m.text); },
                 [&](const Message::UserMultimodal& m) {
                   // Only the text parts reach the endpoint, joined into one string.
                   write_text_message(w, "user", joined_texts(m));
                 },
                 [&](const Message::Assistant& m) {
                   w.begin_object();
                   w.key("role");
                   w.string("assistant");
                   w.key("content");
                   w.begin_array();
                   // Without content no text block is written at all, so a turn that only calls
                   // tools starts with its first `tool_use` block.
                   if (m.content) {
                     w.begin_object();
                     w.key("type");
                     w.string("text");
                     w.key("text");
                     w.string(*m.content);
                     w.end_object();
                   }
                   for (const auto& call : m.tool_calls) {
                     w.begin_object();
                     w.key("type");
                     w.string("tool_use");
                     w.key("id");
                     w.string(call.id);
                     w.key("name");
                     w.string(call.name);
                     w.key("input");
                     // The input must be a JSON value and not a quoted string, so it is written
                     // raw. `arguments_as_input` has already made sure that it is well formed and
                     // cannot break the body around it.
                     w.raw(arguments_as_input(call.arguments));
                     w.end_object();
                   }
                   w.end_array();
                   w.end_object();
                 },
                 [&](const Message::ToolResult& m) {
                   w.begin_object();
                   w.key("role");
                   w.string("user");
                   w.key("content");
                   w.begin_array();
                   w.begin_object();
                   w.key("type");
                   w.string("tool_result");
                   w.key("tool_use_id");
                   // This id must equal the `id` written for the `tool_use` block being answered;
                   // the endpoint pairs result and call by it.
                   w.string(m.tool_call_id);
                   w.key("content");
                   w.string(m.content);
                   w.end_object();
                   w.end_array();
                   w.end_object();
                 },
             },
             message.value);
}

// ---- Reading replies ----

using core::json::HeldValue;
using core::json::JsonReader;
using core::json::ReadResult;
using core::json::RecordShape;
using core::json::read_record;
using core::json::read_record_held;
using core::json::read_sequence;

// The order matters: `read_reply` switches on the index into this list, with 0 for content, 1 for
// model and the default branch for usage.
constexpr std::string_view kResponseFields[] = {"content", "model", "usage"};
constexpr std::string_view kUsageFields[] = {"input_tokens", "output_tokens"};
constexpr std::string_view kTag = "type";
constexpr std::string_view kTextFields[] = {"text"};
// `block_from_held` picks the target by index: 0 is the id, 1 the name, and what remains is the
// input. In a block sent as an array this is also the order of the members.
constexpr std::string_view kToolUseFields[] = {"id", "name", "input"};
constexpr std::string_view kToolResultFields[] = {"tool_use_id", "content"};
// Every member name that some block variant reads; other members are passed
// over unread.
constexpr std::string_view kBlockMembers[] = {"text", "id", "name", "input", "tool_use_id", "content"};

const std::string kExpectResponse = core::expect_struct("AnthResponse");
const std::string kExpectUsage = core::expect_struct("AnthUsage");
const std::string kExpectBlock = core::expect_internally_tagged("ContentBlock");
const std::string kExpectText = core::expect_struct_variant("ContentBlock", "Text");
const std::string kExpectToolUse = core::expect_struct_variant("ContentBlock", "ToolUse");
const std::string kExpectToolResult = core::expect_struct_variant("ContentBlock", "ToolResult");

// The enumerators stand in the order of `kBlockTypes`.
enum class BlockType { Text, ToolUse, ToolResult };

// The "type" value of a content block, read where it stands.
ReadResult<BlockType> read_block_type(JsonReader& r) {
  // A value that is not a string is reported as a wrong type before any attempt to read it.
  if (r.peek() != '"') return std::unexpected(r.invalid_type_here(core::kExpectVariantIdentifier));
  auto name = r.read_string(core::kExpectVariantIdentifier);
  if (!name) return std::unexpected(name.error());
  for (std::size_t i = 0; i < std::size(kBlockTypes); ++i) {
    if (kBlockTypes[i] == *name) return static_cast<BlockType>(i);
  }
  // A type outside the table is an error and not a block to pass over, so a reply with a
  // "thinking" block fails as a whole.
  return std::unexpected(r.place_here(core::ReadError::unknown_variant(*name, kBlockTypes)));
}

// What one reply content block contributes.
struct Block {
  // At most one of the two is set. Both stay empty for a `tool_result` block, which adds nothing
  // to the message.
  std::optional<std::string> text;
  std::optional<ToolCallInfo> call;
};

// Large member values of a block are not held: a tool_use block's "input"
// (any value) and a string "text" are checked where they lie, held as a
// stand-in (null, or an empty string) and read from their place here.
struct LeftInPlace {
  // Views into the reply body, usable only while that body lives. An empty view means that the
  // value was held instead; the two cannot be confused, since even an empty JSON string takes two
  // bytes, its quotes.
  std::string_view input;
  std::string_view text;
};

// The block's own members, held once its "type" is known.
ReadResult<Block> block_from_held(BlockType type, const HeldValue& members, const LeftInPlace& in_place) {
  // Turns a held value into a string, or gives the read error when it is something else.
  auto text = [](const HeldValue& v, std::string& out) -> ReadResult<void> {
    auto s = core::json::held_to_string(v, core::kExpectString);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
  };
  Block block;
  switch (type) {
    case BlockType::Text: {
      std::string t;
      auto ok = read_record_held(members, RecordShape{kTextFields, kExpectText},
                                         [&](std::size_t, const HeldValue& v) -> ReadResult<void> {
                                           // In the array form, and for a "text" that is not a
                                           // string, nothing was left in place and the held value
                                           // decides. Otherwise the view still has its quotes and
                                           // escapes, so it is read as a JSON string of its own.
                                           if (in_place.text.empty()) return text(v, t);
                                           JsonReader r(in_place.text);
                                           t.clear();
                                           return r.read_string_into(t);
                                         });
      if (!ok) return std::unexpected(ok.error());
      block.text = std::move(t);
      return block;
    }
    case BlockType::ToolUse: {
      ToolCallInfo call;
      auto ok = read_record_held(members, RecordShape{kToolUseFields, kExpectToolUse},
                                         [&](std::size_t i, const HeldValue& v) -> ReadResult<void> {
                                           if (i == 0) return text(v, call.id);
                                           if (i == 1) return text(v, call.name);
                                           // Arguments travel as JSON text. A held input is
                                           // written out again, while one left in place is copied
                                           // in compact form straight from the body, without
                                           // building a value tree: `{ "a": 1 }` becomes
                                           // `{"a":1}`.
                                           if (in_place.input.empty()) {
                                             call.arguments = wire::write_value(core::json::held_to_json(v));
                                           } else {
                                             call.arguments.clear();
                                             core::json::append_compact_json(call.arguments, in_place.input);
                                           }
                                           return {};
                                         });
      if (!ok) return std::unexpected(ok.error());
      block.call = std::move(call);
      return block;
    }
    case BlockType::ToolResult: {
      std::string id, content;
      std::string* slots[] = {&id, &content};
      // The members are checked like those of the other types, then dropped: the returned block is
      // empty. A malformed `tool_result` therefore still fails the reply.
      auto ok = read_record_held(members, RecordShape{kToolResultFields, kExpectToolResult},
                                         [&](std::size_t i, const HeldValue& v) { return text(v, *slots[i]); });
      if (!ok) return std::unexpected(ok.error());
      return block;
    }
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return block;
}

// A content block: an object whose "type" may stand anywhere among the
// variant's members, or an array of the type followed by the variant's
// members in order. The members are held until the type is known; members
// that no variant reads are passed over.
ReadResult<Block> read_block(JsonReader& r) {
  std::optional<BlockType> type;
  HeldValue members;
  LeftInPlace in_place;
  // Checks the value at the reader's position (failing where reading it
  // would) and gives its place.
  auto check_in_place = [&](std::string_view& place) -> ReadResult<void> {
    // The peek is made for its effect: it brings the reader to the first byte of the value, so
    // that `start` does not include whitespace before it.
    r.peek();
    const std::size_t start = r.offset();
    if (auto ok = r.check_value(); !ok) return ok;
    // The check has moved the reader past the value, so this span is the raw value text, with the
    // quotes of a string included.
    place = r.text().substr(start, r.offset() - start);
    return {};
  };
  int c = r.peek();
  if (c == '{') {
    if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error());
    HeldValue::Object held;
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      // Two levels are unpacked here: a failed `key` is a read error, an empty one is the end of
      // the object.
      if (!*key) break;
      // A second "type" is refused before its value is read, so the first one can never be
      // replaced.
      if (**key == kTag && type) return std::unexpected(r.close_off(core::ReadError::duplicate_field(kTag), '}'));
      if (auto ok = r.colon(); !ok) return std::unexpected(ok.error());
      if (**key == kTag) {
        auto t = read_block_type(r);
        if (!t) return std::unexpected(t.error());
        // The type is kept apart and not added to `held`, which is to contain just the variant's
        // own members.
        type = *t;
        continue;
      }
      // The type may still be unknown at this point, so a member is kept if it belongs to any
      // variant. One such as "citations" is skipped without being stored.
      if (std::find(std::begin(kBlockMembers), std::end(kBlockMembers), **key) == std::end(kBlockMembers)) {
        if (auto ok = r.skip_value(); !ok) return std::unexpected(ok.error());
        continue;
      }
      // A "text" that is not a string takes the ordinary path below, where the held value later
      // gives the type error.
      if (**key == "input" || (**key == "text" && r.peek() == '"')) {
        // Worked out before the key is moved into `held` below, after which its text can no longer
        // be compared.
        const bool input = **key == "input";
        if (auto ok = check_in_place(input ? in_place.input : in_place.text); !ok) return std::unexpected(ok.error());
        held.emplace_back(std::move(**key), input ? HeldValue{} : HeldValue{std::string()});
        continue;
      }
      auto value = r.read_held();
      if (!value) return std::unexpected(value.error());
      held.emplace_back(std::move(**key), std::move(*value));
    }
    // Known only at the end of the object, because "type" may be its last member.
    if (!type) return std::unexpected(r.close_off(core::ReadError::missing_field(kTag), '}'));
    r.end_object();
    members = HeldValue{std::move(held)};
  } else if (c == '[') {
    // The array form: `["text","hi"]` gives the type Text and the held members `["hi"]`. An empty
    // array has no type and is refused.
    if (auto ok = r.begin_array(); !ok) return std::unexpected(ok.error());
    bool first = true;
    auto more = r.has_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.close_off(core::ReadError::missing_field(kTag), ']'));
    auto t = read_block_type(r);
    if (!t) return std::unexpected(t.error());
    type = *t;
    HeldValue::Array held;
    for (;;) {
      // The same `first` flag goes on from the type element, so the loop continues the array and
      // does not start it anew.
      more = r.has_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto value = r.read_held();
      if (!value) return std::unexpected(value.error());
      held.push_back(std::move(*value));
    }
    r.end_array();
    members = HeldValue{std::move(held)};
  } else {
    return std::unexpected(r.invalid_type_here(kExpectBlock));
  }
  // Both paths above have set `type` by now. For the array form `in_place` is still empty, so
  // every member is taken from its held value.
  auto block = block_from_held(*type, members, in_place);
  // Held values are interpreted after the reader has moved on, so the error gets its position
  // here, from the reader standing behind the block.
  if (!block) return std::unexpected(r.place_here(std::move(block.error())));
  return block;
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::shared_ptr<core::HttpClient> client,
                                     std::string base_url, std::string api_key, std::string model)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)) {}

AnthropicProvider::AnthropicProvider(std::string base_url, std::string api_key, std::string model)
    : AnthropicProvider(std::make_shared<core::HttpClient>(), std::move(base_url),
                        std::move(api_key), std::move(model)) {}

// The description carries a fixed placeholder where the key would be, so that the key does not
// reach logs through it.
std::string AnthropicProvider::debug_description() const {
  return detail::provider_debug_text("AnthropicProvider", base_url_, kKeyPlaceholder, model_);
}

std::string AnthropicProvider::request_body(const ChatRequest& request) const {
  const Message::System* system = nullptr;
  for (const auto& m : request.messages) {
    // The pointer refers into `request`, which outlives it. With system messages "A" and then "B"
    // only "B" is sent; "A" is dropped, since `write_message` skips both.
    if (const auto* s = std::get_if<Message::System>(&m.value)) system = s;  // the last one wins
  }
  std::string out;
  out.reserve(wire::estimated_body_bytes(request));
  core::json::JsonWriter w(out);
  w.begin_object();
  w.key("model");
  w.string(model_);
  w.key("max_tokens");
  // The endpoint requires this field, so it is written even when the request sets no limit; the
  // default is then 4096.
  w.u64(request.max_tokens.value_or(kAnthropicDefaultMaxTokens));
  if (system != nullptr) {
    w.key("system");
    w.string(system->text);
  }
  w.key("messages");
  w.begin_array();
  for (const auto& m : request.messages) write_message(w, m);
  w.end_array();
  // Without tools the field is left out altogether instead of being sent as an empty array.
  if (!request.tools.empty()) {
    w.key("tools");
    w.begin_array();
    for (const auto& tool : request.tools) {
      w.begin_object();
      w.key("name");
      w.string(tool.name);
      w.key("description");
      w.string(tool.description);
      w.key("input_schema");
      wire::write_value(w, tool.parameters);
      w.end_object();
    }
    w.end_array();
  }
  if (request.temperature) {
    w.key("temperature");
    // The value is already formatted as number text, so it goes in raw; `string` would put quotes
    // around it.
    w.raw(wire::format_f32(*request.temperature));
  }
  w.end_object();
  return out;
}

// Each step runs only if the one before succeeded, so `ok` holds the first error, and what was
// collected up to then is discarded with it. Being static, the function uses nothing of the
// provider.
std::expected<ChatResponse, LlmError> AnthropicProvider::read_reply(std::string_view body) {
  JsonReader r(body);
  std::optional<std::string> text;
  std::vector<ToolCallInfo> calls;
  std::uint64_t calls_dropped = 0;
  std::string model;
  events::TokenUsage usage{};
  auto ok = r.expect_value_start();
  if (ok) {
    ok = read_record(r, RecordShape{kResponseFields, kExpectResponse}, [&](std::size_t i) -> ReadResult<void> {
      switch (i) {
        case 0:
          return read_sequence(r, [&]() -> ReadResult<void> {
            auto block = read_block(r);
            if (!block) return std::unexpected(block.error());
            if (block->text) {
              // Text blocks are joined without a separator: "Hel" and "lo" give "Hello". With no
              // text block at all `text` stays unset, which differs from a block holding an empty
              // string.
              if (text) {
                *text += *block->text;
              } else {
                text = std::move(*block->text);
              }
            }
            if (block->call) {
              // Calls past the limit are still parsed in full, so a malformed one fails the reply,
              // but they are only counted. The count is returned with the response so that the
              // caller can tell that calls are absent.
              if (calls.size() < kKeptToolCallsPerReply) {
                calls.push_back(std::move(*block->call));
              } else {
                ++calls_dropped;
              }
            }
            return {};
          });
        case 1: return read_text(r, model);
        default: return detail::read_token_usage(r, RecordShape{kUsageFields, kExpectUsage}, usage);
      }
    });
  }
  // Refuses anything that follows the reply object.
  if (ok) ok = r.finish();
  if (!ok) return detail::bad_reply(ok.error().display());
  return ChatResponse{Message::assistant(std::move(text), std::move(calls)), std::move(model), usage, calls_dropped};
}

std::expected<ChatResponse, LlmError> AnthropicProvider::chat(const ChatRequest& request,
                                                              std::stop_token stop) const {
  std::vector<core::HttpHeader> headers = {
      {"x-api-key", api_key_},
      {"anthropic-version", std::string(kAnthropicVersion)},
  };
  // The body is complete before the request is made. `read_reply` goes along as a plain function
  // pointer, which works because it is static.
  return detail::post_and_read(*client_, base_url_, kPath, request_body(request), std::move(headers), std::move(stop),
                               &read_reply);
}

}  // namespace velk::llm
