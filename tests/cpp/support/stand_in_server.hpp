// A scripted HTTP server on 127.0.0.1 for tests: records every request it
// receives and answers from a script of replies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velk::testing {

struct ReceivedRequest {
  std::string method;
  std::string path;  // as the request line gave it (absolute form through a proxy)
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  int remote_port = 0;  // tells connections apart

  // The value of the first header `name` (lower case), if any.
  std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Never answers: the handler waits until the server shuts down.
  bool hang = false;
};

class StandInServer {
 public:
  StandInServer();  // listens on 127.0.0.1, on a free port
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Replies are used in order; once the script is empty the default answers.
  void push(ScriptedReply reply);
  void set_default(ScriptedReply reply);

  std::vector<ReceivedRequest> received() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests arrived; false on timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Clears every proxy variable for the lifetime of the guard and restores them
// afterwards, so that tests talk to 127.0.0.1 directly.
class ProxyEnvGuard {
 public:
  ProxyEnvGuard();
  ~ProxyEnvGuard();
  ProxyEnvGuard(const ProxyEnvGuard&) = delete;
  ProxyEnvGuard& operator=(const ProxyEnvGuard&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velk::testing
