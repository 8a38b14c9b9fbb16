// Chooses and makes the LLM provider named by a project's `llm:` section.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "config/project.hpp"
#include "llm/provider.hpp"

namespace velk::llm {

inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com/v1";
inline constexpr std::string_view kOllamaBaseUrl = "http://localhost:11434/v1";
inline constexpr std::string_view kVllmBaseUrl = "http://localhost:8000/v1";
inline constexpr std::string_view kTogetherBaseUrl = "https://api.together.xyz/v1";

inline constexpr std::string_view kAnthropicNeedsKey = "Anthropic provider requires an api_key";
// A key or address that still holds `${env.NAME}` after loading: the variable
// was unset (or project.yml kept every placeholder as written because another
// of them did not resolve).
// The texts are the configuration's own, as every field of project.yml says them.
inline constexpr std::string_view kUnsetEnvVariable = config::kEnvUnset;
inline constexpr std::string_view kUnsubstitutedEnvVariable = config::kEnvNotSubstituted;
inline constexpr std::string_view kUnknownProvider =
    "unknown provider `{}` \xE2\x80\x94 expected one of: openai, anthropic, ollama, vllm, together";

// The provider named by `llm.provider` (exact, case-sensitive): "openai",
// "ollama", "vllm" and "together" speak the OpenAI-compatible protocol,
// "anthropic" its own. `base_url` is used verbatim when given; `api_key` is
// passed on as it is (also empty). Each provider gets a client of its own.
// Fails with InvalidConfig for an unknown name or an Anthropic section
// without a key. When `api_key` or `base_url` still holds a `${env.NAME}`
// placeholder, the provider made refuses every `chat` with InvalidConfig
// "environment variable NAME is not set (llm.api_key)" and sends nothing, so
// a pipeline that never calls the model still runs.
// `hidden`: texts no error of the provider may show (the values of the
// section's `${env.NAME}` references); each is replaced by "***" wherever it
// stands in an error's text. Values shorter than kShortestHiddenValue bytes
// are not searched for.
inline constexpr std::size_t kShortestHiddenValue = 4;
std::expected<std::shared_ptr<const LlmProvider>, LlmError> make_provider(const config::LlmConfig& llm,
                                                                          std::vector<std::string> hidden = {});

}  // namespace velk::llm
