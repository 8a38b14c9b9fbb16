// The inbound HTTP server under slow clients: how long a burst of requests
// takes to be answered while other clients hold connections open without
// ever finishing their requests.
//
//   bench_http_server_bench [--slow N] [--burst N]
//
// The server and every client run in this process on 127.0.0.1; the
// open-file limit is raised to its hard limit first.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/http_server.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Returns a connected blocking socket that the caller must close, or -1 with nothing left open.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the bench. The result is dropped: a request that was not sent shows up as a missing 200.
void send_text(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Answers read from every connection within 60 s; the number of 200s.
int answered(const std::vector<int>& fds) {
  // Indexed like fds; open counts the entries still false, so the loop ends early once each
  // connection is settled.
  std::vector<bool> done(fds.size(), false);
  int ok = 0;
  std::size_t open = fds.size();
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (open > 0 && Clock::now() < deadline) {
    std::vector<pollfd> polls;
    // Maps a slot in polls back to its position in fds, since settled connections are left out of
    // polls.
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!done[i]) {
        polls.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    }
    // The 100 ms limit brings control back to the deadline check even when no socket becomes
    // ready.
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      char buf[256];
      // One read settles a connection: the status line's first 12 bytes decide, and end of stream
      // or an error settles it without counting.
      ssize_t n = ::recv(polls[k].fd, buf, sizeof buf, 0);
      if (n >= 12 && std::string_view(buf, 12) == "HTTP/1.1 200") ++ok;
      done[index[k]] = true;
      --open;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int slow_count = 300;
  int burst = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--slow") slow_count = std::atoi(argv[i + 1]);
    if (flag == "--burst") burst = std::atoi(argv[i + 1]);
  }
  // Both ends of each connection live in this process, so the defaults need about 2 * (300 + 1000)
  // = 2600 descriptors.
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }

  velk::core::HttpServer server;
  server.route("POST", "/hook", [](const velk::core::ServerRequest&) { return velk::core::ServerResponse{200, {}}; });
  // Port 0 lets the kernel pick a free port, which server.port() then gives to the clients.
  if (!server.start("127.0.0.1", 0)) return 1;

  std::vector<int> slow;
  for (int i = 0; i < slow_count; ++i) {
    int fd = connect_to(server.port());
    if (fd < 0) break;
    // The blank line that ends the headers is left out, so the request stays incomplete while the
    // socket is held open.
    send_text(fd, "POST /hook HTTP/1.1\r\nHost: x\r\n");
    slow.push_back(fd);
  }

  const std::string request =
      "POST /hook HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
  // Started before the first connect, so the burst time covers connecting and sending as well as
  // the answers.
  const auto t0 = Clock::now();
  std::vector<int> clients;
  for (int i = 0; i < burst; ++i) {
    int fd = connect_to(server.port());
    if (fd < 0) break;
    send_text(fd, request);
    clients.push_back(fd);
  }
  const int ok = answered(clients);
  const double burst_secs = std::chrono::duration<double>(Clock::now() - t0).count();

  const auto s0 = Clock::now();
  server.stop();
  const double stop_secs = std::chrono::duration<double>(Clock::now() - s0).count();

  fmt::print("{} slow clients held; burst of {} connections: {} answered 200 in {:.3f} s ({:.0f} requests/s)\n",
             slow.size(), clients.size(), ok, burst_secs, ok / burst_secs);
  fmt::print("stop with the slow clients still connected: {:.3f} s\n", stop_secs);
  for (int fd : slow) ::close(fd);
  for (int fd : clients) ::close(fd);
  // Measured against the connections actually made, which can be fewer than burst if a connect
  // failed.
  return ok == static_cast<int>(clients.size()) ? 0 : 1;
}
