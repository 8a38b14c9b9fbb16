// The one HTTP exchange that every provider makes (internal).
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "core/http_client.hpp"
#include "llm/provider.hpp"

namespace velk::llm::detail {

// POSTs a JSON body; the whole reply body of a 2xx status, otherwise
// `LlmError::Api` with the status and the body as text (invalid UTF-8
// replaced), or `LlmError::Http` when no status arrived.
std::expected<std::string, LlmError> post_for_body(const core::HttpClient& client, std::string url,
                                                   std::string body,
                                                   std::vector<core::HttpHeader> headers,
                                                   std::stop_token stop);

}  // namespace velk::llm::detail
