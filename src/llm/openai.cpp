/*
 * Speaks the OpenAI-compatible chat protocol: it writes a request as JSON, sends it through the
 * shared exchange and turns the reply into a ChatResponse. `chat` adds the authorization header,
 * has `request_body` write the body and hands `read_reply` to post_and_read, which calls it on the
 * body of a 2xx reply. The readers are nested: each returns its first error to its caller, and
 * read_reply turns that into a Serialization error. The field name arrays and the index tests in
 * the readers belong together and must be changed in step.
 */
#include "llm/openai.hpp"

#include <fmt/format.h>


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

// Starts with a slash because it is appended to the path of the base URL as it stands.
constexpr std::string_view kPath = "/chat/completions";
constexpr std::string_view kEmptyChoices = "empty choices array";
constexpr std::string_view kKeyPlaceholder = "[redacted]";

// Writes one message as an object with "role" first; each lambda writes the role value and then
// the members that role has.
void write_message(core::json::JsonWriter& w, const Message& message) {
  w.begin_object();
  w.key("role");
  std::visit(core::Overloaded{
                 [&](const Message::System& m) {
                   w.string("system");
                   w.key("content");
                   w.string(m.text);
                 },
                 [&](const Message::User& m) {
                   w.string("user");
                   w.key("content");
                   w.string(m.text);
                 },
                 [&](const Message::UserMultimodal& m) {
                   w.string("user");
                   w.key("content");
                   // The parts are sent as one string, not as an array of parts.
                   w.string(joined_texts(m));
                 },
                 [&](const Message::Assistant& m) {
                   w.string("assistant");
                   // Absent content and an empty call list are left out rather than written as
                   // null or [], so a message with neither holds just its role.
                   if (m.content) {
                     w.key("content");
                     w.string(*m.content);
                   }
                   if (!m.tool_calls.empty()) {
                     w.key("tool_calls");
                     w.begin_array();
                     for (const auto& call : m.tool_calls) {
                       w.begin_object();
                       w.key("id");
                       w.string(call.id);
                       w.key("type");
                       w.string("function");
                       w.key("function");
                       w.begin_object();
                       w.key("name");
                       w.string(call.name);
                       w.key("arguments");
                       // The arguments are a text that itself holds JSON, so they are written as a
                       // string: {"a":1} goes out as "{\"a\":1}".
                       w.string(call.arguments);
                       w.end_object();
                       w.end_object();
                     }
                     w.end_array();
                   }
                 },
                 [&](const Message::ToolResult& m) {
                   w.string("tool");
                   w.key("content");
                   w.string(m.content);
                   w.key("tool_call_id");
                   w.string(m.tool_call_id);
                 },
             },
             message.value);
  w.end_object();
}

// ---- Reading replies ----

using core::json::JsonReader;
using core::json::ReadResult;
using core::json::RecordShape;
using core::json::read_record;
using core::json::read_sequence;

// Positions here are the indexes the read_record callbacks receive: in kResponseFields 0 is the
// model, 1 the choices, 2 the usage. Reordering an array without its callback puts values in the
// wrong place.
constexpr std::string_view kResponseFields[] = {"model", "choices", "usage"};
constexpr std::string_view kChoiceFields[] = {"message"};
constexpr std::string_view kMessageFields[] = {"role", "content", "tool_calls", "tool_call_id"};
constexpr std::string_view kToolCallFields[] = {"id", "type", "function"};
constexpr std::string_view kFunctionFields[] = {"name", "arguments"};
constexpr std::string_view kUsageFields[] = {"prompt_tokens", "completion_tokens"};

const std::string kExpectResponse = core::expect_struct("OaiResponse");
const std::string kExpectChoice = core::expect_struct("OaiChoice");
const std::string kExpectMessage = core::expect_struct("OaiMessage");
const std::string kExpectToolCall = core::expect_struct("OaiToolCall");
const std::string kExpectFunction = core::expect_struct("OaiFunction");
const std::string kExpectUsage = core::expect_struct("OaiUsage");

// "usage" of the reply and everything but "role" of a message may be left out.
bool response_member_may_be_absent(std::size_t i, const void*) { return i == 2; }
bool message_member_may_be_absent(std::size_t i, const void*) { return i != 0; }

