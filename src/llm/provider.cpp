#include "llm/provider.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "llm/exchange.hpp"

namespace velk::llm {

std::string LlmError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Http>) {
          return fmt::format(fmt::runtime(kLlmHttpError), v.error.message);
        } else if constexpr (std::is_same_v<V, Api>) {
          return fmt::format(fmt::runtime(kLlmApiError), v.status, v.body);
        } else if constexpr (std::is_same_v<V, InvalidConfig>) {
          return fmt::format(fmt::runtime(kLlmInvalidConfig), v.text);
        } else {
          return fmt::format(fmt::runtime(kLlmSerialization), v.text);
        }
      },
      value);
}

namespace detail {

std::expected<std::string, LlmError> post_for_body(const core::HttpClient& client, std::string url,
                                                   std::string body,
                                                   std::vector<core::HttpHeader> headers,
                                                   std::stop_token stop) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.reserve(headers.size() + 1);
  request.headers.push_back({"Content-Type", "application/json"});
  for (auto& h : headers) request.headers.push_back(std::move(h));
  request.body = std::move(body);
  request.max_response_bytes = core::kLlmResponseLimit;
  auto reply = client.send(request, std::move(stop));
  if (!reply) return std::unexpected(LlmError::http(std::move(reply.error())));
  if (reply->status < 200 || reply->status > 299) {
    // An error text quotes the start of the body only.
    return std::unexpected(LlmError::api(reply->status, core::quote_peer_body(reply->body)));
  }
  return std::move(reply->body);
}

}  // namespace detail
}  // namespace velk::llm
