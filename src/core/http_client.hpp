// HTTP client shared by every outbound HTTP user (LLM providers, Telegram,
// declarative HTTP tools, connectors and outputs).
//
// Only http and https URLs are used, also after redirects. Proxies come from
// the environment (http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY,
// all_proxy/ALL_PROXY, no_proxy/NO_PROXY). Error texts never contain the
// request URL or any header value: a URL or a header can carry a secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core {

// Response-body limits of the client's callers.
inline constexpr std::size_t kDefaultResponseLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kLlmResponseLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;
inline constexpr std::string_view kResponseTooLarge = "response body too large";

struct HttpHeader {
  std::string name;
  std::string value;
  // A sensitive header is dropped when a redirect leads to another origin
  // (scheme, host or port). `Authorization`, `Proxy-Authorization`, `Cookie`
  // and `x-api-key` are always treated as sensitive.
  bool sensitive = false;
};

struct HttpRequest {
  // Any HTTP method token, sent as written ("GET", "POST", "PATCH", "get").
  std::string method = "GET";
  std::string url;
  // Sent in this order. A header with an empty value is sent empty.
  std::vector<HttpHeader> headers;
  // Sent as it is; no content type is added for it, also not to a POST
  // without a body.
  std::optional<std::string> body;
  // The largest response body read; the client's own limit when unset. A
  // longer body fails the request with `TooLarge`, unless
  // `truncate_error_body` keeps the first bytes of a non-2xx body.
  std::optional<std::size_t> max_response_bytes;
  // A 2xx response is handed back without reading its body (left empty).
  bool skip_success_body = false;
  // A non-2xx body longer than the limit is cut to it instead of failing.
  bool truncate_error_body = false;
  // Redirects never turn the request into another one: 301 and 302 repeat
  // it with its method and body as 307 and 308 do, and a 303 (which asks for
  // a GET elsewhere) is handed back as it is unless the method is GET or
  // HEAD. For senders whose request is only done once its body arrived.
  // A redirect back to an address this request already went to is a loop:
  // it is not followed (the body is not sent there again).
  bool keep_method_on_redirect = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // the whole body, as bytes
  // The final response's header fields in order, names as received, values
  // without surrounding white space.
  std::vector<HttpHeader> headers;
  // The request this response answers: after redirects, the last one's URL
  // and method (a 303, or a 301 or 302 to a POST, turns the method into GET,
  // unless the request keeps its method).
  std::string url;
  std::string method;

  // The value of the first header named `name` (any letter case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind {
  InvalidRequest,  // bad URL, scheme, method, header name or value
  Connect,         // name resolution or connection failed
  Timeout,         // the client's time limit passed
  Cancelled,       // the stop token fired
  Redirect,        // too many redirects, or a redirect to a refused URL
  Transport,       // TLS, sending or receiving failed
  TooLarge,        // the response body passed the limit
};

struct HttpError {
  HttpErrorKind kind;
  std::string message;  // lower-case English; never a URL or header value
  // For `Cancelled`: whether some of the request had gone out, so that the
  // server may have taken it.
  bool request_sent = false;

  const std::string& text() const { return message; }
};

struct HttpClientOptions {
  // Limit for one whole exchange, redirects included; none by default.
  std::optional<std::chrono::milliseconds> timeout;
  // Redirects followed per request; 0 hands 3xx replies back as they are.
  int max_redirects = 10;
  // The largest response body read, unless a request names its own limit.
  std::size_t max_response_bytes = kDefaultResponseLimit;
};

// One client per user (per provider, per connector, ...). Connections are kept
// and reused between requests. `send` may be called from many threads at once.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one request and reads the whole reply. A request that cannot be
  // built fails here with `InvalidRequest`. When `stop` fires the transfer is
  // abandoned promptly with `Cancelled`.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                              std::stop_token stop = {}) const;

  // POST of a JSON body; sets `Content-Type: application/json` before `headers`.
  std::expected<HttpResponse, HttpError> post_json(std::string url, std::string body,
                                                   std::vector<HttpHeader> headers = {},
                                                   std::stop_token stop = {}) const;

  std::expected<HttpResponse, HttpError> get(std::string url,
                                             std::vector<HttpHeader> headers = {},
                                             std::stop_token stop = {}) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// RFC 9110 token check used for methods and header names.
bool is_http_token(std::string_view s);
// A header value may hold any byte but the control characters (horizontal tab allowed).
bool is_valid_header_value(std::string_view s);
// Where a URL leads: scheme and host in lower case, and the port, written out
// also when the URL leaves it to the scheme's default.
struct UrlOrigin {
  std::string scheme;
  std::string host;  // an IPv6 address keeps its brackets
  std::string port;
  bool operator==(const UrlOrigin&) const = default;
};

// The origin of an absolute http or https URL as the client reads the URLs it
// sends (libcurl's URL parser); nullopt for any other text.
std::optional<UrlOrigin> url_origin(std::string_view url);

// The origin of `url` ("https://host:port") for diagnostics, followed by "/..."
// when the URL has more (a path, query or credentials can carry a secret);
// "<invalid URL>" when it cannot be parsed.
std::string url_for_display(std::string_view url);
// The standard reason phrase of a status ("Not Found"), "" for unknown codes.
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace velk::core
