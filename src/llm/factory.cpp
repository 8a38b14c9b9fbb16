#include "llm/factory.hpp"

#include <fmt/format.h>
#include "llm/anthropic.hpp"
#include "llm/openai.hpp"

namespace velk::llm {

std::expected<std::shared_ptr<const LlmProvider>, LlmError> make_provider(const config::LlmConfig& llm) {
  auto url = [&](std::string_view fallback) { return llm.base_url ? *llm.base_url : std::string(fallback); };
  const std::string& name = llm.provider;
  if (name == "anthropic") {
    if (!llm.api_key) return std::unexpected(LlmError::invalid_config(std::string(kAnthropicNeedsKey)));
    return std::make_shared<const AnthropicProvider>(url(kAnthropicBaseUrl), *llm.api_key, llm.model);
  }
  std::string_view fallback;
  if (name == "openai") {
    fallback = kOpenAiBaseUrl;
  } else if (name == "ollama") {
    fallback = kOllamaBaseUrl;
  } else if (name == "vllm") {
    fallback = kVllmBaseUrl;
  } else if (name == "together") {
    fallback = kTogetherBaseUrl;
  } else {
    return std::unexpected(LlmError::invalid_config(fmt::format(fmt::runtime(kUnknownProvider), name)));
  }
  return std::make_shared<const OpenAiProvider>(url(fallback), llm.api_key, llm.model);
}

}  // namespace velk::llm