// A text that may be null; null leaves `out` absent.
ReadResult<void> read_optional_text(JsonReader& r, std::optional<std::string>& out) {
  // Clears first, so a null leaves nothing of an earlier value.
  out.reset();
  auto null = r.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return {};
  auto s = r.read_string();
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

// One returned tool call: {"id", "type", "function": {"name", "arguments"}}.
ReadResult<ToolCallInfo> read_tool_call(JsonReader& r) {
  ToolCallInfo call;
  // Read so that a reply whose type is not a text fails; its value is not looked at afterwards.
  std::string type;
  auto ok = read_record(r, RecordShape{kToolCallFields, kExpectToolCall}, [&](std::size_t i) -> ReadResult<void> {
    if (i == 0) return read_text(r, call.id);
    if (i == 1) return read_text(r, type);
    std::string* slots[] = {&call.name, &call.arguments};
    return read_record(r, RecordShape{kFunctionFields, kExpectFunction},
                               [&](std::size_t k) { return read_text(r, *slots[k]); });
  });
  if (!ok) return std::unexpected(ok.error());
  return call;
}

// One choice; its message becomes an assistant message whatever its role.
// Calls beyond kKeptToolCallsPerReply are read (a bad one fails the reply)
// but not kept; `dropped` counts them.
ReadResult<Message> read_choice(JsonReader& r, std::uint64_t& dropped) {
  dropped = 0;
  // `role` and `tool_call_id` are read for their form alone and then discarded.
  std::string role;
  std::optional<std::string> content;
  std::vector<ToolCallInfo> calls;
  std::optional<std::string> tool_call_id;
  auto read_message = [&]() {
    RecordShape shape{kMessageFields, kExpectMessage, true, &message_member_may_be_absent};
    return read_record(r, shape, [&](std::size_t i) -> ReadResult<void> {
      switch (i) {
        case 0: return read_text(r, role);
        case 1: return read_optional_text(r, content);
        case 2: {
          // A null list of calls counts as none, the same as leaving the member out.
          auto null = r.take_null();
          if (!null) return std::unexpected(null.error());
          if (*null) return {};
          return read_sequence(r, [&]() -> ReadResult<void> {
            auto call = read_tool_call(r);
            if (!call) return std::unexpected(call.error());
            // The call has been read in full by now, so the reader stands after it whether or not
            // the call is kept. If the bound were 2 and the reply made 5 calls, `calls` would hold
            // 2 and `dropped` would be 3.
            if (calls.size() < kKeptToolCallsPerReply) {
              calls.push_back(std::move(*call));
            } else {
              ++dropped;
            }
            return {};
          });
        }
        default: return read_optional_text(r, tool_call_id);
      }
    });
  };
  auto ok = read_record(r, RecordShape{kChoiceFields, kExpectChoice}, [&](std::size_t) { return read_message(); });
  if (!ok) return std::unexpected(ok.error());
  return Message::assistant(std::move(content), std::move(calls));
}

}  // namespace

OpenAiProvider::OpenAiProvider(std::shared_ptr<core::HttpClient> client, std::string base_url,
                               std::optional<std::string> api_key, std::string model)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)) {}

OpenAiProvider::OpenAiProvider(std::string base_url, std::optional<std::string> api_key,
                               std::string model)
    : OpenAiProvider(std::make_shared<core::HttpClient>(), std::move(base_url), std::move(api_key),
                     std::move(model)) {}

std::string OpenAiProvider::debug_description() const {
  return detail::provider_debug_text("OpenAiProvider", base_url_,
                                     api_key_ ? fmt::format("Some({})", kKeyPlaceholder) : "None", model_);
}

bool OpenAiProvider::is_reasoning_model(std::string_view model) {
  // Only the ASCII letters of the prefixes matter; no other character lowers
  // to one of them, so ASCII lowering decides the test as full lowering would.
  std::string lowered(model);
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto starts = [&](std::string_view p) { return lowered.starts_with(p); };
  // `O3-mini` lowers to `o3-mini` and matches; `gpt-4o` matches none of the prefixes, and neither
  // does a name with something before it, such as `openai/o3`.
  return (lowered.size() >= 2 && (starts("o1") || starts("o3"))) || starts("gpt-5") ||
         starts("gpt-4.5");
}

