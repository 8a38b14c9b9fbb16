// The provider for OpenAI-compatible chat-completion endpoints
// (`<base_url>/chat/completions`).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "llm/provider.hpp"

namespace velk::llm {

class OpenAiProvider final : public LlmProvider {
 public:
  // `base_url` is used verbatim: the request URL is it followed by
  // "/chat/completions". A present `api_key` (even empty) is sent as
  // "Authorization: Bearer <key>"; an absent one sends no such header.
  OpenAiProvider(std::shared_ptr<core::HttpClient> client, std::string base_url,
                 std::optional<std::string> api_key, std::string model);
  // The same with a new client of default settings.
  OpenAiProvider(std::string base_url, std::optional<std::string> api_key, std::string model);

  std::string debug_description() const override;
  std::expected<ChatResponse, LlmError> chat(const ChatRequest& request,
                                             std::stop_token stop = {}) const override;

  // The request body for `request`, exactly as it is sent.
  std::string request_body(const ChatRequest& request) const;
  // Reads a 2xx reply body.
  static std::expected<ChatResponse, LlmError> read_reply(std::string_view body);
  // Models whose lower-cased name starts with "o1", "o3", "gpt-5" or
  // "gpt-4.5": they take no temperature and get "max_completion_tokens".
  static bool is_reasoning_model(std::string_view model);

 private:
  std::shared_ptr<core::HttpClient> client_;
  std::string base_url_;
  std::optional<std::string> api_key_;
  std::string model_;
};

}  // namespace velk::llm
