// What every provider shares (internal): the one HTTP exchange, the error
// of an unreadable reply, the token usage member of a reply and the debug
// text.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "core/json/reader.hpp"
#include "llm/provider.hpp"

namespace velk::llm::detail {

// POSTs a JSON body; the whole reply body of a 2xx status, otherwise
// `LlmError::Api` with the status and the body as text (invalid UTF-8
// replaced), or `LlmError::Http` when no status arrived.
std::expected<std::string, LlmError> post_for_body(const core::HttpClient& client, std::string url,
                                                   std::string body,
                                                   std::vector<core::HttpHeader> headers,
                                                   std::stop_token stop);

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