std::string OpenAiProvider::request_body(const ChatRequest& request) const {
  // Decided from the provider's own model; it affects two members below, the temperature and the
  // name of the token limit.
  const bool reasoning = is_reasoning_model(model_);
  std::string out;
  out.reserve(wire::estimated_body_bytes(request));
  core::json::JsonWriter w(out);
  w.begin_object();
  w.key("model");
  w.string(model_);
  w.key("messages");
  w.begin_array();
  for (const auto& m : request.messages) write_message(w, m);
  w.end_array();
  // With no tools the member is left out rather than sent as [].
  if (!request.tools.empty()) {
    w.key("tools");
    w.begin_array();
    for (const auto& tool : request.tools) {
      w.begin_object();
      w.key("type");
      w.string("function");
      w.key("function");
      w.begin_object();
      w.key("name");
      w.string(tool.name);
      w.key("description");
      w.string(tool.description);
      w.key("parameters");
      // The parameters go in as a nested JSON value, not as a string like the arguments of a call.
      wire::write_value(w, tool.parameters);
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  if (request.temperature && !reasoning) {
    w.key("temperature");
    w.raw(wire::format_f32(*request.temperature));
  }
  if (request.max_tokens) {
    // A limit of 500 becomes "max_completion_tokens": 500 for `o1` and "max_tokens": 500 for
    // `gpt-4o`; without a limit neither is sent.
    w.key(reasoning ? "max_completion_tokens" : "max_tokens");
    w.u64(*request.max_tokens);
  }
  w.end_object();
  return out;
}

std::expected<ChatResponse, LlmError> OpenAiProvider::read_reply(std::string_view body) {
  JsonReader r(body);
  std::string model;
  // Stays empty when the reply has no choices, which is told apart below from a choice with empty
  // content.
  std::optional<Message> first_choice;
  std::uint64_t calls_dropped = 0;
  events::TokenUsage usage{};
  RecordShape shape{kResponseFields, kExpectResponse, true, &response_member_may_be_absent};
  auto ok = r.expect_value_start();
  if (ok) {
    ok = read_record(r, shape, [&](std::size_t i) -> ReadResult<void> {
      switch (i) {
        case 0: return read_text(r, model);
        case 1:
          // Every choice must be well formed; only the first is kept.
          return read_sequence(r, [&]() -> ReadResult<void> {
            // Counted per choice, so calls dropped from a later choice do not reach the count of
            // the one kept.
            std::uint64_t dropped = 0;
            auto m = read_choice(r, dropped);
            if (!m) return std::unexpected(m.error());
            if (!first_choice) {
              first_choice = std::move(*m);
              calls_dropped = dropped;
            }
            return {};
          });
        default: {
          // A null usage is accepted and gives the same result as a missing one.
          usage = {};
          auto null = r.take_null();
          if (!null) return std::unexpected(null.error());
          if (*null) return {};
          return detail::read_token_usage(r, RecordShape{kUsageFields, kExpectUsage}, usage);
        }
      }
    });
  }
  // Each step runs only if the one before it succeeded, so the error reported is the first one
  // met.
  if (ok) ok = r.finish();
  if (!ok) return detail::bad_reply(ok.error().display());
  // An empty "choices" array is well formed and reads without error, but there is no message to
  // return.
  if (!first_choice) return detail::bad_reply(kEmptyChoices);
  return ChatResponse{std::move(*first_choice), std::move(model), usage, calls_dropped};
}

std::expected<ChatResponse, LlmError> OpenAiProvider::chat(const ChatRequest& request,
                                                           std::stop_token stop) const {
  std::vector<core::HttpHeader> headers;
  if (api_key_) headers.push_back({"Authorization", "Bearer " + *api_key_});
  // `read_reply` is static, so it can be passed as the plain function pointer post_and_read takes.
  return detail::post_and_read(*client_, base_url_, kPath, request_body(request), std::move(headers), std::move(stop),
                               &read_reply);
}

}  // namespace velk::llm
