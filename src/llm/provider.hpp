// The LLM provider interface: one chat exchange with a language model.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "events/message.hpp"
#include "events/token_usage.hpp"

namespace velk::llm {

// A tool offered to the model. `parameters` is the JSON Schema of its arguments.
struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;

  bool operator==(const ToolDefinition&) const = default;
};

struct ChatRequest {
  std::vector<events::Message> messages;      // oldest first
  std::vector<ToolDefinition> tools;  // empty offers no tools
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};

// The tool calls of one reply that a step runs. The reply readers keep one
// call more, so that the model is answered why it was not run, and leave the
// rest out of the message (counting them): however many calls a reply
// makes, the step handles at most this many plus one.
inline constexpr std::size_t kMaxToolCallsPerReply = 64;
inline constexpr std::size_t kKeptToolCallsPerReply = kMaxToolCallsPerReply + 1;

struct ChatResponse {
  events::Message message;  // always Message::Assistant
  std::string model;
  events::TokenUsage usage;
  // The reply's tool calls left out of `message` (beyond kKeptToolCallsPerReply).
  std::uint64_t tool_calls_dropped = 0;
};

// The error text for a kept call beyond kMaxToolCallsPerReply, where the
// reply made `made` calls in all: which calls were not run, and why.
std::string tool_calls_over_bound_text(std::uint64_t made);

// Display texts of the error variants.
inline constexpr std::string_view kLlmHttpError = "HTTP request failed: {}";
inline constexpr std::string_view kLlmApiError = "API error (status {}): {}";
inline constexpr std::string_view kLlmInvalidConfig = "invalid LLM config: {}";
inline constexpr std::string_view kLlmSerialization = "serialization error: {}";

// What a provider adds to the text of a failed call, so that the reader sees
// where it went and what came back. The URL is shown without its user info
// and without any value of its query, fragment or path parameters.
// Nothing came back: the URL.
inline constexpr std::string_view kLlmCalling = "; calling POST {}";
// A status came back: the URL, the status and the content type (or
// kLlmNoContentType).
inline constexpr std::string_view kLlmAnswered = "; POST {} answered {} ({})";
// The same when a redirect led elsewhere: the first URL, then the method and
// URL of the request that was answered.
inline constexpr std::string_view kLlmAnsweredAfterRedirect = "; POST {} was redirected to {} {}, which answered {} ({})";
inline constexpr std::string_view kLlmNoContentType = "no content type";
// After kLlmAnswered for a success status whose body could not be used: the
// start of that body, on one line.
inline constexpr std::string_view kLlmBodyStart = ": {}";
inline constexpr std::size_t kLlmBodyStartBytes = 200;
// After kLlmAnswered for a 404 when the base URL ends in "/".
inline constexpr std::string_view kLlmSlashKept =
    "; the base_url ends in \"/\", which is kept, so the path has \"//\": write the base_url without it";

class LlmError {
 public:
  // The request failed before a response status arrived.
  struct Http {
    core::HttpError error;
  };
  // The endpoint answered with a status outside 200-299.
  struct Api {
    std::string body;
    std::uint16_t status = 0;
  };
  // No provider can be made from the configuration.
  struct InvalidConfig {
    std::string text;
  };
  // A success reply could not be read or decoded, or held no usable answer.
  struct Serialization {
    std::string text;
  };
  using Variant = std::variant<Http, Api, InvalidConfig, Serialization>;

  Variant value;
  // Where the call went and what came back (kLlmCalling, kLlmAnswered and
  // what follows it), set by the providers; empty for errors raised without
  // a call. display() ends with it.
  std::string call;

  static LlmError http(core::HttpError e) { return {Http{std::move(e)}}; }
  static LlmError api(std::uint16_t status, std::string body) { return {Api{std::move(body), status}}; }
  static LlmError invalid_config(std::string text) { return {InvalidConfig{std::move(text)}}; }
  static LlmError serialization(std::string text) { return {Serialization{std::move(text)}}; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V& as() const {
    return std::get<V>(value);
  }

  // "HTTP request failed: ...", "API error (status 429): ...",
  // "invalid LLM config: ...", "serialization error: ...".
  std::string text() const;
  // text() followed by `call`.
  std::string display() const;
};

// A language model endpoint. One provider is shared by every step of a
// runtime; `chat` may be called from many threads at once.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // A description for diagnostics; never shows the API key.
  virtual std::string debug_description() const = 0;

  // One HTTP exchange with the endpoint: no retry, no streaming, no time limit
  // of its own. Blocks the calling thread; ends promptly with an `Http` error
  // of kind `Cancelled` when `stop` fires.
  virtual std::expected<ChatResponse, LlmError> chat(const ChatRequest& request,
                                                     std::stop_token stop = {}) const = 0;
};

}  // namespace velk::llm
