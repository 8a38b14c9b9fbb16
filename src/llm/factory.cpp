/*
 * Turns an `llm:` section into a provider object, taking the protocol and the default address from
 * the provider name. Problems of the section split in two: an unknown name or a missing Anthropic
 * key fails at once, while a placeholder left in the key or address yields a provider whose `chat`
 * fails later. make_provider builds the bare provider first and wraps it when there are values to
 * hide, so calls go through the wrapper to the inner provider and errors come back masked. The
 * objects hold no state that changes after construction.
 */
#include "llm/factory.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include "llm/anthropic.hpp"
#include "llm/openai.hpp"

namespace velk::llm {
namespace {

// The first `${env.NAME}` placeholder left in `text` (blanks inside the braces
// ignored), as NAME.
std::optional<std::string> unresolved_env_name(std::string_view text) {
  // Steps on by two bytes rather than past the closing brace, so a placeholder inside another is
  // still found: in `${a ${env.X}` the first round sees the name `a ${env.X`, the second finds X.
  for (std::size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", at + 2)) {
    const std::size_t close = text.find('}', at + 2);
    // With no closing brace after this point, no later `${` can be closed either.
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = text.substr(at + 2, close - at - 2);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.starts_with("env.")) return std::string(name.substr(4));
  }
  return std::nullopt;
}

// Stands in for a provider whose key or address is unusable: every exchange
// fails before anything is sent.
class UnresolvedProvider final : public LlmProvider {
 public:
  explicit UnresolvedProvider(std::string text) : text_(std::move(text)) {}
  std::string debug_description() const override { return "UnresolvedProvider"; }
  std::expected<ChatResponse, LlmError> chat(const ChatRequest&, std::stop_token) const override {
    return std::unexpected(LlmError::invalid_config(text_));
  }

 private:
  std::string text_;
};

// Every exchange of `inner`, with each of `hidden` replaced by "***" in the
// texts of its errors: values taken from the environment never show, in
// whatever part of a URL or reply they stand.
class HidingProvider final : public LlmProvider {
 public:
  HidingProvider(std::shared_ptr<const LlmProvider> inner, std::vector<std::string> hidden)
      : inner_(std::move(inner)), hidden_(std::move(hidden)) {}
  std::string debug_description() const override { return hide(inner_->debug_description()); }
  // Passes the request on and returns a good answer unchanged; an error is masked both in its
  // `call` and in the text of whichever alternative it holds.
  std::expected<ChatResponse, LlmError> chat(const ChatRequest& request, std::stop_token stop) const override {
    auto answer = inner_->chat(request, std::move(stop));
    if (answer) return answer;
    LlmError error = std::move(answer.error());
    error.call = hide(std::move(error.call));
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, LlmError::Http>) {
            v.error.message = hide(std::move(v.error.message));
          } else if constexpr (std::is_same_v<V, LlmError::Api>) {
            v.body = hide(std::move(v.body));
          } else {
            // InvalidConfig and Serialization both keep their words in `text`; a new alternative
            // without that member would not compile here.
            v.text = hide(std::move(v.text));
          }
        },
        error.value);
    return std::unexpected(std::move(error));
  }

 private:
  std::string hide(std::string text) const {
    for (const auto& value : hidden_) {
      // The search goes on after the three bytes just written, so the stars are not searched
      // again. An empty value would match without end; make_provider drops short values before
      // they get here.
      for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 3))
        text.replace(at, value.size(), "***");
    }
    return text;
  }

  std::shared_ptr<const LlmProvider> inner_;
  std::vector<std::string> hidden_;
};

std::optional<std::string> unresolved_field(const config::LlmConfig& llm) {
  const std::pair<const std::optional<std::string>*, std::string_view> fields[] = {
      {&llm.api_key, "llm.api_key"}, {&llm.base_url, "llm.base_url"}};
  // The key is looked at first, so when both fields hold a placeholder the message names
  // llm.api_key.
  for (const auto& [value, field] : fields) {
    if (!*value) continue;
    auto name = unresolved_env_name(**value);
    if (!name) continue;
    // A variable can be set while its placeholder still stands in the field; that case gets a text
    // of its own.
    const bool is_set = std::getenv(name->c_str()) != nullptr;
    return fmt::format(fmt::runtime(is_set ? kUnsubstitutedEnvVariable : kUnsetEnvVariable), *name, field);
  }
  return std::nullopt;
}

}  // namespace

namespace {

std::expected<std::shared_ptr<const LlmProvider>, LlmError> make_bare_provider(const config::LlmConfig& llm) {
  auto url = [&](std::string_view fallback) { return llm.base_url ? *llm.base_url : std::string(fallback); };
  const std::string& name = llm.provider;
  // Worked out here but returned only after the name and the Anthropic key are checked, so those
  // errors win over an unresolved placeholder.
  auto unresolved = unresolved_field(llm);
  if (name == "anthropic") {
    if (!llm.api_key) return std::unexpected(LlmError::invalid_config(std::string(kAnthropicNeedsKey)));
    if (unresolved) return std::make_shared<const UnresolvedProvider>(std::move(*unresolved));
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
  if (unresolved) return std::make_shared<const UnresolvedProvider>(std::move(*unresolved));
  return std::make_shared<const OpenAiProvider>(url(fallback), llm.api_key, llm.model);
}

}  // namespace

std::expected<std::shared_ptr<const LlmProvider>, LlmError> make_provider(const config::LlmConfig& llm,
                                                                          std::vector<std::string> hidden) {
  auto provider = make_bare_provider(llm);
  // Values this short would hide parts of every text and protect nothing.
  std::erase_if(hidden, [](const std::string& v) { return v.size() < kShortestHiddenValue; });
  if (!provider || hidden.empty()) return provider;
  // Longer values first, so that one holding another is hidden whole.
  std::sort(hidden.begin(), hidden.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return std::make_shared<const HidingProvider>(std::move(*provider), std::move(hidden));
}

}  // namespace velk::llm
