#include "core/http_server.hpp"

#include "core/text.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/byte_budget.hpp"

namespace velk::core {
namespace {

using Clock = std::chrono::steady_clock;


std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a `Connection` header's value names the token "close".
bool asks_to_close(std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (ascii_lower(trim(value.substr(0, comma))) == "close") return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool is_json_content_type(std::string_view value) {
  std::string mime = ascii_lower(trim(value.substr(0, value.find(';'))));
  if (mime == "application/json") return true;
  return mime.starts_with("application/") && mime.ends_with("+json");
}

// Order in which an `Allow` header names a path's methods.
constexpr const char* kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// How long a stop waits for replies under way.

// How often open connections are checked against their deadlines.
constexpr auto kReapInterval = std::chrono::milliseconds(250);

// One open connection, known from its opening to its closing.
struct Conn {
  int fd = -1;
  std::string address;         // the client's, as counted in the slots
  Clock::time_point deadline;  // a whole request must have arrived by then
  Clock::time_point head_deadline;  // its head by then (max once it is in)
  bool busy = false;           // a handler runs
  // Its last reply is queued and the connection closes once it is out: no
  // longer counted in `open_by_address`.
  bool leaving = false;
  // The body of an unauthenticated request is being received: what arrives
  // in the window ending at `window_end` must reach the minimum for a window,
  // or all that was still to come when the window began.
  bool metered = false;
  Clock::time_point window_end;
  std::size_t window_bytes = 0;  // arrived in this window
  std::size_t remaining = 0;     // still to come, by the head (the limit for chunks)
};

struct Route {
  RouteHandler handler;
  HeadCheck head;
};

// One request, from its headers to its reply. Its headers stay in the
// connection's own memory (the library's) and are copied out only while a
// route looks at them.
struct Pending {
  const Route* route = nullptr;  // null when answered on the head
  ServerRequest request;         // method, path, client address; the body gathers in `request.body`
  std::size_t expected = 0;      // the most the body may hold, by its head
  // Unauthenticated: the buffer holding the body is charged to the budget.
  bool counted = false;
  ByteBudget::Charge charge;
  bool over_budget = false;   // the budget had no room: the body is dropped, 503 at its end
  std::size_t received = 0;   // body bytes that arrived, kept or not (counted up to the limit + 1)
  bool answered = false;      // a reply is queued
};

// First buffer for a body that grows as it arrives.
constexpr std::size_t kFirstBodyBuffer = 16 * 1024;
// A counted body's buffer doubles up to this size, then grows in steps.
constexpr std::size_t kDoublingBuffer = 256 * 1024;
constexpr std::size_t kBodyBufferStep = 64 * 1024;

std::vector<std::pair<std::string, std::string>> request_headers(MHD_Connection* c) {
  std::vector<std::pair<std::string, std::string>> headers;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(ascii_lower(key),
                                                                                          value ? value : "");
        return MHD_YES;
      },
      &headers);
  return headers;
}

// Whether the head tells the body's length in one way only: no framing
// header, one Content-Length of digits, or one Transfer-Encoding that is just
// "chunked" (the only coding read). Anything else is refused on the head, as
// a server must when the framing is invalid: what a proxy in front made of
// it may differ from what is read here.
bool framing_is_clear(MHD_Connection* c) {
  struct Seen {
    int lengths = 0;
    int encodings = 0;
    bool clear = true;
  } seen;
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto* s = static_cast<Seen*>(cls);
        const std::string name = ascii_lower(key != nullptr ? key : "");
        const std::string_view v = trim(value != nullptr ? value : "");
        if (name == "content-length") {
          ++s->lengths;
          s->clear = s->clear && !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
        } else if (name == "transfer-encoding") {
          ++s->encodings;
          s->clear = s->clear && ascii_lower(v) == "chunked";
        }
        return MHD_YES;
      },
      &seen);
  return seen.clear && seen.lengths + seen.encodings <= 1;
}

std::string address_text(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (sa == nullptr) return text;
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof(text));
  }
  return text;
}

std::string client_address(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return address_text(info != nullptr ? info->client_addr : nullptr);
}

}  // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  std::string key = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<ServerResponse> refuse_non_json(const ServerRequest& request) {
  std::optional<std::string> ct = request.header("content-type");
  if (!ct || !is_json_content_type(*ct)) return ServerResponse{415, std::string(kExpectedJsonContentType)};
  return std::nullopt;
}

