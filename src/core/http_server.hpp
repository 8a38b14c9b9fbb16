// A small HTTP server on cpp-httplib for the inbound callbacks (Telegram
// approvals, the inbound webhook): exact routes, standard 404 and 405 answers,
// a body-size limit, JSON bodies. Each accepted connection is served on a pool
// thread; handlers may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velk::core {

struct ServerRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string remote_addr;

  // The first header `name` (any case), if present.
  std::optional<std::string> header(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
};

using RouteHandler = std::function<ServerResponse(const ServerRequest&)>;

// The JSON body of a request, or the refusal to send back: 415 when the
// content type is not JSON ("application/json" or "application/*+json"),
// 400 when the body does not parse.
std::expected<nlohmann::json, ServerResponse> json_body(const ServerRequest& request);

inline constexpr std::string_view kExpectedJsonContentType =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonParseFailed = "Failed to parse the request body as JSON: {}";
// Plain-text answer when a request body cannot be read: 413 with
// kBodyLengthLimitExceeded when it is larger than the limit, 400 otherwise.
inline constexpr std::string_view kBodyBufferFailed = "Failed to buffer the request body: {}";
inline constexpr std::string_view kBodyLengthLimitExceeded = "length limit exceeded";
inline constexpr std::string_view kBodyReadFailed = "error reading a body from connection";

struct HttpServerOptions {
  // Larger bodies are refused with 413 before a handler runs, whether they
  // come with a length, chunked, or until the connection closes.
  std::size_t max_body_bytes = 1024 * 1024;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // stops the server
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Adds the route `method` + `path` (matched exactly, query string aside).
  // A path with routes answers 405 to other methods, with an `Allow` header
  // naming its methods; an unknown path 404.
  // Routes must be added before `start`.
  void route(std::string method, std::string path, RouteHandler handler);

  // Binds `host` (a numeric IPv4 or IPv6 address) and `port` (0: any free
  // port) and starts serving on a thread of its own. Fails with the operating
  // system's error text when the address cannot be bound, also when another
  // socket already listens on it.
  std::expected<void, std::string> start(const std::string& host, int port);
  // The operating system's error of the last failed start.
  std::error_code start_error() const { return start_error_; }
  // The bound port, 0 before a successful start.
  int port() const { return port_; }
  // Stops accepting and waits for the serving thread. Safe to call twice.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::error_code start_error_;
};

}  // namespace velk::core
