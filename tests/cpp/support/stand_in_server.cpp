/*
 * Runs a libmicrohttpd daemon on a loopback socket, records what clients send and answers from a
 * queue of replies; a separate guard takes the proxy variables out of the environment. For each
 * request, an Arriving object is made when the target is known, filled by the handler and deleted
 * on completion. Connections have threads of their own, so the script, the record and the closing
 * flag share one mutex. Its condition variable wakes tests waiting for requests and, at shutdown,
 * handlers holding back a reply.
 */
#include "stand_in_server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velk::testing {

std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

namespace {

// One request as it arrives: the target as sent (query included, absolute
// form through a proxy) and the body so far.
struct Arriving {
  std::string target;
  std::string body;
  bool headers_seen = false;
};

}  // namespace

struct StandInServer::Impl {
  MHD_Daemon* daemon = nullptr;
  // Mutable, as the const readers lock and wait too.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<ScriptedReply> script;
  ScriptedReply fallback{404, "no scripted reply", "text/plain", {}, false};
  std::vector<ReceivedRequest> received;
  bool closing = false;

  MHD_Result handle(MHD_Connection* c, const char* method, const char* upload, std::size_t* upload_size,
                    void** cls) {
    auto* arriving = static_cast<Arriving*>(*cls);
    if (*upload_size > 0) {
      // The body may come in several chunks. Setting the size to zero afterwards tells
      // libmicrohttpd that this chunk was taken in full.
      arriving->body.append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    // The first call comes before the body; answer once it is all in.
    if (!arriving->headers_seen) {
      arriving->headers_seen = true;
      return MHD_YES;
    }
    ReceivedRequest r;
    r.method = method;
    r.path = arriving->target;
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* out, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
          // Header names are case-insensitive in HTTP; storing them in lower case lets header()
          // compare them exactly.
          std::string name = key;
          std::transform(name.begin(), name.end(), name.begin(),
                         [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
          static_cast<ReceivedRequest*>(out)->headers.emplace_back(name, value ? value : "");
          return MHD_YES;
        },
        &r);
    r.body = std::move(arriving->body);
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      // The listening socket is AF_INET, so the client address is an IPv4 one.
      r.remote_port = ntohs(reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_port);
    }

    ScriptedReply reply;
    {
      // Recording the request and taking its reply under one lock keeps the two in step: with
      // concurrent connections, the order in received() is also the order in which replies were
      // handed out.
      std::unique_lock lock(mu);
      received.push_back(std::move(r));
      if (!script.empty()) {
        reply = std::move(script.front());
        script.pop_front();
      } else {
        reply = fallback;
      }
      // Signalled before a hanging reply starts its wait, so wait_for_requests() sees that request
      // as well.
      cv.notify_all();
      if (reply.hang) {
        // Bounded, so that a forgotten client cannot keep a test process alive.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return closing; });
        reply = ScriptedReply{503, "", "text/plain", {}, false};
      }
    }
    // Copied because `reply` is a local that is gone before the daemon has sent the response.
    MHD_Response* res = MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
    if (!reply.body.empty() || !reply.content_type.empty()) {
      MHD_add_response_header(res, "Content-Type", reply.content_type.c_str());
    }
    for (const auto& [k, v] : reply.headers) MHD_add_response_header(res, k.c_str(), v.c_str());
    MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(reply.status), res);
    // Gives up only this reference; a queued response stays alive until it has been sent.
    MHD_destroy_response(res);
    return ok;
  }
};

StandInServer::StandInServer() : impl_(std::make_unique<Impl>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free one; getsockname() below writes the choice back into
  // `addr`.
  addr.sin_port = 0;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("stand-in server could not bind");
  }
  port_ = ntohs(addr.sin_port);
  MHD_AccessHandlerCallback on_request = [](void* cls, MHD_Connection* c, const char*, const char* method,
                                            const char*, const char* upload, std::size_t* upload_size,
                                            void** con_cls) -> MHD_Result {
    return static_cast<Impl*>(cls)->handle(c, method, upload, upload_size, con_cls);
  };
  using UriLog = void* (*)(void*, const char*, MHD_Connection*);
  // The returned pointer becomes the request's `con_cls`, so handle() finds an Arriving there from
  // its first call on.
  UriLog on_uri = [](void*, const char* uri, MHD_Connection*) -> void* { return new Arriving{uri, {}, false}; };
  // Called when a request ends, whether it was answered or broken off, which makes it the one
  // place that frees the Arriving.
  MHD_RequestCompletedCallback on_done = [](void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    delete static_cast<Arriving*>(*con_cls);
    *con_cls = nullptr;
  };
  using Unescape = std::size_t (*)(void*, MHD_Connection*, char*);
  // Returning the length with the text unchanged keeps percent escapes as they were sent.
  Unescape keep = [](void*, MHD_Connection*, char* s) -> std::size_t { return std::strlen(s); };
  // A thread per connection means that a hanging reply blocks only its own client. The port
  // argument is 0 because the socket handed over is already bound and listening.
  impl_->daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ITC,
                                   0, nullptr, nullptr, on_request, impl_.get(), MHD_OPTION_LISTEN_SOCKET, fd,
                                   MHD_OPTION_URI_LOG_CALLBACK, on_uri, nullptr, MHD_OPTION_NOTIFY_COMPLETED, on_done,
                                   nullptr, MHD_OPTION_UNESCAPE_CALLBACK, keep, nullptr, MHD_OPTION_END);
  if (impl_->daemon == nullptr) throw std::runtime_error("stand-in server could not start");
}

// The flag has to be set and signalled before the daemon is stopped: stopping waits for the
// connection threads, and one holding back a reply would delay it until its time limit.
StandInServer::~StandInServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
  }
  impl_->cv.notify_all();
  MHD_stop_daemon(impl_->daemon);
}

std::string StandInServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void StandInServer::push(ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

void StandInServer::set_default(ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

std::vector<ReceivedRequest> StandInServer::received() const {
  std::lock_guard lock(impl_->mu);
  // Copied under the lock, so a test can go through the list while requests keep arriving.
  return impl_->received;
}

std::size_t StandInServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received.size();
}

bool StandInServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Counts from the server's start, not from this call: with 3 requests already recorded, waiting
  // for 3 returns at once.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->received.size() >= n; });
}

namespace {
// Both spellings are listed, as programs differ in which one they read.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                           "no_proxy", "NO_PROXY"};
}

ProxyEnvGuard::ProxyEnvGuard() {
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    // Copied before the variable is removed, since the pointer from getenv may not outlive that.
    // An empty optional marks a variable that was not set, as distinct from one set to empty text.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
}

ProxyEnvGuard::~ProxyEnvGuard() {
  // A variable that was unset before is removed again, even if the test has set it meanwhile.
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace velk::testing
