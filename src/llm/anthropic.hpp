// The provider for the Anthropic messages endpoint (`<base_url>/messages`).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "llm/provider.hpp"

namespace velk::llm {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::uint32_t kAnthropicDefaultMaxTokens = 4096;

class AnthropicProvider final : public LlmProvider {
 public:
  // `base_url` is used verbatim: the request URL is it followed by
  // "/messages". The key is sent in `x-api-key` with every request, also
  // when it is empty.
  AnthropicProvider(std::shared_ptr<core::HttpClient> client, std::string base_url,
                    std::string api_key, std::string model);
  // The same with a new client of default settings.
  AnthropicProvider(std::string base_url, std::string api_key, std::string model);

  std::string debug_description() const override;
  std::expected<ChatResponse, LlmError> chat(const ChatRequest& request,
                                             std::stop_token stop = {}) const override;

  // The request body for `request`, exactly as it is sent.
  std::string request_body(const ChatRequest& request) const;
  // Reads a 2xx reply body.
  static std::expected<ChatResponse, LlmError> read_reply(std::string_view body);

 private:
  std::shared_ptr<core::HttpClient> client_;
  std::string base_url_;
  std::string api_key_;
  std::string model_;
};

}  // namespace velk::llm