std::expected<nlohmann::json, ServerResponse> json_body(const ServerRequest& request) {
  if (auto refused = refuse_non_json(request)) return std::unexpected(std::move(*refused));
  try {
    return nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ServerResponse{400, fmt::format(fmt::runtime(kJsonParseFailed), e.what())});
  }
}

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions o)
      : options(o),
        budget({o.max_body_bytes * o.body_budget_limits, o.max_body_bytes * o.body_budget_limits_per_address,
                o.max_body_bytes * o.body_budget_reserved_limits}) {}

  HttpServerOptions options;
  std::map<std::string, std::map<std::string, Route>> routes;  // path -> method -> route
  MHD_Daemon* daemon = nullptr;
  bool stopped = false;
  // Set when a stop begins: connections accepted from then on are closed at
  // once (read by the daemon's threads).
  std::atomic<bool> refusing{false};

  // Open connections by their library handle, for the deadline and rate
  // checks.
  std::mutex mu;  // guards conns, open_by_address, reaper_stop and answering
  std::unordered_map<const MHD_Connection*, Conn> conns;
  // Open connections by client address (those in `conns` not leaving).
  std::unordered_map<std::string, unsigned> open_by_address;
  std::condition_variable reaper_cv;
  bool reaper_stop = false;
  std::thread reaper;
  // Requests being answered: a handler runs or a reply is queued. A stop
  // lets them finish.
  int answering = 0;
  std::condition_variable answered_cv;
  // What bodies of unauthenticated requests hold.
  ByteBudget budget;

  // Whether a new connection from `address` may have a slot: any address
  // up to the per-address limit while the shared slots last, the reserved
  // ones only to an address with none open. A connection whose last reply is
  // queued no longer counts for its address: a client that sends one request
  // per connection and opens the next once it has the reply must not find
  // itself holding one while the library has yet to close the last. (Threads
  // accepting at once may each admit one past the limits; the library's own
  // total holds.)
  bool admit(const std::string& address) {
    std::lock_guard lock(mu);
    auto it = open_by_address.find(address);
    if (it == open_by_address.end()) return true;
    const unsigned shared = options.max_connections - std::min(options.reserved_connections, options.max_connections);
    return it->second < options.max_connections_per_address && conns.size() < shared;
  }

  // `c`'s reply is queued and the connection closes after it.
  void leaving(const MHD_Connection* c) {
    std::lock_guard lock(mu);
    auto it = conns.find(c);
    if (it == conns.end() || it->second.leaving) return;
    it->second.leaving = true;
    uncount(it->second.address);
  }

  // Under mu.
  void uncount(const std::string& address) {
    if (auto open = open_by_address.find(address); open != open_by_address.end() && --open->second == 0) {
      open_by_address.erase(open);
    }
  }

  // The head of a request is in: its deadline no longer applies.
  void head_in(const MHD_Connection* c) {
    std::lock_guard lock(mu);
    if (auto it = conns.find(c); it != conns.end()) it->second.head_deadline = Clock::time_point::max();
  }

  // A connection whose handler runs is left alone by the deadline checks.
  void set_busy(const MHD_Connection* c, bool busy) {
    std::lock_guard lock(mu);
    if (auto it = conns.find(c); it != conns.end()) it->second.busy = busy;
  }

  // Counts a request as being answered, once, until it completes.
  void begin_answer(Pending* pending) {
    std::lock_guard lock(mu);
    if (pending->answered) return;
    pending->answered = true;
    ++answering;
  }

  // Holds the connection's unauthenticated body to the minimum rate, from
  // now on; `remaining` is the most it will bring.
  void meter(const MHD_Connection* c, std::size_t remaining) {
    std::lock_guard lock(mu);
    auto it = conns.find(c);
    if (it == conns.end()) return;
    Conn& conn = it->second;
    conn.metered = true;
    conn.window_end = Clock::now() + options.upload_window;
    conn.window_bytes = 0;
    conn.remaining = remaining;
  }

  void metered_bytes(const MHD_Connection* c, std::size_t bytes) {
    std::lock_guard lock(mu);
    auto it = conns.find(c);
    if (it == conns.end()) return;
    it->second.window_bytes += bytes;
    it->second.remaining -= std::min(bytes, it->second.remaining);
  }

  void unmeter(const MHD_Connection* c) {
    std::lock_guard lock(mu);
    if (auto it = conns.find(c); it != conns.end()) it->second.metered = false;
  }

  // Keeps the next `bytes` of a counted body in a buffer charged as a whole,
  // holding just what it is charged. The buffer doubles while small
  // (kDoublingBuffer), then grows to what arrived, rounded up to
  // kBodyBufferStep, never past what the body may hold: so senders who
  // share an address are charged about what they sent. False when the
  // budget has no room for the larger buffer.
  bool keep_counted(Pending* pending, const char* bytes, std::size_t n) {
    std::string& body = pending->request.body;
    const std::size_t need = body.size() + n;
    if (need > body.capacity()) {
      const std::size_t limit = std::max(need, pending->expected);
      const std::size_t grown =
          need <= kDoublingBuffer
              ? std::max(need, std::min(std::max(2 * body.capacity(), kFirstBodyBuffer), limit))
              : std::min((need + kBodyBufferStep - 1) / kBodyBufferStep * kBodyBufferStep, limit);
      if (!pending->charge.resize(grown)) return false;
      // A fresh buffer of exactly that size (growing in place may take more).
      std::string bigger;
      bigger.reserve(grown);
      bigger.append(body);
      body.swap(bigger);
    }
    body.append(bytes, n);
    return true;
  }

  // ---- replies ---------------------------------------------------------

  // `close`: the connection is closed once the reply is out.
  MHD_Result reply(MHD_Connection* c, Pending* pending, const ServerResponse& out, std::string_view allow = {},
                   bool close = false) {
    MHD_Response* r = MHD_create_response_from_buffer(out.body.size(), const_cast<char*>(out.body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    if (!out.body.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, out.content_type.c_str());
    if (!allow.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, std::string(allow).c_str());
    if (close) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(out.status), r);
    MHD_destroy_response(r);
    if (ok == MHD_YES) {
      begin_answer(pending);
      const char* asked = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONNECTION);
      if (close || (asked != nullptr && asks_to_close(asked))) leaving(c);
    }
    return ok;
  }

  MHD_Result over_budget(MHD_Connection* c, Pending* pending) {
    return reply(c, pending, ServerResponse{503, std::string(kBodyBudgetExceeded)}, {}, true);
  }

  MHD_Result too_large(MHD_Connection* c, Pending* pending) {
    return reply(c, pending, ServerResponse{413, fmt::format(fmt::runtime(kBodyBufferFailed), kBodyLengthLimitExceeded)});
  }

  // ---- the request handler -----------------------------------------------

  MHD_Result on_request(MHD_Connection* c, const char* url, const char* method, const char* upload,
                        std::size_t* upload_size, void** request_cls) {
    auto* pending = static_cast<Pending*>(*request_cls);
    if (pending == nullptr) {
      head_in(c);
      pending = new Pending();
      *request_cls = pending;
      return on_head(c, url, method, pending);
    }
    if (pending->route == nullptr) {  // already answered: the rest is dropped
      *upload_size = 0;
      return MHD_YES;
    }
    std::string& body = pending->request.body;
    if (*upload_size > 0) {
      const std::size_t n = *upload_size;
      *upload_size = 0;
      if (pending->counted) metered_bytes(c, n);
      // A body past what it may hold, or with no room in the budget, is read
      // on and dropped (the deadline, and for an unauthenticated one the
      // minimum rate, bound how long): a counted body never holds more than
      // it was charged.
      pending->received = std::min(pending->received + n, options.max_body_bytes + 1);
      if (pending->received > options.max_body_bytes || pending->over_budget) {
        std::string().swap(body);
        pending->charge.release();
      } else if (!pending->counted) {
        if (body.empty()) body.reserve(pending->expected);
        body.append(upload, n);
      } else if (!keep_counted(pending, upload, n)) {
        pending->over_budget = true;
        std::string().swap(body);
        pending->charge.release();
      }
      return MHD_YES;
    }
    if (pending->counted) unmeter(c);
    // A refused body leaves the budget before its answer goes out, and an
    // accepted one once handled: a sender that waits for each answer finds
    // its address holding nothing when it sends the next request.
    if (pending->received > options.max_body_bytes || pending->over_budget) pending->charge = ByteBudget::Charge();
    if (pending->received > options.max_body_bytes) return too_large(c, pending);
    if (pending->over_budget) return over_budget(c, pending);

    set_busy(c, true);
    begin_answer(pending);
    pending->request.headers = request_headers(c);
    ServerResponse out;
    try {
      out = pending->route->handler(pending->request);
    } catch (...) {
      out = ServerResponse{500, {}};
    }
    set_busy(c, false);
    // The request is no longer needed once answered.
    std::string().swap(pending->request.body);
    decltype(pending->request.headers)().swap(pending->request.headers);
    pending->charge = ByteBudget::Charge();
    return reply(c, pending, out);
  }

  // Headers are in, no body byte is read yet: route, and refuse here what
  // needs no body to refuse.
  MHD_Result on_head(MHD_Connection* c, const char* url, const char* method, Pending* pending) {
    // Stopping: a kept-alive connection's next request is refused, not served.
    if (refusing.load()) return reply(c, pending, ServerResponse{503, std::string(kServerStopping)}, {}, true);
    if (!framing_is_clear(c)) return reply(c, pending, ServerResponse{400, std::string(kAmbiguousFraming)}, {}, true);
    auto path = routes.find(url);
    if (path == routes.end()) return reply(c, pending, ServerResponse{404, {}});
    auto route = path->second.find(method);
    if (route == path->second.end()) {
      std::string allow;
      for (const char* m : kMethods) {
        if (!path->second.contains(m)) continue;
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      return reply(c, pending, ServerResponse{405, {}}, allow);
    }
    // What the body may hold: its declared length, or the limit when it
    // comes in chunks (which then decide its length, whatever else is said).
    std::size_t& expected = pending->expected;
    if (const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      std::string_view text(length);
      std::uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > options.max_body_bytes)) {
        return too_large(c, pending);
      }
      expected = ec == std::errc() && ptr == text.data() + text.size() ? n : options.max_body_bytes;
    }
    if (MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr) {
      expected = options.max_body_bytes;
    }

    ServerRequest& request = pending->request;
    request.method = method;
    request.path = url;
    request.remote_addr = client_address(c);

    HeadDecision decision;
    if (route->second.head) {
      // The headers are copied out for the check only.
      ServerRequest head{request.method, request.path, request_headers(c), {}, request.remote_addr};
      try {
        decision = route->second.head(head);
      } catch (...) {
        decision.refuse = ServerResponse{500, {}};
      }
    }
    if (decision.refuse) return reply(c, pending, *decision.refuse, {}, true);
    if (!decision.authenticated && expected > 0) {
      if (budget.room_for(request.remote_addr) == 0) return over_budget(c, pending);
      pending->counted = true;
      pending->charge = budget.open(request.remote_addr);
      meter(c, expected);
    }
    pending->route = &route->second;
    return MHD_YES;
  }

  void on_completed(MHD_Connection* c, void** request_cls) {
    auto* pending = static_cast<Pending*>(*request_cls);
    const bool answered = pending != nullptr && pending->answered;
    delete pending;  // gives back its charge
    *request_cls = nullptr;
    // The reply went out: a kept-alive connection waits for its next request
    // only a short while, and that request has the full time again.
    std::lock_guard lock(mu);
    if (answered && --answering == 0) answered_cv.notify_all();
    if (auto it = conns.find(c); it != conns.end()) {
      const auto now = Clock::now();
      it->second.deadline = now + options.request_timeout;
      it->second.head_deadline = now + options.idle_timeout + options.head_timeout;
      it->second.metered = false;
    }
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, static_cast<unsigned>(options.idle_timeout.count()));
  }

  void on_connection(MHD_Connection* c, MHD_ConnectionNotificationCode code) {
    std::lock_guard lock(mu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      Conn conn;
      if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        conn.fd = info->connect_fd;
      }
      conn.address = client_address(c);
      const auto now = Clock::now();
      conn.deadline = now + options.request_timeout;
      conn.head_deadline = now + options.head_timeout;
      ++open_by_address[conn.address];
      conns[c] = std::move(conn);
    } else {
      // Called before the library closes the descriptor, so the reaper never
      // touches a descriptor that was closed and reused.
      auto it = conns.find(c);
      if (it == conns.end()) return;
      if (!it->second.leaving) uncount(it->second.address);
      conns.erase(it);
    }
  }

  // Closes connections that have not delivered a head or a whole request in
  // time, and those whose unauthenticated body fell below the minimum rate. The
  // library's own timeout counts idle time only, so a client trickling bytes
  // would keep its connection for ever; shutting the socket down makes the
  // serving thread see the end of the stream and close it.
  void reap() {
    const auto window_seconds = std::chrono::duration<double>(options.upload_window).count();
    const auto window_minimum = static_cast<std::size_t>(static_cast<double>(options.min_upload_rate) * window_seconds);
    std::unique_lock lock(mu);
    while (!reaper_stop) {
      reaper_cv.wait_for(lock, kReapInterval, [&] { return reaper_stop; });
      if (reaper_stop) break;
      const auto now = Clock::now();
      for (auto& [c, conn] : conns) {
        if (conn.busy || conn.fd < 0) continue;
        bool slow = false;
        if (conn.metered && now >= conn.window_end) {
          slow = conn.window_bytes < std::min(window_minimum, conn.remaining + conn.window_bytes);
          conn.window_end = now + options.upload_window;
          conn.window_bytes = 0;
        }
        if (!slow && now < conn.deadline && now < conn.head_deadline) continue;
        ::shutdown(conn.fd, SHUT_RDWR);
        conn.deadline = Clock::time_point::max();
        conn.head_deadline = Clock::time_point::max();
        conn.metered = false;
      }
    }
  }
};

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route(std::string method, std::string path, RouteHandler handler, HeadCheck head) {
  impl_->routes[std::move(path)][std::move(method)] = Route{std::move(handler), std::move(head)};
}

