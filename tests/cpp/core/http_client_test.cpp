/*
 * Drives HttpClient against StandInServer and checks both ends of an exchange: the result the
 * caller gets and the request the server recorded. Tests queue single replies with push or a
 * standing one with set_default, make calls, then inspect received() or request_count(). Failures
 * are told apart by HttpErrorKind, with the message checked where its wording matters or where it
 * must not leak a secret. The descriptor and helper tests at the end need no running server.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "../support/stand_in_server.hpp"
#include "core/http_client.hpp"

using namespace std::chrono_literals;
using velk::core::HttpClient;
using velk::core::HttpClientOptions;
using velk::core::HttpErrorKind;
using velk::core::HttpHeader;
using velk::core::HttpRequest;
using velk::testing::ProxyEnvGuard;
using velk::testing::ScriptedReply;
using velk::testing::StandInServer;

namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  // Declared before server_, so it is built first and destroyed last. The proxy test sets
  // HTTP_PROXY and NO_PROXY and does not clear them itself.
  ProxyEnvGuard proxies_;
  StandInServer server_;
};

TEST_F(HttpClientTest, PostJsonSendsBodyAndHeadersAndReadsReply) {
  server_.push({201, "{\"ok\":true}"});
  HttpClient client;
  auto r = client.post_json(server_.base_url() + "/v1/x?q=1", "{\"a\":1}",
                            {{"Authorization", "Bearer k"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":true}");

  auto got = server_.received().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/v1/x?q=1");
  EXPECT_EQ(got.body, "{\"a\":1}");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.header("authorization"), "Bearer k");
  // An Expect header would announce a wait for an interim 100 reply before the body is sent.
  EXPECT_FALSE(got.header("expect"));
}

TEST_F(HttpClientTest, MethodsAndBodiesAreSentAsGiven) {
  HttpClient client;
  server_.set_default({200, "done", "text/plain"});

  auto g = client.get(server_.base_url() + "/poll", {{"Accept", "text/plain"}});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "done");

  // A body without a content type goes out without one.
  HttpRequest put{"PUT", server_.base_url() + "/item", {}, std::string("raw bytes")};
  ASSERT_TRUE(client.send(put));
  HttpRequest del{"DELETE", server_.base_url() + "/item", {}, std::nullopt};
  ASSERT_TRUE(client.send(del));
  // Nor does a POST without a body.
  HttpRequest bare{"POST", server_.base_url() + "/bare", {}, std::nullopt};
  ASSERT_TRUE(client.send(bare));

  auto got = server_.received();
  // Must hold before the indexing below. Requests are recorded in sending order: GET, PUT, DELETE,
  // then the bare POST at index 3.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].method, "POST");
  EXPECT_EQ(got[3].body, "");
  EXPECT_FALSE(got[3].header("content-type"));
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header("accept"), "text/plain");
  EXPECT_EQ(got[1].method, "PUT");
  EXPECT_EQ(got[1].body, "raw bytes");
  EXPECT_FALSE(got[1].header("content-type"));
  EXPECT_EQ(got[2].method, "DELETE");
}

TEST_F(HttpClientTest, ErrorStatusesAreRepliesNotFailures) {
  // Pushed replies are used up in order, so the 429 goes to the first call and the 503 to the
  // second.
  server_.push({429, "slow down", "text/plain", {{"Retry-After", "  7 "}}});
  server_.push({503, "", "text/plain"});
  HttpClient client;
  auto a = client.get(server_.base_url() + "/");
  auto b = client.get(server_.base_url() + "/");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 429);
  EXPECT_EQ(a->body, "slow down");
  // Reply headers are kept, looked up in any letter case, values trimmed.
  EXPECT_EQ(a->header("retry-after"), "7");
  EXPECT_EQ(a->header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(b->status, 503);
  EXPECT_FALSE(b->header("retry-after"));
}

TEST_F(HttpClientTest, ResponseBodiesAreBoundedByTheCallersLimit) {
  const std::string big(100'000, 'x');
  server_.set_default({200, big, "text/plain"});
  HttpClient client({.max_response_bytes = 1000});
  auto over = client.get(server_.base_url() + "/");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpErrorKind::TooLarge);
  EXPECT_EQ(over.error().message, "response body too large");

  // A request's own limit wins; at the limit the body is read whole.
  HttpRequest exact{"GET", server_.base_url() + "/", {}, std::nullopt, big.size()};
  auto at = client.send(exact);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->body, big);

  // A 2xx body can be left unread, an error body cut to the limit.
  HttpRequest post{"POST", server_.base_url() + "/", {}, std::nullopt, 10, true, true};
  auto skipped = client.send(post);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->status, 200);
  EXPECT_EQ(skipped->body, "");
  // A pushed reply goes out ahead of the default set above, so the same request now meets a 503
  // and keeps the first 10 bytes of its body.
  server_.push({503, big, "text/plain", {{"Retry-After", "3"}}});
  auto cut = client.send(post);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 503);
  EXPECT_EQ(cut->body, std::string(10, 'x'));
  EXPECT_EQ(cut->header("retry-after"), "3");
}

TEST_F(HttpClientTest, RequestsThatCannotBeBuiltFailWithoutShowingSecrets) {
  const std::string secret = "tok-SECRET-123";
  struct Case {
    HttpRequest request;
    HttpErrorKind kind;
  };
  // Each row breaks one rule: an unparsable URL, a scheme other than HTTP, a URL without a host, a
  // space in the method or in a header name, and control characters in a header value. CR LF there
  // would start a second header line.
  std::vector<Case> cases = {
      {{"GET", "not a url " + secret, {}, {}}, HttpErrorKind::InvalidRequest},
      {{"GET", "file:///etc/" + secret, {}, {}}, HttpErrorKind::InvalidRequest},
      {{"GET", "ftp://127.0.0.1/" + secret, {}, {}}, HttpErrorKind::InvalidRequest},
      {{"GET", "/relative/" + secret, {}, {}}, HttpErrorKind::InvalidRequest},
      {{"GE T", server_.base_url() + "/" + secret, {}, {}}, HttpErrorKind::InvalidRequest},
      {{"GET", server_.base_url() + "/" + secret, {{"Bad Name", "v"}}, {}},
       HttpErrorKind::InvalidRequest},
      {{"GET", server_.base_url(), {{"X-Key", secret + "\r\nX-Injected: 1"}}, {}},
       HttpErrorKind::InvalidRequest},
      {{"GET", server_.base_url(), {{"X-Key", secret + "\x7f"}}, {}},
       HttpErrorKind::InvalidRequest},
  };
  HttpClient client;
  for (const auto& c : cases) {
    auto r = client.send(c.request);
    ASSERT_FALSE(r) << c.request.url;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
  }
  // Several rows point at the live server, so a count of zero shows they were refused before
  // anything was sent.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(HttpClientTest, ConnectionFailureNamesNeitherUrlNorPort) {
  std::string url;
  {
    // The server lives only inside this block. Its port was valid a moment ago, but nothing
    // listens there afterwards, so the connection is refused.
    StandInServer gone;
    url = gone.base_url() + "/path/tok-SECRET";
  }
  HttpClient client;
  auto r = client.get(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
  EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.error().message.find("127.0.0.1"), std::string::npos) << r.error().message;
}

TEST_F(HttpClientTest, StopTokenEndsAWaitForAReplyThatNeverComes) {
  server_.push({.hang = true});
  HttpClient client;
  std::stop_source stop;
  // Waits until the server has the request, so that the stop arrives during the wait for a reply
  // and not before the call. The 10 s bound keeps this thread from waiting forever if no request
  // comes.
  std::thread canceller([&] {
    server_.wait_for_requests(1, 10s);
    stop.request_stop();
  });
  auto r = client.post_json(server_.base_url() + "/", "{}", {}, stop.get_token());
  // Join before the first ASSERT: a failed one returns from the test, and destroying a thread that
  // is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(r.error().message, "request cancelled");

  // A stop requested before the call means no request at all.
  auto again = client.get(server_.base_url() + "/", {}, stop.get_token());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(HttpClientTest, TimeLimitAppliesOnlyWhenSet) {
  server_.push({.hang = true});
  // The server never answers, so only the 200 ms limit can end this call.
  HttpClient client(HttpClientOptions{.timeout = 200ms});
  auto r = client.get(server_.base_url() + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(r.error().message, "request timed out");
}

TEST_F(HttpClientTest, ConnectionsAreReused) {
  server_.set_default({200, "{}"});
  HttpClient client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.post_json(server_.base_url() + "/", "{}"));
  auto got = server_.received();
  // The remote port identifies the client's end of the connection, so equal ports across the three
  // requests mean one connection carried them all.
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);
  EXPECT_EQ(got[1].remote_port, got[2].remote_port);
}

TEST_F(HttpClientTest, ConcurrentCallsEachGetTheirOwnReply) {
  server_.set_default({200, "pong", "text/plain"});
  HttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while the threads run. What is
    // captured by reference outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = client.post_json(server_.base_url() + "/" + std::to_string(t), "{}");
        if (r && r->status == 200 && r->body == "pong") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads make 5 calls each, so a single failed call leaves the total under 20.
  EXPECT_EQ(ok.load(), 20);
}

TEST_F(HttpClientTest, CredentialsStayWithTheirOriginOnRedirect) {
  // A second server has its own port, which makes it a different origin even on the same host.
  StandInServer other;
  other.set_default({200, "there"});
  server_.push({307, "", "text/plain", {{"Location", other.base_url() + "/landing"}}});

  HttpClient client;
  // Authorization and x-api-key are withheld without any mark, X-Tool-Token because its third
  // field is true. X-Plain has neither reason and must arrive.
  auto r = client.post_json(server_.base_url() + "/start", "{\"x\":1}",
                            {{"Authorization", "Bearer KEY1"},
                             {"x-api-key", "KEY2"},
                             {"X-Tool-Token", "KEY3", true},
                             {"X-Plain", "kept"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "there");

  auto got = other.received().at(0);
  EXPECT_EQ(got.method, "POST");  // 307 repeats the request
  EXPECT_EQ(got.body, "{\"x\":1}");
  EXPECT_EQ(got.header("x-plain"), "kept");
  EXPECT_FALSE(got.header("authorization"));
  EXPECT_FALSE(got.header("x-api-key"));
  EXPECT_FALSE(got.header("x-tool-token"));
}

TEST_F(HttpClientTest, SameOriginRedirectKeepsCredentialsAnd303TurnsIntoGet) {
  // The relative Location is resolved against the request's URL, so the redirect stays on the same
  // origin.
  server_.push({303, "", "text/plain", {{"Location", "/next"}}});
  server_.push({200, "fine"});
  HttpClient client;
  auto r = client.post_json(server_.base_url() + "/start", "{}", {{"x-api-key", "K"}});
  ASSERT_TRUE(r);
  // Index 0 is the original POST; index 1 is the request that followed the redirect.
  auto got = server_.received().at(1);
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.path, "/next");
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.header("x-api-key"), "K");
}

TEST_F(HttpClientTest, RedirectsToOtherSchemesAndEndlessLoopsFail) {
  HttpClient client(HttpClientOptions{.max_redirects = 3});
  server_.push({302, "", "text/plain", {{"Location", "file:///etc/passwd"}}});
  auto scheme = client.get(server_.base_url() + "/a");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().kind, HttpErrorKind::Redirect);

  // Every reply now points back to /loop. With a limit of 3, the client follows three redirects
  // and fails on the fourth.
  server_.set_default({302, "", "text/plain", {{"Location", "/loop"}}});
  auto loop = client.get(server_.base_url() + "/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, HttpErrorKind::Redirect);
  EXPECT_EQ(loop.error().message, "too many redirects (more than 3)");

  // Zero turns following off instead of making the first redirect an error: the 302 itself comes
  // back as the reply.
  HttpClient no_follow(HttpClientOptions{.max_redirects = 0});
  auto raw = no_follow.get(server_.base_url() + "/loop");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);
}

TEST_F(HttpClientTest, UpperCaseHttpProxyIsHonoured) {
  server_.set_default({200, "via proxy", "text/plain"});
  ::setenv("HTTP_PROXY", server_.base_url().c_str(), 1);
  HttpClient client;
  // Names under .invalid are reserved and never resolve, so a reply can only have come through the
  // proxy.
  auto r = client.get("http://velk-proxy-test.invalid/some/path");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "via proxy");
  // A proxy is sent the whole URL in the request line, not just the path.
  EXPECT_EQ(server_.received().at(0).path, "http://velk-proxy-test.invalid/some/path");

  // NO_PROXY still exempts its hosts.
  StandInServer direct;
  direct.set_default({200, "direct", "text/plain"});
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  auto d = client.get(direct.base_url() + "/x");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->body, "direct");
  // Still 1 from the first call: the exempted request did not pass through the proxy.
  EXPECT_EQ(server_.request_count(), 1u);
}

// Lists this process's open descriptors through /proc, or returns an empty set when that directory
// cannot be opened.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  // The listing includes the descriptor opendir itself uses. It is taken out while dir is still
  // open, since dirfd needs a live stream.
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  return fds;
}

TEST(HttpClientDescriptors, EveryDescriptorTheClientKeepsIsCloseOnExec) {
  ProxyEnvGuard proxies;
  std::string url;
  {
    StandInServer gone;
    url = gone.base_url() + "/";
  }
  // Taken after the server is gone and before the client exists, so what appears later belongs to
  // the client. The client must stay alive until the second listing.
  auto before = open_descriptors();
  HttpClient client;
  ASSERT_FALSE(client.get(url));  // sets up a transfer handle and fails to connect
  std::size_t kept = 0;
  for (int fd : open_descriptors()) {
    if (before.count(fd) != 0) continue;
    ++kept;
    // A descriptor without this flag would be inherited by any program the process starts with
    // exec.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  // Without this check the loop would pass even if it had found no new descriptor to test.
  EXPECT_GT(kept, 0u);  // the transfer handle's wake-up pair
}

TEST(HttpClientHelpers, TokensValuesAndReasonPhrases) {
  EXPECT_TRUE(velk::core::is_http_token("PATCH"));
  EXPECT_TRUE(velk::core::is_http_token("get"));
  EXPECT_FALSE(velk::core::is_http_token(""));
  EXPECT_FALSE(velk::core::is_http_token("GE T"));
  EXPECT_FALSE(velk::core::is_http_token("X:Y"));
  // Tabs and bytes above 0x7f are accepted, here a two-byte UTF-8 letter; a line feed is not.
  EXPECT_TRUE(velk::core::is_valid_header_value("a\tb \xc3\xa9"));
  EXPECT_FALSE(velk::core::is_valid_header_value("a\nb"));
  EXPECT_EQ(velk::core::http_reason_phrase(404), "Not Found");
  // An unknown status gives an empty phrase, not an error.
  EXPECT_EQ(velk::core::http_reason_phrase(799), "");
}

}  // namespace
