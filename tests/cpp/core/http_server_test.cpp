#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.hpp"
#include "core/http_server.hpp"
#include "../support/raw_socket.hpp"
#include "../support/stand_in_server.hpp"

using velk::core::HeadDecision;
using velk::core::HttpClient;
using velk::core::HttpRequest;
using velk::core::HttpServer;
using velk::core::ServerRequest;
using velk::core::ServerResponse;
using velk::testing::connect_loopback;
using velk::testing::read_reply;
using velk::testing::send_text;

namespace {

std::string url(const HttpServer& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// Waits up to `limit` for the peer to close the connection (reading and
// dropping whatever it sends first); true when it did.
bool closed_within(int fd, std::chrono::milliseconds limit) { return read_reply(fd, limit).closed; }

}  // namespace

TEST(HttpServer, RoutesMethodsStatusesAndJsonBodies) {
  velk::testing::ProxyEnvGuard no_proxy;
  HttpServer server({.max_body_bytes = 64});
  server.route("POST", "/hook", [](const ServerRequest& r) {
    auto body = velk::core::json_body(r);
    if (!body) return body.error();
    return ServerResponse{201, (*body)["x"].dump() + "|" + r.header("X-Token").value_or("-")};
  });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  ASSERT_GT(server.port(), 0);

  HttpClient client;
  auto ok = client.post_json(url(server, "/hook?q=1"), R"({"x":[1,2]})", {{"x-token", "t"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201);
  EXPECT_EQ(ok->body, "[1,2]|t");

  struct Row {
    std::string method, path, body, content_type;
    int status;
    std::string reply_prefix;
  };
  const Row rows[] = {
      {"GET", "/hook", "", "", 405, ""},
      {"PUT", "/hook", "{}", "application/json", 405, ""},
      {"POST", "/other", "{}", "application/json", 404, ""},
      {"POST", "/hook/", "{}", "application/json", 404, ""},
      {"POST", "/hook", "{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/hook", "{}", "", 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/hook", "{\"x\":1}", "Application/JSON; charset=utf-8", 201, "1|-"},
      {"POST", "/hook", "{\"x\":2}", "application/vnd.api+json", 201, "2|-"},
      {"POST", "/hook", "{nope", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"POST", "/hook", std::string(65, ' '), "application/json", 413, ""},
  };
  for (const Row& row : rows) {
    HttpRequest req{row.method, url(server, row.path), {}, row.body};
    if (!row.content_type.empty()) req.headers.push_back({"Content-Type", row.content_type});
    auto res = client.send(req);
    ASSERT_TRUE(res) << row.method << " " << row.path;
    EXPECT_EQ(res->status, row.status) << row.method << " " << row.path << " " << row.content_type;
    EXPECT_EQ(res->body.substr(0, row.reply_prefix.size()), row.reply_prefix);
  }
  server.stop();
  server.stop();
}

TEST(HttpServer, SecondBindOnAPortInUseFails) {
  HttpServer first;
  ASSERT_TRUE(first.start("127.0.0.1", 0));
  HttpServer second;
  auto again = second.start("127.0.0.1", first.port());
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().empty());
}

// Many times: stopping while the daemon's thread is still setting up once
// raced it over the listener (the library aborted the process).
TEST(HttpServer, StopsRightAfterStart) {
  for (int i = 0; i < 500; ++i) {
    HttpServer s;
    ASSERT_TRUE(s.start("127.0.0.1", 0));
    s.stop();
  }
}

TEST(HttpServer, ConnectionsWithoutAWholeRequestInTimeAreClosed) {
  HttpServer server({.request_timeout = std::chrono::seconds(1), .idle_timeout = std::chrono::seconds(1)});
  server.route("POST", "/hook", [](const ServerRequest&) { return ServerResponse{200, {}}; });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  // A client that trickles its headers, one line every 300 ms, never idle.
  int trickle = connect_loopback(server.port());
  ASSERT_GE(trickle, 0);
  send_text(trickle, "POST /hook HTTP/1.1\r\n");
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {
    send_text(trickle, "X-Slow: 1\r\n");
    closed = closed_within(trickle, std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(closed);
  ::close(trickle);

  // A body that never ends: closed too.
  int endless = connect_loopback(server.port());
  send_text(endless, "POST /hook HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  bool body_closed = false;
  for (int i = 0; i < 30 && !body_closed; ++i) {
    send_text(endless, "x");
    body_closed = closed_within(endless, std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(body_closed);
  ::close(endless);

  // An idle kept-alive connection is closed after its answer.
  int idle = connect_loopback(server.port());
  send_text(idle, "POST /hook HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(closed_within(idle, std::chrono::seconds(10)));
  ::close(idle);
}

TEST(HttpServer, OversizedDeclaredBodyIsRefusedWithoutReadingIt) {
  velk::testing::ProxyEnvGuard no_proxy;
  HttpServer server({.max_body_bytes = 16});
  server.route("POST", "/hook", [](const ServerRequest&) { return ServerResponse{200, {}}; });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  int fd = connect_loopback(server.port());
  send_text(fd, "POST /hook HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n");
  const std::string reply = read_reply(fd, std::chrono::seconds(10)).text;
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  EXPECT_NE(reply.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
}

// What a connection holds for its head is bounded: a longer head is refused
// and closed, whether it is complete or still coming; one that fits is served.
TEST(HttpServer, HeadsLongerThanAConnectionHoldsAreRefused) {
  HttpServer server({.connection_memory = 8 * 1024});
  server.route("POST", "/hook", [](const ServerRequest& r) { return ServerResponse{200, r.header("x-a").value_or("")}; });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  for (const std::string end : {"Content-Length: 0\r\n\r\n", ""}) {
    int fd = connect_loopback(server.port());
    send_text(fd, "POST /hook HTTP/1.1\r\nHost: x\r\n");
    for (int i = 0; i < 4; ++i) send_text(fd, fmt::format("X-{}: {}\r\n", i, std::string(3000, 'h')));
    send_text(fd, end);
    auto reply = read_reply(fd, std::chrono::seconds(10));
    ::close(fd);
    EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 431")) << reply.text;
    EXPECT_TRUE(reply.closed);
  }
  int fd = connect_loopback(server.port());
  send_text(fd, "POST /hook HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\nX-A: " +
                    std::string(4000, 'a') + "\r\n\r\n");
  auto reply = read_reply(fd, std::chrono::seconds(10));
  ::close(fd);
  EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 200")) << reply.text.substr(0, 200);
  EXPECT_TRUE(reply.text.ends_with(std::string(4000, 'a')));
}

TEST(HttpServer, StopsPromptlyWhileSlowClientsHoldConnections) {
  HttpServer server({.request_timeout = std::chrono::seconds(120)});
  server.route("POST", "/hook", [](const ServerRequest&) { return ServerResponse{200, {}}; });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    send_text(fd, "POST /hook HTTP/1.1\r\nHost: x\r\n");
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  // Far sooner than the clients' own two minutes.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stopped.wait();
  for (int fd : slow) {
    EXPECT_TRUE(closed_within(fd, std::chrono::seconds(5)));
    ::close(fd);
  }
}

TEST(HttpServer, AStopAnswersTheRequestUnderWayAndRefusesTheNextOnAnOpenConnection) {
  // A reply that its client does not read stays under way, which holds the
  // stop in its wait for replies; the serving threads are free meanwhile.
  const std::size_t big = 32 << 20;
  HttpServer server;
  server.route("POST", "/big", [&](const ServerRequest&) { return ServerResponse{200, std::string(big, 'x')}; });
  server.route("POST", "/fast", [](const ServerRequest&) { return ServerResponse{200, {}}; });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  const std::string fast = "POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  int kept = connect_loopback(server.port());
  ASSERT_TRUE(send_text(kept, fast));
  ASSERT_TRUE(read_reply(kept, std::chrono::seconds(10), "\r\n\r\n").text.starts_with("HTTP/1.1 200"));
  int unread = connect_loopback(server.port());
  ASSERT_TRUE(send_text(unread, "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  const std::string head = read_reply(unread, std::chrono::seconds(10), "\r\n\r\n").text;
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200"));

  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  // The kept-alive connection is served until the stop has begun, then refused.
  std::string reply;
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(send_text(kept, fast));
    reply = read_reply(kept, std::chrono::seconds(10), "\r\n\r\n").text;
    if (!reply.starts_with("HTTP/1.1 200")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(closed_within(kept, std::chrono::seconds(10)));
  // The reply under way is still delivered whole.
  std::size_t received = head.size() - (head.find("\r\n\r\n") + 4);
  char buf[1 << 16];
  for (ssize_t n; received < big && (n = ::recv(unread, buf, sizeof buf, 0)) > 0;) received += static_cast<std::size_t>(n);
  EXPECT_GE(received, big);
  stopped.wait();
  ::close(kept);
  ::close(unread);
}

TEST(HttpServer, EveryDescriptorOfTheServerIsCloseOnExec) {
  auto open_descriptors = [] {
    std::set<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
      }
      ::closedir(dir);
    }
    return fds;
  };
  auto before = open_descriptors();
  HttpServer server;
  server.route("POST", "/hook", [](const ServerRequest&) { return ServerResponse{200, {}}; });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  int client = connect_loopback(server.port());  // one accepted connection too
  send_text(client, "POST /hook HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::size_t kept = 0;
  for (int fd : open_descriptors()) {
    if (before.count(fd) != 0 || fd == client) continue;
    if (::fcntl(fd, F_GETFD) < 0) continue;  // the listing's own descriptor
    ++kept;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_GT(kept, 2u);  // listener, epoll sets, wake-up channels, the connection
  ::close(client);
}

namespace {

std::string head_of(std::string_view path, std::string_view headers) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}\r\n", path, headers);
}

// A request whose body the server agreed to read (it answered "100
// Continue"), held open with none of its body sent; -1 if refused.
int held_upload(int port, const char* from, std::string_view path, std::string_view headers) {
  int fd = connect_loopback(port, from);
  if (fd < 0) return -1;
  send_text(fd, head_of(path, std::string(headers) + "Expect: 100-continue\r\n"));
  auto got = read_reply(fd, std::chrono::seconds(10), "\r\n\r\n");
  if (got.text.starts_with("HTTP/1.1 100")) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

// Tries a head from `from` declaring a body of `length` until the server
// refuses it with 503 on the head alone (its address has no room left), for
// up to 30 s: the server takes the bytes sent before a moment after the
// client sent them.
bool refused_on_head_eventually(int port, const char* from, std::string_view path, int length = 1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connect_loopback(port, from);
    send_text(fd, head_of(path, fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n", length)));
    auto reply = read_reply(fd, std::chrono::seconds(10), "\r\n\r\n");
    ::close(fd);
    if (reply.text.starts_with("HTTP/1.1 503")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(HttpServer, HeadsAreJudgedBeforeBodiesAndUnauthenticatedBodiesShareABudget) {
  // Bodies of 100 bytes at most: 400 bytes in all, 200 from one address,
  // the last 100 only for the first body of an address that holds no other.
  // The held uploads must outlast the test on a loaded machine: the server
  // would otherwise close them (request timeout, minimum rate) and free
  // their bytes.
  HttpServer server({.max_body_bytes = 100,
                     .body_budget_limits = 4,
                     .body_budget_limits_per_address = 2,
                     .body_budget_reserved_limits = 1,
                     .upload_window = std::chrono::seconds(600),
                     .request_timeout = std::chrono::seconds(600)});
  std::atomic<int> handled{0};
  auto echo = [&](const ServerRequest& r) {
    ++handled;
    return ServerResponse{200, r.body};
  };
  server.route("POST", "/open", echo);
  server.route("POST", "/keyed", echo, [](const ServerRequest& head) -> HeadDecision {
    if (head.header("x-key") != "k" || !head.body.empty()) return {ServerResponse{401, "no key"}, false};
    return {std::nullopt, true};
  });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  const int port = server.port();

  // Refused on the head alone, the body never sent: answered, then closed.
  struct Refusal {
    std::string path, headers;
    std::string status;
  };
  const Refusal refusals[] = {
      {"/keyed", "Content-Length: 100\r\n", "HTTP/1.1 401"},
      {"/keyed", "X-Key: K\r\nContent-Length: 100\r\n", "HTTP/1.1 401"},
      {"/keyed", "X-Key: k\r\nContent-Length: 101\r\n", "HTTP/1.1 413"},
      {"/keyed", "Content-Length: 101\r\n", "HTTP/1.1 413"},  // the length is judged first
      {"/keyed", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 401"},
      {"/keyed", "Content-Length: 0\r\n", "HTTP/1.1 401"},  // closed though nothing more would come
  };
  for (const Refusal& r : refusals) {
    int fd = connect_loopback(port);
    ASSERT_TRUE(send_text(fd, head_of(r.path, r.headers)));
    auto reply = read_reply(fd, std::chrono::seconds(10));
    ::close(fd);
    EXPECT_TRUE(reply.text.starts_with(r.status)) << r.headers << reply.text;
    EXPECT_TRUE(reply.closed) << r.headers;
  }
  EXPECT_EQ(handled.load(), 0);

  // Uploads that declare a body but have sent none of it hold nothing: with
  // five of them open, a whole request from the same address is answered.
  std::vector<int> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(held_upload(port, "127.0.0.1", "/open", "Content-Length: 100\r\n"));
    ASSERT_GE(idle.back(), 0) << i;
  }
  HttpClient client;
  auto whole = client.send(HttpRequest{"POST", url(server, "/open"), {}, std::string(100, 'w')});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, std::string(100, 'w'));

  // The bytes that arrived count, by the buffer that holds them (beyond the
  // few a request holds in itself): two uploads
  // from 127.0.0.1 that sent part of their body (one in chunks) fill its
  // share. Then a new upload from there is refused on its head, and an idle
  // one admitted before finds no room for its body: 503 at its end, closed.
  ASSERT_TRUE(send_text(idle[0], std::string(50, 'a')));
  int chunked = held_upload(port, "127.0.0.1", "/open", "Transfer-Encoding: chunked\r\n");
  ASSERT_GE(chunked, 0);
  ASSERT_TRUE(send_text(chunked, "14\r\n" + std::string(20, 'c') + "\r\n"));
  EXPECT_TRUE(refused_on_head_eventually(port, "127.0.0.1", "/open"));
  ASSERT_TRUE(send_text(idle[1], std::string(100, 'b')));
  auto late = read_reply(idle[1], std::chrono::seconds(10));
  EXPECT_TRUE(late.text.starts_with("HTTP/1.1 503")) << late.text;
  EXPECT_TRUE(late.text.ends_with("\r\n\r\n" + std::string(velk::core::kBodyBudgetExceeded))) << late.text;
  EXPECT_TRUE(late.closed);
  // Neither a head-authenticated body nor an empty one counts.
  auto keyed = client.send(HttpRequest{"POST", url(server, "/keyed"), {{"X-Key", "k"}}, std::string(100, 'k')});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->status, 200);
  EXPECT_EQ(keyed->body, std::string(100, 'k'));
  auto empty = client.send(HttpRequest{"POST", url(server, "/open"), {}, std::string()});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);

  // Another address has a share of its own while the shared part lasts;
  // once that is spent, a second body from there is refused, and the
  // reserve goes to an address that holds nothing, until it too is spent.
  std::vector<int> other;
  other.push_back(held_upload(port, "127.0.0.2", "/open", "Content-Length: 100\r\n"));
  ASSERT_GE(other.back(), 0);
  ASSERT_TRUE(send_text(other.back(), std::string(20, 'o')));
  EXPECT_TRUE(refused_on_head_eventually(port, "127.0.0.2", "/open"));
  other.push_back(held_upload(port, "127.0.0.3", "/open", "Content-Length: 100\r\n"));
  ASSERT_GE(other.back(), 0);
  ASSERT_TRUE(send_text(other.back(), std::string(20, 'n')));
  EXPECT_TRUE(refused_on_head_eventually(port, "127.0.0.4", "/open"));

  // A finished request and an abandoned one give their bytes back.
  ASSERT_TRUE(send_text(idle[0], std::string(50, 'a')));
  auto finished = read_reply(idle[0], std::chrono::seconds(10), std::string(100, 'a'));
  EXPECT_TRUE(finished.text.starts_with("HTTP/1.1 200")) << finished.text;
  ::close(other[0]);
  // The server gives the bytes back once it has seen the end of each (a
  // moment after the client did): retried until then.
  auto once_given_back = [&](const char* from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = held_upload(port, from, "/open", "Content-Length: 100\r\n");
      if (fd >= 0 && send_text(fd, std::string(20, 'l'))) return fd;
      if (fd >= 0) ::close(fd);
    }
    return -1;
  };
  int later = once_given_back("127.0.0.5");
  ASSERT_GE(later, 0);
  int second = once_given_back("127.0.0.6");
  EXPECT_GE(second, 0);
  for (int fd : idle) ::close(fd);
  for (int fd : {chunked, other[1], later, second}) {
    if (fd >= 0) ::close(fd);
  }
}

TEST(HttpServer, UnauthenticatedBodiesBelowTheMinimumRateLoseTheirPlace) {
  // Bodies must bring 2 bytes (or their rest) in every second; the request
  // timeout is far away, so only the rate closes anything here.
  HttpServer server({.max_body_bytes = 100000,
                     .min_upload_rate = 2,
                     .upload_window = std::chrono::seconds(1),
                     .request_timeout = std::chrono::seconds(600)});
  auto ok = [](const ServerRequest& r) { return ServerResponse{200, std::to_string(r.body.size())}; };
  server.route("POST", "/open", ok);
  server.route("POST", "/keyed", ok, [](const ServerRequest& head) -> HeadDecision {
    if (head.header("x-key") != "k") return {ServerResponse{401, {}}, false};
    return {std::nullopt, true};
  });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  const int port = server.port();

  // An authenticated upload is not held to the rate: it idles on.
  int keyed = held_upload(port, "127.0.0.1", "/keyed", "X-Key: k\r\nContent-Length: 5\r\n");
  ASSERT_GE(keyed, 0);
  // Unauthenticated ones that idle from the start, stall after part of the
  // body, or bring less than their short rest in a window are closed.
  struct Slow {
    std::string headers, sent;
  };
  const Slow slow[] = {
      {"Content-Length: 1000\r\n", ""},
      {"Content-Length: 100000\r\n", std::string(5000, 's')},
      {"Transfer-Encoding: chunked\r\n", "400\r\n" + std::string(1024, 'c') + "\r\n"},
      {"Content-Length: 5\r\n", "abcd"},  // the last byte never comes
  };
  for (const Slow& s : slow) {
    int fd = held_upload(port, "127.0.0.2", "/open", s.headers);
    ASSERT_GE(fd, 0) << s.headers;
    ASSERT_TRUE(send_text(fd, s.sent));
    auto reply = read_reply(fd, std::chrono::seconds(30));
    ::close(fd);
    EXPECT_TRUE(reply.closed) << s.headers;
    EXPECT_TRUE(reply.text.empty()) << s.headers << reply.text;
  }
  // One that keeps coming, slowly but above the rate, is answered: 5 bytes
  // every 100 ms, 200 in all.
  int steady = held_upload(port, "127.0.0.2", "/open", "Content-Length: 200\r\n");
  ASSERT_GE(steady, 0);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(send_text(steady, "12345")) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto answered = read_reply(steady, std::chrono::seconds(10), "\r\n\r\n200");
  ::close(steady);
  EXPECT_TRUE(answered.text.starts_with("HTTP/1.1 200")) << answered.text;

  // The authenticated upload outlived them all.
  ASSERT_TRUE(send_text(keyed, "12345"));
  auto keyed_reply = read_reply(keyed, std::chrono::seconds(10), "\r\n\r\n5");
  ::close(keyed);
  EXPECT_TRUE(keyed_reply.text.starts_with("HTTP/1.1 200")) << keyed_reply.text;
}

// Concurrent chunked bodies from one address are charged about what they
// hold: bodies that together fit the address's share are all answered, in
// whatever sizes they come.
TEST(HttpServer, ConcurrentChunkedBodiesFromOneAddressFitByWhatTheyHold) {
  // Bodies of 1 MiB at most; 2 MiB from one address.
  HttpServer server({.max_body_bytes = 1024 * 1024, .body_budget_limits = 8, .body_budget_limits_per_address = 2});
  server.route("POST", "/open", [](const ServerRequest& r) { return ServerResponse{200, std::to_string(r.body.size())}; });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  const unsigned seed = std::getenv("VELK_FUZZ_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("VELK_FUZZ_SEED")))
                                                      : 20261215u;
  const int rounds = std::getenv("VELK_FUZZ_ROUNDS") ? std::atoi(std::getenv("VELK_FUZZ_ROUNDS")) : 3;
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    // Three bodies past half the largest, 1.8 MiB at most together.
    std::vector<std::size_t> sizes;
    for (int k = 0; k < 3; ++k) sizes.push_back(std::uniform_int_distribution<std::size_t>(520, 600)(rng) * 1024);
    std::vector<int> fds;
    for (int k = 0; k < 3; ++k) {
      fds.push_back(connect_loopback(server.port(), "127.0.0.1"));
      ASSERT_GE(fds.back(), 0);
      ASSERT_TRUE(send_text(fds.back(), head_of("/open", "Transfer-Encoding: chunked\r\n")));
    }
    // In turns, so that all three are held at once.
    const std::size_t chunk = 16 * 1024;
    for (std::size_t sent = 0; sent < 600 * 1024; sent += chunk) {
      for (int k = 0; k < 3; ++k) {
        if (sent >= sizes[k]) continue;
        const std::size_t n = std::min(chunk, sizes[k] - sent);
        ASSERT_TRUE(send_text(fds[k], fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'c'))));
      }
    }
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(send_text(fds[k], "0\r\n\r\n"));
      auto reply = read_reply(fds[k], std::chrono::seconds(30), std::to_string(sizes[k]));
      EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 200")) << "seed " << seed << ", round " << round << ", sizes "
                                                          << sizes[0] << " " << sizes[1] << " " << sizes[2] << ": "
                                                          << reply.text.substr(0, 80);
      ::close(fds[k]);
    }
  }
}

namespace {

// Opens a connection from `from` and sends a whole request on it: true when
// the server took the connection (it answers and keeps it open), false when
// it closed it unanswered. The connection stays open in `open`.
bool admitted(int port, const char* from, std::vector<int>& open) {
  int fd = connect_loopback(port, from);
  if (fd < 0) return false;
  open.push_back(fd);
  send_text(fd, "POST /hook HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  auto reply = read_reply(fd, std::chrono::seconds(10), "\r\n\r\n");
  return reply.text.starts_with("HTTP/1.1 200") && !reply.text.contains("close");
}

}  // namespace

TEST(HttpServer, ConnectionSlotsAreSharedByAddressWithRoomKeptForAddressesThatHoldNone) {
  // Six slots, four per address, the last two only for an address with no
  // connection open. One serving thread: each connection is counted before
  // the next is accepted.
  HttpServer server({.request_timeout = std::chrono::seconds(600),
                     .idle_timeout = std::chrono::seconds(600),
                     .max_connections = 6,
                     .max_connections_per_address = 4,
                     .reserved_connections = 2,
                     .threads = 1});
  server.route("POST", "/hook", [](const ServerRequest&) { return ServerResponse{200, {}}; });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  const int port = server.port();
  std::vector<int> open;
  struct Attempt {
    const char* from;
    bool taken;
  };
  const Attempt attempts[] = {
      {"127.0.0.2", true},  {"127.0.0.2", true},  {"127.0.0.2", true},  {"127.0.0.2", true},
      {"127.0.0.2", false},  // its share is full
      {"127.0.0.3", true},   // from the reserve: it held none
      {"127.0.0.3", false},  // the shared slots are spent and it holds one
      {"127.0.0.4", true},   // the reserve's last slot
  };
  for (const Attempt& a : attempts) EXPECT_EQ(admitted(port, a.from, open), a.taken) << a.from;
  // A slot given back goes to whoever then holds none.
  ::close(open[5]);  // 127.0.0.3's one
  bool retaken = false;
  for (int i = 0; i < 100 && !retaken; ++i) {  // the server sees the close a moment later
    retaken = admitted(port, "127.0.0.3", open);
    if (!retaken) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(retaken);
  for (int fd : open) ::close(fd);
}

TEST(HttpServer, AConnectionWhoseLastReplyIsOnItsWayNoLongerCountsForItsAddress) {
  // Five slots, two of them only for an address with no connection open.
  // 127.0.0.3 asks for its connection to be closed after a reply too large
  // to go out while it reads nothing more than the head: the connection
  // stays open, yet its address holds none and may take the reserve again,
  // as a client that opens a connection per request does once it has its
  // reply, before the server has closed the last one.
  HttpServer server({.request_timeout = std::chrono::seconds(600),
                     .idle_timeout = std::chrono::seconds(600),
                     .max_connections = 5,
                     .max_connections_per_address = 4,
                     .reserved_connections = 2,
                     .threads = 1});
  server.route("POST", "/hook", [](const ServerRequest&) { return ServerResponse{200, {}}; });
  server.route("POST", "/large",
               [](const ServerRequest&) { return ServerResponse{200, std::string(64 << 20, 'x'), "text/plain"}; });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  const int port = server.port();
  std::vector<int> open;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(admitted(port, "127.0.0.2", open));  // the shared slots
  const int last = connect_loopback(port, "127.0.0.3");
  ASSERT_GE(last, 0);
  open.push_back(last);
  send_text(last, "POST /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(read_reply(last, std::chrono::seconds(10), "\r\n\r\n").text.starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(admitted(port, "127.0.0.3", open));
  for (int fd : open) ::close(fd);
}

TEST(HttpServer, AConnectionWhoseHeadDoesNotArriveInTimeIsClosed) {
  // Only the head timeout is short: a request whose head came in stays.
  HttpServer server({.upload_window = std::chrono::seconds(600),
                     .request_timeout = std::chrono::seconds(600),
                     .head_timeout = std::chrono::seconds(1),
                     .idle_timeout = std::chrono::seconds(600)});
  server.route("POST", "/hook", [](const ServerRequest&) { return ServerResponse{200, {}}; });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  int silent = connect_loopback(server.port());
  int partial = connect_loopback(server.port());
  send_text(partial, "POST /hook HTTP/1.1\r\nHost: x\r\n");
  int upload = held_upload(server.port(), "127.0.0.1", "/hook", "Content-Length: 10\r\n");
  ASSERT_GE(upload, 0);
  EXPECT_TRUE(closed_within(silent, std::chrono::seconds(10)));
  EXPECT_TRUE(closed_within(partial, std::chrono::seconds(10)));
  EXPECT_FALSE(closed_within(upload, std::chrono::milliseconds(1500)));
  send_text(upload, "0123456789");
  EXPECT_TRUE(read_reply(upload, std::chrono::seconds(10), "\r\n\r\n").text.starts_with("HTTP/1.1 200"));
  for (int fd : {silent, partial, upload}) ::close(fd);
}
