/*
 * Carries out the HTTP exchange shared by the providers and puts the outcome of a failed call into
 * words. post_and_read is the full path: post_for_body builds the URL, sends the request and sorts
 * the reply by status, then the provider's `read` parses the body, and with_reply adds the call's
 * details if that fails. An LlmError keeps its cause in `value` and the account of the call in
 * `call`, and display() joins the two. URLs go through redact_url_secrets or url_for_display
 * before they are put in a text.
 */
#include "llm/provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/exchange.hpp"

namespace velk::llm {

std::string LlmError::display() const { return text() + call; }

std::string LlmError::text() const {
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

// Expects `made` to be above the bound. If the bound were 8, 9 calls would give "call 9 was" and
// 11 calls "calls 9 to 11 were".
std::string tool_calls_over_bound_text(std::uint64_t made) {
  const std::uint64_t first = kMaxToolCallsPerReply + 1;
  const std::string which = made > first ? fmt::format("calls {} to {} were", first, made)
                                         : fmt::format("call {} was", first);
  return fmt::format(
      "not run: the reply made {} tool calls and at most {} of one reply are run; {} not run (make them again "
      "in a later reply if they are still needed)",
      made, kMaxToolCallsPerReply, which);
}

namespace detail {

namespace {

// Where the base URL's path ends: at its query or fragment, else at its end.
std::size_t base_path_end(std::string_view base_url) {
  const std::size_t scheme_end = base_url.find("://");
  const std::size_t from = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  return std::min(base_url.find_first_of("?#", from), base_url.size());
}

// The URL of a call: `path` goes at the end of the base URL's path, before
// its query or fragment ("…/v1?api-version=x" + "/chat/completions" is
// "…/v1/chat/completions?api-version=x").
std::string call_url(std::string_view base_url, std::string_view path) {
  const std::size_t tail = base_path_end(base_url);
  return std::string(base_url.substr(0, tail)) + std::string(path) + std::string(base_url.substr(tail));
}

std::string answered(std::string_view url, const PostedReply& reply) {
  const std::string type = reply.content_type.empty() ? std::string(kLlmNoContentType)
                                                      : core::one_line(reply.content_type);
  const std::string shown = core::one_line(core::redact_url_secrets(url));
  // An empty method marks a call without redirect; post_for_body sets the redirected URL and
  // method together.
  if (reply.redirected_method.empty())
    return fmt::format(fmt::runtime(kLlmAnswered), shown, reply.status, type);
  return fmt::format(fmt::runtime(kLlmAnsweredAfterRedirect), shown, core::one_line(reply.redirected_method),
                     core::one_line(core::redact_url_secrets(reply.redirected_url)), reply.status, type);
}

}  // namespace

std::expected<PostedReply, LlmError> post_for_body(const core::HttpClient& client, std::string_view base_url,
                                                   std::string_view path, std::string body,
                                                   std::vector<core::HttpHeader> headers, std::stop_token stop) {
  core::HttpRequest request;
  request.method = "POST";
  request.url = call_url(base_url, path);
  request.headers.reserve(headers.size() + 1);
  request.headers.push_back({"Content-Type", "application/json"});
  for (auto& h : headers) request.headers.push_back(std::move(h));
  request.body = std::move(body);
  request.max_response_bytes = core::kLlmResponseLimit;
  auto reply = client.send(request, std::move(stop));
  if (!reply) {
    LlmError e = LlmError::http(std::move(reply.error()));
    // A stop is no fault of the endpoint: nothing is added.
    if (e.as<LlmError::Http>().error.kind != core::HttpErrorKind::Cancelled)
      e.call = fmt::format(fmt::runtime(kLlmCalling), core::one_line(core::redact_url_secrets(request.url)));
    return std::unexpected(std::move(e));
  }
  // The body stays empty until the status is known to be 2xx; the error path uses `posted` for the
  // status, type and redirect alone.
  PostedReply posted{reply->status, std::string(reply->header("Content-Type").value_or("")), {}, {}, {}};
  // Either difference counts, so a POST answered as a GET at the same URL is a redirect too. With
  // an empty reply method no redirect is recorded.
  if (!reply->method.empty() && (reply->url != request.url || reply->method != request.method)) {
    posted.redirected_url = reply->url;
    posted.redirected_method = reply->method;
  }
  if (reply->status < 200 || reply->status > 299) {
    // An error text quotes the start of the body only.
    LlmError e = LlmError::api(reply->status, core::quote_peer_body(reply->body));
    e.call = answered(request.url, posted);
    if (reply->status == 404 && base_url.substr(0, base_path_end(base_url)).ends_with('/')) e.call += kLlmSlashKept;
    return std::unexpected(std::move(e));
  }
  posted.body = std::move(reply->body);
  return posted;
}

LlmError with_reply(LlmError error, std::string_view base_url, std::string_view path, const PostedReply& reply) {
  std::string start = core::quote_peer_body(reply.body);
  // The mark is added after the cut, so the text can be longer than the bound by the bytes of "…".
  if (start.size() > kLlmBodyStartBytes) start = std::string(core::truncate_utf8(start, kLlmBodyStartBytes)) + "…";
  error.call = answered(call_url(base_url, path), reply) +
               fmt::format(fmt::runtime(kLlmBodyStart), core::one_line(start));
  return error;
}

std::expected<ChatResponse, LlmError> post_and_read(const core::HttpClient& client, std::string_view base_url,
                                                    std::string_view path, std::string body,
                                                    std::vector<core::HttpHeader> headers, std::stop_token stop,
                                                    std::expected<ChatResponse, LlmError> (*read)(std::string_view)) {
  auto reply = post_for_body(client, base_url, path, std::move(body), std::move(headers), std::move(stop));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // `read` gets a view of the body, so `reply` must stay alive here; it is needed again to quote
  // the body if reading fails.
  auto answer = read(reply->body);
  if (!answer) return std::unexpected(with_reply(std::move(answer.error()), base_url, path, *reply));
  return answer;
}

std::unexpected<LlmError> bad_reply(std::string_view text) {
  return std::unexpected(LlmError::serialization(std::string(text)));
}

core::json::ReadResult<void> read_token_usage(core::json::JsonReader& r, const core::json::RecordShape& shape,
                                              events::TokenUsage& usage) {
  // In the order of the shape's fields, which must be input first and output second; a shape with
  // more than two fields would index past the end.
  std::uint32_t* slots[] = {&usage.input_tokens, &usage.output_tokens};
  return core::json::read_record(r, shape, [&](std::size_t i) -> core::json::ReadResult<void> {
    // The upper bound makes the cast below lossless: 4294967295 is the largest count taken, and
    // 4294967296 is an error.
    auto n = r.read_unsigned(core::kExpectU32, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::unexpected(n.error());
    *slots[i] = static_cast<std::uint32_t>(*n);
    return {};
  });
}

std::string provider_debug_text(std::string_view type, std::string_view base_url, std::string_view key_text,
                                std::string_view model) {
  std::string quoted_model;
  core::json::append_json_string(quoted_model, model);
  std::string quoted_base;
  core::json::append_json_string(quoted_base, core::url_for_display(base_url));
  // The key text goes in as given, without quotes, while the base URL and the model have been
  // quoted and escaped above.
  return fmt::format("{} {{ client: HttpClient, base_url: {}, api_key: {}, model: {} }}", type, quoted_base,
                     key_text, quoted_model);
}

}  // namespace detail
}  // namespace velk::llm
