// What every provider shares (internal): the one HTTP exchange, the error
// of an unreadable reply, the token usage member of a reply and the debug
// text.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "core/json/reader.hpp"
#include "llm/provider.hpp"

namespace velk::llm::detail {

// A 2xx reply: its status, Content-Type (empty when absent) and whole body;
// with the URL and method of the request it answers when a redirect led
// there (else both empty).
struct PostedReply {
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;
  std::string redirected_url;
  std::string redirected_method;
};

// POSTs a JSON body to `base_url` followed by `path`; the reply of a 2xx
// status, otherwise `LlmError::Api` with the status and the body as text
// (invalid UTF-8 replaced), or `LlmError::Http` when no status arrived. Both
// carry in `call` where the call went and what came back (kLlmCalling,
// kLlmAnswered, kLlmSlashKept for a 404 from a base URL ending in "/"), but
// a stopped call carries nothing.
std::expected<PostedReply, LlmError> post_for_body(const core::HttpClient& client, std::string_view base_url,
                                                   std::string_view path, std::string body,
                                                   std::vector<core::HttpHeader> headers, std::stop_token stop);

// `error` (raised reading `reply`) with `call` saying where the call went,
// what came back and how its body starts (kLlmAnswered, kLlmBodyStart).
LlmError with_reply(LlmError error, std::string_view base_url, std::string_view path, const PostedReply& reply);

// post_for_body, then `read` over the reply's body; an error reading it
// carries the call as with_reply says it.
std::expected<ChatResponse, LlmError> post_and_read(const core::HttpClient& client, std::string_view base_url,
                                                    std::string_view path, std::string body,
                                                    std::vector<core::HttpHeader> headers, std::stop_token stop,
                                                    std::expected<ChatResponse, LlmError> (*read)(std::string_view));

// A reply that could not be read: `LlmError::Serialization` with `text`.
std::unexpected<LlmError> bad_reply(std::string_view text);

// Reads a usage object of two token counts (each an unsigned 32-bit
// integer) into `usage`: field 0 the input tokens, field 1 the output tokens.
core::json::ReadResult<void> read_token_usage(core::json::JsonReader& r, const core::json::RecordShape& shape,
                                              events::TokenUsage& usage);

// "<type> { client: HttpClient, base_url: <base URL>, api_key: <key text>,
// model: <model> }", the base URL (shown without credentials) and the model
// as JSON strings. `key_text` must never be the key itself.
std::string provider_debug_text(std::string_view type, std::string_view base_url, std::string_view key_text,
                                std::string_view model);

}  // namespace velk::llm::detail
