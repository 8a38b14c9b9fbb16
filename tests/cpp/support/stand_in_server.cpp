#include "stand_in_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace velk::testing {

std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

struct StandInServer::Impl {
  httplib::Server server;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<ScriptedReply> script;
  ScriptedReply fallback{404, "no scripted reply", "text/plain", {}, false};
  std::vector<ReceivedRequest> received;
  bool closing = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest r;
    r.method = req.method;
    r.path = req.target.empty() ? req.path : req.target;
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      r.headers.emplace_back(name, v);
    }
    r.body = req.body;
    r.remote_port = req.remote_port;

    ScriptedReply reply;
    {
      std::unique_lock lock(mu);
      received.push_back(std::move(r));
      if (!script.empty()) {
        reply = std::move(script.front());
        script.pop_front();
      } else {
        reply = fallback;
      }
      cv.notify_all();
      if (reply.hang) {
        // Bounded, so that a forgotten client cannot keep a test process alive.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return closing; });
        res.status = 503;
        return;
      }
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.content_type.c_str());
  }
};

StandInServer::StandInServer() : impl_(std::make_unique<Impl>()) {
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Patch(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Options(".*", handler);
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in server could not bind");
  thread_ = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StandInServer::~StandInServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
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
  return impl_->received;
}

std::size_t StandInServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received.size();
}

bool StandInServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->received.size() >= n; });
}

namespace {
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                           "no_proxy", "NO_PROXY"};
}

ProxyEnvGuard::ProxyEnvGuard() {
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
}

ProxyEnvGuard::~ProxyEnvGuard() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace velk::testing
