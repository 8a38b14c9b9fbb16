#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/http_client.hpp"
#include "core/http_server.hpp"
#include "../support/stand_in_server.hpp"

using velk::core::HttpClient;
using velk::core::HttpRequest;
using velk::core::HttpServer;
using velk::core::ServerRequest;
using velk::core::ServerResponse;

namespace {

std::string url(const HttpServer& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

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

TEST(HttpServer, StopsRightAfterStart) {
  for (int i = 0; i < 20; ++i) {
    HttpServer s;
    ASSERT_TRUE(s.start("127.0.0.1", 0));
    s.stop();
  }
}
