#include "core/http_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/task.hpp"
#include "core/timer.hpp"

namespace velk::core {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_json_content_type(std::string_view value) {
  std::string mime = ascii_lower(trim(value.substr(0, value.find(';'))));
  if (mime == "application/json") return true;
  return mime.starts_with("application/") && mime.ends_with("+json");
}

constexpr const char* kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// std::regex (used by the library's router) is never given user input of any
// size: each route path is registered as an escaped literal.
std::string escape_regex(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr && c != '\0') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  std::string key = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::expected<nlohmann::json, ServerResponse> json_body(const ServerRequest& request) {
  std::optional<std::string> ct = request.header("content-type");
  if (!ct || !is_json_content_type(*ct)) {
    return std::unexpected(ServerResponse{415, std::string(kExpectedJsonContentType)});
  }
  try {
    return nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ServerResponse{400, fmt::format(fmt::runtime(kJsonParseFailed), e.what())});
  }
}

struct HttpServer::Impl {
  HttpServerOptions options;
  httplib::Server server;
  std::map<std::string, std::map<std::string, RouteHandler>> routes;  // path -> method -> handler
  Task serving;
  bool started = false;
  bool stopped = false;
};

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route(std::string method, std::string path, RouteHandler handler) {
  impl_->routes[std::move(path)][std::move(method)] = std::move(handler);
}

std::expected<void, std::string> HttpServer::start(const std::string& host, int port) {
  if (impl_->started) return std::unexpected(std::string("server already started"));
  httplib::Server& svr = impl_->server;
  svr.set_payload_max_length(impl_->options.max_body_bytes);
  // An idle kept-alive connection holds a pool thread, and stop() waits for
  // it: keep that wait short.
  svr.set_keep_alive_timeout(1);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // would let a second server bind a port that is already in use.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    int flags = fcntl(sock, F_GETFD);
    if (flags >= 0) fcntl(sock, F_SETFD, flags | FD_CLOEXEC);
  });

  const std::size_t limit = impl_->options.max_body_bytes;
  for (const auto& [path, by_method] : impl_->routes) {
    std::string pattern = escape_regex(path);
    std::string allow;
    for (const char* m : kMethods) {
      if (!by_method.contains(m)) continue;
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    for (const char* m : kMethods) {
      std::string method = m;
      auto it = by_method.find(m);
      RouteHandler route = it == by_method.end() ? RouteHandler{} : it->second;
      // Runs the route (or answers 405) once the body is in `r.body`.
      auto answer = [route, allow](const httplib::Request& req, httplib::Response& res, std::string body) {
        if (!route) {
          res.status = 405;
          res.set_header("Allow", allow);
          return;
        }
        ServerRequest r;
        r.method = req.method;
        r.path = req.path;
        r.body = std::move(body);
        r.remote_addr = req.remote_addr;
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(ascii_lower(k), v);
        ServerResponse out;
        try {
          out = route(r);
        } catch (...) {
          out = ServerResponse{500, {}};
        }
        res.status = out.status;
        if (!out.body.empty()) res.set_content(out.body, out.content_type);
      };
      if (method == "GET") {
        svr.Get(pattern, [answer](const httplib::Request& req, httplib::Response& res) { answer(req, res, req.body); });
        continue;
      }
      // Methods with a body read it through a receiver that enforces the
      // limit itself: the library's own limit applies to bodies with a
      // length only, not to chunked ones or ones that last until the close.
      httplib::Server::HandlerWithContentReader h = [answer, limit](const httplib::Request& req,
                                                                    httplib::Response& res,
                                                                    const httplib::ContentReader& reader) {
        std::string body;
        bool too_large = false;
        bool ok = reader([&](const char* data, std::size_t n) {
          if (n > limit - body.size()) {
            too_large = true;
            return false;
          }
          body.append(data, n);
          return true;
        });
        if (!ok) {
          too_large = too_large || res.status == 413;
          res.status = too_large ? 413 : 400;
          res.set_header("Connection", "close");
          res.set_content(fmt::format(fmt::runtime(kBodyBufferFailed),
                                      too_large ? kBodyLengthLimitExceeded : kBodyReadFailed),
                          "text/plain; charset=utf-8");
          return;
        }
        answer(req, res, std::move(body));
      };
      if (method == "POST") svr.Post(pattern, h);
      else if (method == "PUT") svr.Put(pattern, h);
      else if (method == "PATCH") svr.Patch(pattern, h);
      else if (method == "DELETE") svr.Delete(pattern, h);
      else svr.Options(pattern, [answer](const httplib::Request& req, httplib::Response& res) { answer(req, res, req.body); });
    }
  }

  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = svr.bind_to_any_port(host);
    if (bound < 0) bound = 0;
  } else if (!svr.bind_to_port(host, port)) {
    bound = 0;
  }
  if (bound == 0) {
    int err = errno;
    start_error_ = std::error_code(err != 0 ? err : EADDRNOTAVAIL, std::system_category());
    return std::unexpected(err != 0 ? std::string(std::strerror(err)) : std::string("address not available"));
  }
  port_ = bound;
  impl_->started = true;
  impl_->serving = Task([this](std::stop_token) { impl_->server.listen_after_bind(); });
  return {};
}

void HttpServer::stop() {
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  // The library ignores a stop that arrives before its accept loop runs, so
  // repeat it until the serving thread has returned.
  while (!impl_->serving.finished()) {
    impl_->server.stop();
    if (impl_->serving.finished()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  impl_->serving.join();
}

}  // namespace velk::core