std::expected<void, std::string> HttpServer::start(const std::string& host, int port) {
  if (impl_->daemon != nullptr || impl_->stopped) return std::unexpected(std::string("server already started"));
  auto fail = [this](int err) -> std::expected<void, std::string> {
    start_error_ = std::error_code(err, std::system_category());
    return std::unexpected(start_error_.message());
  };

  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return fail(EADDRNOTAVAIL);
    addr_len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return fail(EADDRNOTAVAIL);
    addr_len = sizeof(sockaddr_in);
  }

  // The listener is made here, so that a failed bind reports the system's
  // reason. SO_REUSEADDR only: a second server cannot bind a port in use.
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  const int bound_port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  Impl* impl = impl_.get();
  const auto& o = impl->options;
  // Every serving thread polls the listener and its own connections. Not
  // epoll: with a pool of epoll threads sharing the listener, the library
  // (0.9.75) leaves a few of a burst of accepted connections unserved until
  // their timeout; with poll each one is served.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
  if (v6) flags |= MHD_USE_IPv6;
  MHD_AccessHandlerCallback on_request = [](void* cls, MHD_Connection* c, const char* url, const char* method,
                                            const char*, const char* upload, std::size_t* upload_size,
                                            void** request_cls) -> MHD_Result {
    return static_cast<Impl*>(cls)->on_request(c, url, method, upload, upload_size, request_cls);
  };
  MHD_RequestCompletedCallback on_completed = [](void* cls, MHD_Connection* c, void** request_cls,
                                                 MHD_RequestTerminationCode) {
    static_cast<Impl*>(cls)->on_completed(c, request_cls);
  };
  MHD_NotifyConnectionCallback on_connection = [](void* cls, MHD_Connection* c, void**,
                                                  MHD_ConnectionNotificationCode code) {
    static_cast<Impl*>(cls)->on_connection(c, code);
  };
  // The path is matched as sent: no percent-decoding.
  auto keep_as_sent = [](void*, MHD_Connection*, char* s) -> std::size_t { return std::strlen(s); };
  using Unescape = std::size_t (*)(void*, MHD_Connection*, char*);
  MHD_AcceptPolicyCallback accept_policy = [](void* cls, const sockaddr* sa, socklen_t) -> MHD_Result {
    auto* impl = static_cast<Impl*>(cls);
    if (impl->refusing.load()) return MHD_NO;
    return impl->admit(address_text(sa)) ? MHD_YES : MHD_NO;
  };
  impl->daemon = MHD_start_daemon(
      flags, 0, accept_policy, impl, on_request, impl,
      MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_THREAD_POOL_SIZE, o.threads,
      MHD_OPTION_CONNECTION_LIMIT, o.max_connections,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, o.connection_memory,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, o.max_connections_per_address,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(o.request_timeout.count()),
      MHD_OPTION_NOTIFY_COMPLETED, on_completed, impl,
      MHD_OPTION_NOTIFY_CONNECTION, on_connection, impl,
      MHD_OPTION_UNESCAPE_CALLBACK, static_cast<Unescape>(keep_as_sent), nullptr,
      MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    ::close(fd);
    return fail(EINVAL);
  }
  port_ = bound_port;
  impl->reaper = std::thread([impl] { impl->reap(); });
  return {};
}

void HttpServer::stop(std::chrono::milliseconds grace, const std::function<void()>& at_grace_end) {
  Impl* impl = impl_.get();
  if (impl->daemon == nullptr) return;
  // No new connections; requests already being answered get their replies
  // out within the grace, then every connection and the listener are
  // closed. New connections are closed as they are accepted rather than the
  // listener being taken from the daemon: with its polling threads, the
  // library's own way of doing that can race them and abort the process.
  impl->refusing = true;
  {
    std::unique_lock lock(impl->mu);
    impl->answered_cv.wait_for(lock, grace, [impl] { return impl->answering == 0; });
  }
  if (at_grace_end) at_grace_end();
  MHD_stop_daemon(impl->daemon);
  impl->daemon = nullptr;
  impl->stopped = true;
  {
    std::lock_guard lock(impl->mu);
    impl->reaper_stop = true;
  }
  impl->reaper_cv.notify_all();
  if (impl->reaper.joinable()) impl->reaper.join();
}

}  // namespace velk::core
