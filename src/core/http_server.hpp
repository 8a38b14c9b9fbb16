// A small event-driven HTTP server for the inbound callbacks (Telegram
// approvals, the inbound webhook): exact routes, standard 404 and 405
// answers, a body-size limit, JSON bodies. A route may judge a request on its
// head before any body byte is read; bodies of requests it did not
// authenticate share a bounded budget and must keep arriving at a minimum
// rate.
//
// Connections are served by a few threads, each polling its own connections,
// so a slow or idle client holds a connection slot and nothing else: other
// requests are answered meanwhile. A connection that has not delivered a
// whole request within the request timeout is closed, an idle kept-alive one
// after the idle timeout; connections beyond the total or per-address limit
// are closed at once, never queued. Handlers run on the serving threads and
// must not block for long.
//
// What clients that never authenticate can make the server hold is bounded:
// each connection holds at most `connection_memory` for its head and its I/O
// (a longer head is refused), at most `max_connections` are open, and the
// bodies of unauthenticated requests together hold at most the body budget.
//
// Both pools are shared out by client address: no address holds more than
// its share of either, and part of each is kept for addresses that hold
// nothing of it, so a client at a new address is served however many
// connections and bodies others keep open. A connection holds its slot only
// while its head arrives within the head timeout and an unauthenticated body
// keeps the minimum rate. (Many addresses together can still take the
// shares; a server open to the internet belongs behind a proxy that limits
// rates.)
#pragma once

#include <chrono>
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

// What a route decides from a request's head alone (method, path, headers,
// client address; the body is empty), before any body byte is read.
struct HeadDecision {
  // Set: the request is answered with this at once and its connection
  // closed; the body is never read.
  std::optional<ServerResponse> refuse;
  // The head proved who sent the request (a token): its body is neither
  // counted against the budget for bodies of unauthenticated requests nor
  // held to their minimum rate.
  bool authenticated = false;
};
using HeadCheck = std::function<HeadDecision(const ServerRequest& head)>;

// The JSON body of a request, or the refusal to send back: 415 when the
// content type is not JSON ("application/json" or "application/*+json"),
// 400 when the body does not parse.
std::expected<nlohmann::json, ServerResponse> json_body(const ServerRequest& request);
// The 415 refusal of `json_body` when the content type is not JSON; nothing
// otherwise. Needs the head only.
std::optional<ServerResponse> refuse_non_json(const ServerRequest& request);

inline constexpr std::string_view kExpectedJsonContentType =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonParseFailed = "Failed to parse the request body as JSON: {}";
// Plain-text answer when a request body is larger than the limit: 413 with
// "Failed to buffer the request body: length limit exceeded".
inline constexpr std::string_view kBodyBufferFailed = "Failed to buffer the request body: {}";
inline constexpr std::string_view kBodyLengthLimitExceeded = "length limit exceeded";
// Plain-text answer (503) to an unauthenticated request whose body found no
// room in the budget for such bodies.
inline constexpr std::string_view kBodyBudgetExceeded =
    "Too many request bodies are being received; try again later";

// Plain-text answer (400, connection closed) to a request whose body length
// is not told one way only: Content-Length together with Transfer-Encoding,
// Content-Length given more than once (equal values too) or not as digits,
// or a Transfer-Encoding other than a single "chunked". A proxy in front
// that read the framing otherwise cannot be put out of step.
inline constexpr std::string_view kAmbiguousFraming = "The request body's length is not told one way only";

// Plain-text answer (503, connection closed) to a request that arrives on an
// open connection once a stop has begun.
inline constexpr std::string_view kServerStopping = "The server is shutting down";

struct HttpServerOptions {
  // Larger bodies are refused with 413 before a handler runs, whether they
  // come with a length or chunked; at most this much is held in memory.
  std::size_t max_body_bytes = 1024 * 1024;
  // The bytes held for bodies of requests that their head did not
  // authenticate, counted as they arrive (the buffer that holds them), in
  // body limits: all of them together at most this many, those from one
  // client address this many. Of the total, the reserved limits go only to
  // the first body of an address that holds no other. A request whose next
  // bytes find no room is answered 503 and closed: at once when the budget
  // has no room left for its address at its head, else when its body ends
  // (the rest is read and dropped).
  unsigned body_budget_limits = 8;
  unsigned body_budget_limits_per_address = 2;
  unsigned body_budget_reserved_limits = 2;
  // The body of an unauthenticated request must keep coming: in each window
  // from its head on, at least `min_upload_rate` bytes per second of the
  // window, or the rest of its declared length. One that falls behind is
  // closed at the end of the window, giving its place back.
  std::size_t min_upload_rate = 32 * 1024;
  std::chrono::milliseconds upload_window{2000};
  // Memory of one connection for its request head and its reading and
  // writing; a head that does not fit is refused (431) and closed.
  std::size_t connection_memory = 12 * 1024;
  // Time a connection has to deliver a whole request (from its opening, or
  // from the previous reply on a kept-alive connection).
  std::chrono::seconds request_timeout{10};
  // Time a connection has to deliver a request's head from its opening (on
  // a kept-alive connection: the idle timeout and this, from the previous
  // reply).
  std::chrono::seconds head_timeout{3};
  // An idle kept-alive connection is closed after this long.
  std::chrono::seconds idle_timeout{5};
  // Open connections in total and per client address; more are closed at
  // once. The reserved ones go only to addresses with no other connection
  // open: an address that has one may open another while fewer than
  // `max_connections - reserved_connections` are open.
  unsigned max_connections = 8192;
  unsigned max_connections_per_address = 2048;
  unsigned reserved_connections = 512;
  // Serving threads. A handler that waits (the webhook waits for its rows'
  // commit) holds up the other connections of its thread, and the library
  // hands new connections to whichever thread takes them first, often
  // several to one; with more threads fewer ready requests queue behind one
  // another, and those that wait together for the store share its commits.
  unsigned threads = 16;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // stops the server
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Adds the route `method` + `path` (matched exactly as sent, query string
  // aside). A path with routes answers 405 to other methods, with an `Allow`
  // header naming its methods; an unknown path 404. A body declared longer
  // than the limit is refused (413) next; then `head`, when given, judges the
  // request's head (its `body` empty); the body budget and the minimum rate
  // apply to the bodies of requests it did not authenticate (every request
  // of a route without `head`). Routes must be added before `start`.
  void route(std::string method, std::string path, RouteHandler handler, HeadCheck head = {});

  // Binds `host` (a numeric IPv4 or IPv6 address) and `port` (0: any free
  // port) and starts serving. Fails with the operating system's error text
  // when the address cannot be bound, also when another socket already
  // listens on it.
  std::expected<void, std::string> start(const std::string& host, int port);
  // The operating system's error of the last failed start.
  std::error_code start_error() const { return start_error_; }
  // The bound port, 0 before a successful start.
  int port() const { return port_; }
  // Stops accepting: new connections are closed at once and a new request
  // on an open one gets 503 with `Connection: close`; then closes every
  // connection (a handler already running gets its reply out within
  // `grace`) and waits for the serving threads, which wait for handlers still
  // running. `at_grace_end`, when given, is called once the grace is over,
  // before that wait, so that a caller can make such a handler end soon.
  // Safe to call twice.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5),
            const std::function<void()>& at_grace_end = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::error_code start_error_;
};

}  // namespace velk::core
