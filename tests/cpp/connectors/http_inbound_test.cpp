// The inbound webhook through its real interfaces: entries decoded from YAML,
// the server started on 127.0.0.1, requests sent by the HTTP client, events
// read back from the store.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/yaml.hpp"
#include "connectors/http_inbound.hpp"
#include "core/crypto.hpp"
#include "core/http_client.hpp"
#include "support.hpp"
#include "../support/raw_socket.hpp"
#include "../support/stand_in_server.hpp"

namespace velk::connectors {
namespace {

using testing::connect_loopback;
using testing::ConnectorFixture;
using testing::read_reply;
using testing::send_text;
using testing::user_text;

// For entries whose YAML must parse. A repeated key still gets through here and is refused later
// by the entry reader, which the table of bad entries relies on.
config::YamlValue yaml(std::string_view text) {
  auto v = config::parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(config::YamlValue{});
}

// A started webhook on a free loopback port, stopped at the end.
struct Webhook {
  ConnectorFixture fx;
  PluginHandle handle;
  int port = 0;
  core::HttpClient client;

  // Puts port: 0 in front of the entry, so entry must not set a port itself: the reader refuses a
  // repeated field. Errors are reported with ADD_FAILURE and an early return, which leave port at
  // 0 and the handle empty.
  explicit Webhook(const std::string& entry, const std::string& name = "hook") {
    auto built = build_http_inbound(yaml("port: 0\n" + entry));
    if (!built) {
      ADD_FAILURE() << built.error();
      return;
    }
    // Port 0: the system picks a free port, which the started connector reports.
    auto* connector = static_cast<HttpInboundConnector*>(built->get());
    auto started = connector->start(name, fx.ctx());
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    // The real port is known only after start. Only the handle is kept; the local built goes out
    // of scope here while the server runs on.
    port = connector->bound_port();
    handle = std::move(*started);
  }
  // The destructor body runs before the members are destroyed, so the server task has ended before
  // the fixture that it publishes to goes away.
  ~Webhook() { stop(); }

  // Requests the stop first and then waits, as join alone would wait for a server that has no
  // reason to end. The check covers a hook that never started.
  void stop() {
    if (!handle.task.valid()) return;
    handle.cancel.request_stop();
    handle.task.join();
  }

  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // A transport failure is reported here and yields a default response, so callers can compare the
  // status directly. Tests that expect a transport failure use client.send instead.
  core::HttpResponse send(const std::string& method, const std::string& path, std::string body,
                          std::vector<core::HttpHeader> headers = {}) const {
    auto r = client.send(core::HttpRequest{method, url(path), std::move(headers), std::move(body)});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r.value_or(core::HttpResponse{});
  }
  core::HttpResponse post(std::string body, std::vector<core::HttpHeader> headers = {}) const {
    return send("POST", "/hook", std::move(body), std::move(headers));
  }
};

// Ends with a newline so that tests can append further keys such as auth or pipeline. The path
// must match the default of url().
const std::string kExtract =
    "path: /hook\n"
    "extract:\n"
    "  stream_id: $.stream\n"
    "  content: $.text\n"
    "  correlation_id: $.corr\n";

// Sends `request` on a raw socket and reads the whole reply, for what the
// client does not show (status lines, headers) or cannot send.
std::string raw_exchange(int port, std::string_view request, const char* from = "127.0.0.1") {
  // The request has to ask for Connection: close, because the loop below ends only when the peer
  // closes or recv fails. The from argument selects the source address, which matters where the
  // server counts per address.
  int fd = connect_loopback(port, from);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  EXPECT_TRUE(send_text(fd, request));
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// The members in this order: error, then detail.
std::string error_body(std::string_view code, std::string_view detail) {
  // Built by hand because nlohmann::json sorts its keys and would put detail before error. Dumping
  // each part still quotes and escapes it.
  return "{\"error\":" + nlohmann::json(code).dump() + ",\"detail\":" + nlohmann::json(detail).dump() + "}";
}

TEST(HttpInboundBuild, RefusesBadEntriesWithTheReaderTexts) {
  struct Case {
    std::string entry;
    std::string error_prefix;
  };
  // Each entry has one fault, so the expected text shows which check answers. An auth key with no
  // value is an error and does not mean that no authentication is wanted. Only prefixes are
  // compared, which leaves out the tail of the JSONPath messages.
  const Case cases[] = {
      {"", "missing field `port`"},
      {"extract: {stream_id: $.a, content: $.b}", "missing field `port`"},
      {"port: 80", "missing field `extract`"},
      {"port: 80\nport: 81\nextract: {stream_id: $.a, content: $.b}", "duplicate field `port`"},
      {"port: 70000\nextract: {stream_id: $.a, content: $.b}", "invalid value: integer `70000`, expected u16"},
      {"port: -1\nextract: {stream_id: $.a, content: $.b}", "invalid type: integer `-1`, expected u16"},
      {"port: 80\nextract: {content: $.b}", "missing field `stream_id`"},
      {"port: 80\nextract: {}", "missing field `stream_id`"},
      {"port: 80\nextract: {stream_id: $.a}", "missing field `content`"},
      {"port: 80\nauth:\nextract: {stream_id: $.a, content: $.b}", "invalid type: "},
      {"port: 80\nauth: {token: x}\nextract: {stream_id: $.a, content: $.b}", "missing field `type`"},
      {"port: 80\nauth: {type: basic}\nextract: {stream_id: $.a, content: $.b}",
       "unknown variant `basic`, expected one of `none`, `bearer`, `hmac`"},
      {"port: 80\nauth: {type: bearer}\nextract: {stream_id: $.a, content: $.b}", "missing field `token`"},
      {"port: 80\nauth: {type: hmac, secret: s}\nextract: {stream_id: $.a, content: $.b}",
       "missing field `header`"},
      {"port: 80\nauth: {type: hmac, header: X-Sig}\nextract: {stream_id: $.a, content: $.b}",
       "missing field `secret`"},
      // A secret of the wrong type is refused without its value.
      {"port: 80\nauth: {type: bearer, token: 123456}\nextract: {stream_id: $.a, content: $.b}",
       "invalid type: integer, expected a string"},
      {"port: 80\nauth: {type: hmac, header: h, secret: 0.25}\nextract: {stream_id: $.a, content: $.b}",
       "invalid type: floating point, expected a string"},
      {"port: 80\nextract: {stream_id: '$[', content: $.b}",
       "invalid configuration: extract.stream_id: invalid JSONPath '$[': "},
      {"port: 80\nextract: {stream_id: $.a, content: $.b, user: '$.'}",
       "invalid configuration: extract.user: invalid JSONPath '$.': "},
      {"port: 80\nextract: {stream_id: $.a, content: $.b, correlation_id: 'x'}",
       "invalid configuration: extract.correlation_id: invalid JSONPath 'x': "},
  };
  for (const Case& c : cases) {
    auto built = build_http_inbound(yaml(c.entry));
    ASSERT_FALSE(built.has_value()) << c.entry;
    EXPECT_TRUE(built.error().starts_with(c.error_prefix)) << c.entry << "\n -> " << built.error();
  }
}

TEST(HttpInboundBuild, DefaultsTagsAndIgnoredKeys) {
  // A tag on the entry and an unknown key do not prevent the build.
  auto built = build_http_inbound(
      yaml("!custom\ntype: http_inbound\nport: 8080\nwhatever: 1\nextract: {stream_id: $.a, content: $.b}"));
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto& config = static_cast<HttpInboundConnector*>(built->get())->config();
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 8080);
  EXPECT_EQ(config.path, "/");
  // An absent auth stays distinct from {type: none}: the start test below shows that the first is
  // limited to loopback addresses and the second is not.
  EXPECT_FALSE(config.auth.has_value());
  EXPECT_EQ(config.pipeline_input, "message");
  EXPECT_EQ((*built)->name(), "http_inbound");

  auto hmac = read_http_inbound_config(
      yaml("port: 1\nauth: {type: hmac, header: X-Sig, secret: s, prefix: 'sha256='}\n"
           "extract: {stream_id: $.a, content: $.b}"));
  ASSERT_TRUE(hmac.has_value()) << hmac.error();
  const auto& h = std::get<AuthConfig::Hmac>(hmac->auth->method);
  EXPECT_EQ(h.header, "X-Sig");
  EXPECT_EQ(h.prefix, "sha256=");
}

TEST(HttpInboundStart, AddressesAreIpLiteralsAndABusyPortIsABindError) {
  ConnectorFixture fx;
  // Builds and starts in one step, so a failure in the result comes from start; the build itself
  // must succeed. Doubled braces are fmt's escape for single ones.
  auto start_at = [&](const std::string& host, int port, const std::string& more = "") {
    auto built = build_http_inbound(yaml(fmt::format(
        "host: '{}'\nport: {}\nextract: {{stream_id: $.a, content: $.b}}\n{}", host, port, more)));
    EXPECT_TRUE(built.has_value());
    return (*built)->start("hook", fx.ctx());
  };
  // Host and port are joined before they are parsed, as the error text shows. An IPv6 literal
  // therefore needs brackets: without them "::1" becomes "::1:8080", in which the port cannot be
  // told apart. Names such as localhost are not looked up.
  for (const std::string host : {"localhost", "::1", "127.0.0.1:80", ""}) {
    auto r = start_at(host, 8080);
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(r.error().kind(), ConnectorError::Kind::InvalidConfig);
    EXPECT_EQ(r.error().message(),
              "invalid configuration: invalid host/port '" + host + ":8080': invalid socket address syntax");
  }

  // Without any auth entry only loopback addresses may be served; nothing is bound.
  for (const std::string host : {"0.0.0.0", "[::]", "10.1.2.3"}) {
    // These hosts are valid literals, so the refusal comes from the missing auth entry and not
    // from the address syntax.
    auto r = start_at(host, 8080);
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(r.error().message(), "invalid configuration: webhook on " + host +
                                       ":8080 would accept unauthenticated requests from other hosts: configure "
                                       "auth (bearer or hmac), or auth: {type: none} to allow them");
  }
  // With one, a non-local address that cannot be bound is a bind error.
  auto remote = start_at("192.0.2.1", 8080, "auth: {type: none}");
  ASSERT_FALSE(remote.has_value());
  // The address is reserved for documentation, so a machine does not normally own it. Getting as
  // far as a bind error shows that an explicit none passed the check for authentication.
  EXPECT_EQ(remote.error().kind(), ConnectorError::Kind::Bind);

  // Takes a free port and keeps it, so that the connector's bind must collide with a live
  // listener.
  core::HttpServer taken;
  ASSERT_TRUE(taken.start("127.0.0.1", 0));
  auto busy = start_at("127.0.0.1", taken.port());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind(), ConnectorError::Kind::Bind);
  EXPECT_EQ(busy.error().addr(), "127.0.0.1:" + std::to_string(taken.port()));
  // The system error is kept in the connector error, so a caller can tell a port in use from other
  // bind failures.
  EXPECT_EQ(busy.error().source(), std::error_code(EADDRINUSE, std::system_category()));
  EXPECT_TRUE(busy.error().message().starts_with("failed to bind listener on 127.0.0.1:"));

  auto v6 = start_at("[::1]", 0);
  if (v6) {  // the IPv6 loopback may be missing in a container
    v6->cancel.request_stop();
    v6->task.join();
  } else {
    EXPECT_EQ(v6.error().kind(), ConnectorError::Kind::Bind);
    EXPECT_EQ(v6.error().addr(), "[::1]:0");
  }
}

TEST(HttpInboundServe, RoutesOnlyPostOnThePath) {
  // Tests that send through the HTTP client hold this guard; those that use only raw sockets do
  // without it.
  testing::ProxyEnvGuard no_proxy;
  Webhook hook(kExtract);
  const std::string body = R"({"stream":"s","text":"hi"})";

  auto get = hook.send("GET", "/hook", "");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "");
  auto other = hook.send("POST", "/other", body);
  EXPECT_EQ(other.status, 404);
  // The path is compared exactly, so a trailing slash makes it another path.
  EXPECT_EQ(hook.send("POST", "/hook/", body).status, 404);
  EXPECT_TRUE(hook.fx.all().empty());

  // Any content type, or none, is accepted; the query string is not part of the path.
  EXPECT_EQ(hook.send("POST", "/hook?x=1", body, {{"Content-Type", "text/plain"}}).status, 200);
  // Without a pipeline key a delivery stores the message event alone, which makes the number of
  // events equal the number of accepted requests.
  EXPECT_EQ(hook.fx.all().size(), 1u);
}

TEST(HttpInboundServe, AllowHeaderOnMethodNotAllowed) {
  Webhook hook(kExtract);
  // The client hands back bodies only, so ask with a raw socket.
  const std::string reply = raw_exchange(hook.port, "GET /hook HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 405")) << reply;
  EXPECT_NE(reply.find("\r\nAllow: POST\r\n"), std::string::npos) << reply;
}

TEST(HttpInboundHandle, BearerAuthentication) {
  testing::ProxyEnvGuard no_proxy;
  Webhook hook(kExtract + "auth: {type: bearer, token: s3cret}\n");
  const std::string body = R"({"stream":"s","text":"hi"})";
  const std::string refused = error_body("unauthorized", "bearer token missing or invalid");
  // Each header set differs from the valid one in a single way: no header, a lower-case scheme,
  // two spaces, a token one character short, one too long, and no scheme. All get the same reply,
  // so it does not tell which part was wrong.
  const std::vector<std::vector<core::HttpHeader>> bad = {
      {},
      {{"Authorization", "bearer s3cret"}},
      {{"Authorization", "Bearer  s3cret"}},
      {{"Authorization", "Bearer s3cre"}},
      {{"Authorization", "Bearer s3cret2"}},
      {{"Authorization", "s3cret"}},
  };
  for (const auto& headers : bad) {
    auto r = hook.post(body, headers);
    EXPECT_EQ(r.status, 401) << (headers.empty() ? "-" : headers[0].value);
    EXPECT_EQ(r.body, refused);
  }
  EXPECT_TRUE(hook.fx.all().empty());

  // The header name is matched without regard to case, unlike the scheme in front of the token.
  auto ok = hook.post(body, {{"authorization", "Bearer s3cret"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(hook.fx.all().size(), 1u);
}

TEST(HttpInboundHandle, HmacOfTheRawBody) {
  testing::ProxyEnvGuard no_proxy;
  Webhook plain(kExtract + "auth: {type: hmac, header: X-Signature, secret: k3y}\n");
  Webhook prefixed(kExtract + "auth: {type: hmac, header: X-Hub-Sig, secret: k3y, prefix: 'sha256='}\n");
  // The space after the comma matters: parsing and dumping this text removes it, which gives the
  // reserialised body below different bytes with the same meaning.
  const std::string body = R"({"stream":"s", "text":"hi"})";
  const std::string sig = hex_lower(core::hmac_sha256("k3y", body));
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string reserialised = nlohmann::json::parse(body).dump();

  EXPECT_EQ(plain.post(body, {{"x-SIGNATURE", sig}}).status, 200);
  // With a prefix configured the header must carry it, and without one it must not; the refused
  // cases below try both the wrong way round.
  EXPECT_EQ(prefixed.post(body, {{"X-Hub-Sig", "sha256=" + sig}}).status, 200);

  struct Case {
    const Webhook* hook;
    std::string body;
    std::vector<core::HttpHeader> headers;
    std::string header_name;
  };
  // A missing header gets the same answer as a wrong signature. The upper-case digest is refused
  // because the hex text is compared as written. The reserialised body is refused because the
  // signature covers the bytes received, not the parsed value.
  const Case refused[] = {
      {&plain, body, {}, "X-Signature"},
      {&plain, body, {{"X-Signature", upper}}, "X-Signature"},
      {&plain, body, {{"X-Signature", "sha256=" + sig}}, "X-Signature"},
      {&plain, reserialised, {{"X-Signature", sig}}, "X-Signature"},
      {&prefixed, body, {{"X-Hub-Sig", sig}}, "X-Hub-Sig"},
  };
  for (const Case& c : refused) {
    auto r = c.hook->post(c.body, c.headers);
    EXPECT_EQ(r.status, 401);
    // The reply names the header from the configuration, so it is the same whatever spelling the
    // sender used.
    EXPECT_EQ(r.body, error_body("unauthorized", "invalid HMAC signature in header '" + c.header_name + "'"));
  }
  // Only the one accepted delivery to each hook was stored.
  EXPECT_EQ(plain.fx.all().size(), 1u);
  EXPECT_EQ(prefixed.fx.all().size(), 1u);
}

TEST(HttpInboundHandle, BodyParseAndExtractRefusals) {
  testing::ProxyEnvGuard no_proxy;
  Webhook hook(kExtract);
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Columns in JSON errors count from 1, unlike those in YAML errors: in "{} x" the x is the
  // fourth character. The cut-off object is ten characters long and fails at column 10. Valid JSON
  // that lacks a field gets extract_failed instead. With several fields missing, stream_id is
  // reported first, as for [1,2].
  const Case cases[] = {
      {"", 400, error_body("invalid_json", "EOF while parsing a value at line 1 column 0")},
      {"{\"stream\":", 400, error_body("invalid_json", "EOF while parsing a value at line 1 column 10")},
      {"{} x", 400, error_body("invalid_json", "trailing characters at line 1 column 4")},
      {"[1,2]", 400, error_body("extract_failed", "extract.stream_id: no match")},
      {R"({"text":"no stream"})", 400, error_body("extract_failed", "extract.stream_id: no match")},
      {R"({"stream":null,"text":"x"})", 400, error_body("extract_failed", "extract.stream_id: value is null")},
      {R"({"stream":"s"})", 400, error_body("extract_failed", "extract.content: no match")},
      {R"({"stream":"s","text":null})", 400, error_body("extract_failed", "extract.content: value is null")},
  };
  for (const Case& c : cases) {
    auto r = hook.post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_TRUE(hook.fx.all().empty());
}

TEST(HttpInboundHandle, OversizedBodyIsRefusedBeforeAuthentication) {
  testing::ProxyEnvGuard no_proxy;
  Webhook hook(kExtract + "auth: {type: bearer, token: t}\n");
  // The declared length alone is refused, before any body or the (wrong)
  // credentials are looked at: a raw socket sends the head only and reads
  // the reply. (A client still sending the body can meet the closed
  // connection before it reads the reply.)
  const std::string reply = raw_exchange(hook.port,
                                         "POST /hook HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n"
                                         "Content-Length: 3145728\r\nConnection: close\r\n\r\n");
  // The token is wrong as well, so a 413 here and not a 401 shows that the length is judged first.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nFailed to buffer the request body: length limit exceeded")) << reply;
  EXPECT_TRUE(hook.fx.all().empty());
  // Chunked bodies have no length up front and are cut off all the same: a
  // 413, unless the connection closed under the client while it still sent.
  const std::string big(3 * 1024 * 1024, ' ');
  // The token is valid this time, so that only the size can be the reason for a refusal.
  auto chunked = hook.client.send(core::HttpRequest{
      "POST", hook.url(), {{"Authorization", "Bearer t"}, {"Transfer-Encoding", "chunked"}}, big});
  if (chunked) {
    EXPECT_EQ(chunked->status, 413);
  } else {
    EXPECT_EQ(chunked.error().kind, core::HttpErrorKind::Transport) << chunked.error().text();
  }
  EXPECT_TRUE(hook.fx.all().empty());
  // Exactly at the limit the body is read and judged.
  std::string at_limit = R"({"stream":"s","text":"x"})";
  // JSON allows trailing spaces, so the padding brings the body to exactly kWebhookBodyLimit bytes
  // without changing its meaning.
  at_limit.resize(kWebhookBodyLimit, ' ');
  EXPECT_EQ(hook.post(at_limit, {{"Authorization", "Bearer t"}}).status, 200);
  EXPECT_EQ(hook.fx.all().size(), 1u);
}

TEST(HttpInboundHandle, PublishesOneMessageAndItsPipelineRequest) {
  testing::ProxyEnvGuard no_proxy;
  // The second argument is the connector's name; it has to come back as both the connector and the
  // source of the events.
  Webhook hook(kExtract + "pipeline: triage\npipeline_input: ticket\n", "gh");
  const std::string corr = "8F0C2A1E-3B4D-4C5E-9F60-718293A4B5C6";
  // The stream is a number and the text an object, so both have to go through the conversion to
  // text: 42 becomes "42", and the object becomes compact JSON with sorted keys.
  auto r = hook.post(R"({"stream":42,"text":{"b":1,"a":"x"},"corr":")" + corr + "\"}");
  ASSERT_EQ(r.status, 200);

  auto events = hook.fx.all();
  // The message is stored before the pipeline request, and the indexes below rely on this order.
  ASSERT_EQ(events.size(), 2u);
  const events::Event& msg = events[0];
  const events::Event& req = events[1];
  EXPECT_EQ(msg.stream_id, "42");
  EXPECT_EQ(req.stream_id, "42");
  EXPECT_EQ(user_text(msg), R"({"a":"x","b":1})");
  EXPECT_EQ(msg.kind.get_if<events::UserMessageReceived>()->connector, "gh");
  EXPECT_EQ(msg.source, "gh");
  EXPECT_EQ(req.source, "gh");
  ASSERT_TRUE(msg.correlation_id.has_value());
  // The UUID was sent in upper case and is written back in lower case, so it was parsed and not
  // copied as text.
  EXPECT_EQ(msg.correlation_id->to_string(), "8f0c2a1e-3b4d-4c5e-9f60-718293a4b5c6");
  // The shared correlation id links the two events, while each keeps an id of its own.
  EXPECT_EQ(req.correlation_id, msg.correlation_id);
  EXPECT_NE(req.id, msg.id);
  const auto* p = req.kind.get_if<events::PipelineRequested>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pipeline, "triage");
  ASSERT_EQ(p->inputs.size(), 1u);
  // pipeline_input chooses the key of the input; without it the key would be message.
  EXPECT_EQ(p->inputs.at("ticket"), R"({"a":"x","b":1})");
}

TEST(HttpInboundHandle, CorrelationIdFromTheBodyOnlyWhenItIsAUuid) {
  testing::ProxyEnvGuard no_proxy;
  Webhook hook(kExtract);
  // Not a UUID, null, a number, and no field at all. None of them refuses the request, unlike a
  // missing stream or text; a fresh id is generated instead.
  const std::string cases[] = {R"("corr":"not-a-uuid",)", R"("corr":null,)", R"("corr":7,)", ""};
  for (const std::string& corr : cases) {
    EXPECT_EQ(hook.post(R"({)" + corr + R"("stream":"","text":"t"})").status, 200) << corr;
  }
  // A UUID in braces is accepted too, and the braces are dropped.
  hook.post(R"({"corr":"{8f0c2a1e-3b4d-4c5e-9f60-718293a4b5c6}","stream":"","text":"t"})");
  auto events = hook.fx.stream("");
  ASSERT_EQ(events.size(), 5u);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(events[i].correlation_id.has_value());
    EXPECT_EQ(events[i].correlation_id->version(), 4);
    seen.insert(events[i].correlation_id->to_string());
  }
  // Four different values show that each request gets its own id and not one shared fallback.
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(events[4].correlation_id->to_string(), "8f0c2a1e-3b4d-4c5e-9f60-718293a4b5c6");
}

TEST(HttpInboundHandle, StoreFailures) {
  testing::ProxyEnvGuard no_proxy;
  Webhook hook(kExtract + "pipeline: p\n");
  // The store asks this function about each event before keeping it; true makes the append fail.
  hook.fx.store->refuse = [](const events::Event&) { return true; };
  auto refused = hook.post(R"({"stream":"s","text":"t"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, error_body("publish_failed", "connection error: refused"));

  // A refused request row refuses the request too: the sender sends it again.
  // The message row stored before it stays, without a request that would run.
  hook.fx.store->refuse = [](const events::Event& e) { return e.kind.is<events::PipelineRequested>(); };
  auto second = hook.post(R"({"stream":"s","text":"t"})");
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, error_body("publish_failed", "connection error: refused"));
  auto events = hook.fx.all();
  // The first post left nothing behind and the second only its message, so the failed request row
  // did not remove the row stored before it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].kind.is<events::UserMessageReceived>());
}

TEST(HttpInboundServe, CancelFinishesOpenRequestsAndClosesTheListener) {
  testing::ProxyEnvGuard no_proxy;
  Webhook hook(kExtract);
  // Set on the server's side and read by the test thread, hence atomic.
  std::atomic<bool> in_append{false};
  hook.fx.store->refuse = [&](const events::Event&) {
    in_append = true;
    // Holds the append long enough for stop() to arrive while the request is still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return false;
  };
  core::HttpResponse slow;
  std::thread caller([&] { slow = hook.post(R"({"stream":"s","text":"t"})"); });
  // Stopping before the request has reached the store would test a request that may not have been
  // accepted yet.
  ASSERT_TRUE(testing::eventually([&] { return in_append.load(); }));
  hook.stop();
  // slow is written by the other thread, so it may be read only after this join.
  caller.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(hook.fx.all().size(), 1u);

  auto after = hook.client.send(core::HttpRequest{"POST", hook.url(), {}, std::string("{}")});
  ASSERT_FALSE(after.has_value());
  // The listener is gone, so the failure has to come from connecting and not from a request that
  // was accepted and then dropped.
  EXPECT_EQ(after.error().kind, core::HttpErrorKind::Connect);
}

// ---- slow and many clients, on raw sockets ----

// Slow clients and large bursts need many descriptors: the soft limit is
// raised to the hard one (the server runs in this process).
void raise_open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges. If that fails, the
    // limit stays as it was and the connection checks in the tests report the shortage.
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Gives each client its own stream, s0, s1 and so on. Content-Length is taken from the formatted
// body, so it stays right as i gains digits.
std::string authorized_request(int i) {
  std::string body = fmt::format(R"({{"stream":"s{}","text":"t"}})", i);
  return fmt::format("POST /hook HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\nConnection: close\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

// Reads every connection until it has a status line (or closes), within a
// fixed time; yields the status of each (0: none).
std::vector<int> read_statuses(const std::vector<int>& fds, std::chrono::seconds limit) {
  std::vector<int> status(fds.size(), 0);
  std::vector<std::string> got(fds.size());
  std::vector<bool> done(fds.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t open = fds.size();
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polls;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Finished sockets are left out: a closed one stays readable, so poll would return at once
      // for it every time. Because of this the poll slots no longer match the positions in fds,
      // and index maps them back. With socket 0 done, slot 0 stands for socket 1.
      if (done[i]) continue;
      polls.push_back({fds[i], POLLIN, 0});
      index.push_back(i);
    }
    // Waits at most 200 ms so that the deadline above is checked even when nothing arrives.
    if (::poll(polls.data(), polls.size(), 200) <= 0) continue;
    for (std::size_t k = 0; k < polls.size(); ++k) {
      // Any event counts, including a hang-up or an error; recv then returns 0 or less and ends
      // that socket.
      if (polls[k].revents == 0) continue;
      const std::size_t i = index[k];
      char buf[512];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) got[i].append(buf, static_cast<std::size_t>(n));
      // "HTTP/1.1 200" is 12 bytes, so from that length on the three digits are complete, even if
      // they came in several pieces. They start after the nine bytes of "HTTP/1.1 ".
      if (got[i].size() >= 12 || n <= 0) {
        if (got[i].starts_with("HTTP/1.1 ")) status[i] = std::atoi(got[i].c_str() + 9);
        done[i] = true;
        --open;
      }
    }
  }
  return status;
}

// Closes its sockets on every way out of a test, including the early return of a failed ASSERT. It
// must not be copied, since both copies would close the same descriptors.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

TEST(HttpInboundServe, SlowClientsDoNotDelayAnAuthenticatedRequest) {
  testing::ProxyEnvGuard no_proxy;
  raise_open_file_limit();
  Webhook hook(kExtract + "auth: {type: bearer, token: t}\n");
  // 300 clients each hold a connection with a request that never ends: a
  // header line now and one more a second later.
  Sockets slow;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_loopback(hook.port);
    ASSERT_GE(fd, 0) << i;
    slow.fds.push_back(fd);
    // There is no blank line at the end, so the head stays unfinished and the server cannot answer
    // it as a request.
    ASSERT_TRUE(send_text(fd, "POST /hook HTTP/1.1\r\nHost: x\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The result is not checked: the server is free to have dropped a slow client by now.
  for (int fd : slow.fds) send_text(fd, "X-Slow: 1\r\n");

  // The timeout turns a delay into a failure: a request held up behind the slow clients for 20
  // seconds fails the test.
  core::HttpClient client({.timeout = std::chrono::seconds(20)});
  auto r = client.send(core::HttpRequest{
      "POST", hook.url(), {{"Authorization", "Bearer t"}}, std::string(R"({"stream":"s","text":"hello"})")});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(hook.fx.all().size(), 1u);
  EXPECT_EQ(user_text(hook.fx.all()[0]), "hello");
}

TEST(HttpInboundServe, AThousandConcurrentConnectionsAreAllAnswered) {
  raise_open_file_limit();
  Webhook hook(kExtract + "auth: {type: bearer, token: t}\n");
  constexpr int kClients = 1000;
  Sockets clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = connect_loopback(hook.port);
    ASSERT_GE(fd, 0) << i;
    clients.fds.push_back(fd);
  }
  // Every connection is open before the first request goes out.
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(send_text(clients.fds[i], authorized_request(i)));
  auto statuses = read_statuses(clients.fds, std::chrono::seconds(60));
  // Sockets without an answer count as 0, so a dropped or late connection makes this count fall
  // short.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kClients);
  // One stored message for each client shows that no delivery was lost or stored twice.
  EXPECT_EQ(hook.fx.all().size(), static_cast<std::size_t>(kClients));
}

// Clients that do not authenticate, on raw sockets: each sends a head that
// declares the largest body the webhook takes.
TEST(HttpInboundServe, UploadsThatDoNotAuthenticateAreRefusedOnTheHeadOrBounded) {
  Webhook bearer(kExtract + "auth: {type: bearer, token: t}\n");
  Webhook hmac(kExtract + "auth: {type: hmac, header: X-Sig, secret: k}\n");
  // The blank line that ends the head is left out, so that each use can add its own headers first.
  const std::string upload = fmt::format(
      "POST /hook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {}\r\n",
      kWebhookBodyLimit);

  // A bearer entry refuses a missing or wrong token on the head: none of the
  // body is sent, the answer comes, the connection closes.
  const std::string refused = error_body("unauthorized", "bearer token missing or invalid");
  for (const std::string auth : {"", "Authorization: Bearer wrong\r\n", "Authorization: bearer t\r\n",
                                 "Authorization: Bearer  t\r\n", "Authorization: t\r\n"}) {
    int fd = connect_loopback(bearer.port);
    // The head promises a full body but no byte of it follows, so an answer can rest only on the
    // head.
    ASSERT_TRUE(send_text(fd, upload + auth + "\r\n"));
    auto reply = read_reply(fd, std::chrono::seconds(10));
    ::close(fd);
    EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 401")) << auth << reply.text;
    EXPECT_TRUE(reply.text.ends_with("\r\n\r\n" + refused)) << auth << reply.text;
    // The connection cannot serve another request, because the promised body is still outstanding.
    EXPECT_TRUE(reply.closed) << auth;
  }

  // An HMAC entry needs the body: two of the largest from one address are
  // read (all but their last byte sent); once the server holds them, a
  // third is refused with 503 on its head and closed...
  Sockets held;
  for (int i = 0; i < 2; ++i) {
    int fd = connect_loopback(hmac.port);
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    ASSERT_TRUE(send_text(fd, upload + "Expect: 100-continue\r\n\r\n"));
    // The 100 reply shows that the server has accepted the head and is ready for the body. Sending
    // all but one byte then keeps the upload unfinished, so it goes on holding its place.
    EXPECT_TRUE(read_reply(fd, std::chrono::seconds(10), "\r\n\r\n").text.starts_with("HTTP/1.1 100"));
    ASSERT_TRUE(send_text(fd, std::string(kWebhookBodyLimit - 1, ' ')));
  }
  // Sending returns before the server has read the data, so the third upload may at first be
  // admitted. It is then closed and tried again, up to 200 times with 10 ms in between.
  bool busy = false;
  for (int i = 0; i < 200 && !busy; ++i) {
    int third = connect_loopback(hmac.port);
    ASSERT_TRUE(send_text(third, upload + "Expect: 100-continue\r\n\r\n"));
    auto reply = read_reply(third, std::chrono::seconds(10), "\r\n\r\n");
    // The first read ends at the blank line after the head; the second goes on until the server
    // closes.
    busy = reply.text.starts_with("HTTP/1.1 503") && read_reply(third, std::chrono::seconds(10)).closed;
    ::close(third);
    if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(busy);

  // ...while another address is still served: a signed request is answered,
  // a forged one refused once its body is read.
  const std::string body = R"({"stream":"s","text":"signed"})";
  // The source address differs from that of the two held uploads, which shows that the bound
  // applies to each address and not to the whole server.
  auto from_elsewhere = [&](const std::string& signature) {
    return raw_exchange(hmac.port,
                        fmt::format("POST /hook HTTP/1.1\r\nHost: x\r\nX-Sig: {}\r\nConnection: close\r\n"
                                    "Content-Length: {}\r\n\r\n{}",
                                    signature, body.size(), body),
                        "127.0.0.2");
  };
  EXPECT_TRUE(from_elsewhere(hex_lower(core::hmac_sha256("k", body))).starts_with("HTTP/1.1 200"));
  // This digest is well formed but made with another secret, so it can be refused only after the
  // body has been read and hashed.
  EXPECT_TRUE(from_elsewhere(hex_lower(core::hmac_sha256("guess", body))).starts_with("HTTP/1.1 401"));
  ASSERT_EQ(hmac.fx.all().size(), 1u);
  EXPECT_EQ(user_text(hmac.fx.all()[0]), "signed");
  EXPECT_TRUE(bearer.fx.all().empty());
}

namespace {

// A signed delivery of `body` to an HMAC entry (secret "k", header X-Sig).
std::string signed_head(std::string_view body, std::string_view framing) {
  // framing holds complete header lines, each with its own line end; the last line end in the
  // format closes the head. The signature covers the plain body, so it is the same for chunked and
  // for sized deliveries.
  return fmt::format("POST /hook HTTP/1.1\r\nHost: x\r\nX-Sig: {}\r\nConnection: close\r\n{}\r\n",
                     hex_lower(core::hmac_sha256("k", body)), framing);
}

// Yields 0 when there is no status line, so a closed connection never counts as success.
int status_of(const std::string& reply) { return reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : 0; }

}  // namespace

TEST(HttpInboundServe, ConcurrentSignedChunkedDeliveriesFromOneAddressAreAllAnswered) {
  Webhook hmac(kExtract + "auth: {type: hmac, header: X-Sig, secret: k}\n");
  std::vector<std::string> bodies;
  Sockets conns;
  for (int i = 0; i < 3; ++i) {
    bodies.push_back(fmt::format(R"({{"stream":"s","text":"chunked {}"}})", i));
    // All three use one source address, so that they fall under the same limit.
    conns.fds.push_back(connect_loopback(hmac.port, "127.0.0.2"));
    ASSERT_GE(conns.fds.back(), 0);
    ASSERT_TRUE(send_text(conns.fds.back(), signed_head(bodies.back(), "Transfer-Encoding: chunked\r\n")));
  }
  // All three are under way at once: each has sent its head and a first
  // chunk before any of them ends.
  for (int i = 0; i < 3; ++i) {
    // The 5 is the chunk's size line and the five bytes after it are its data. The server cannot
    // know the total length yet.
    ASSERT_TRUE(send_text(conns.fds[i], fmt::format("5\r\n{}\r\n", bodies[i].substr(0, 5))));
  }
  for (int i = 0; i < 3; ++i) {
    const std::string rest = bodies[i].substr(5);
    // Chunk sizes are hexadecimal. Each body here has 33 bytes, so 28 remain and the size line is
    // 1c; a decimal 28 would be read as 40. The chunk of size 0 ends the body.
    ASSERT_TRUE(send_text(conns.fds[i], fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", rest.size(), rest)));
  }
  for (int i = 0; i < 3; ++i) {
    auto reply = read_reply(conns.fds[i], std::chrono::seconds(20));
    EXPECT_EQ(status_of(reply.text), 200) << i << reply.text;
  }
  // One event per delivery shows that each chunked body was put together again and matched its
  // signature.
  EXPECT_EQ(hmac.fx.all().size(), 3u);
}

TEST(HttpInboundServe, SignedRequestsAreAnsweredWhileTwoAddressesKeepReopeningUploads) {
  raise_open_file_limit();
  Webhook hmac(kExtract + "auth: {type: hmac, header: X-Sig, secret: k}\n");
  // The signature is wrong, but it is never compared, as the body is never completed.
  const std::string upload = fmt::format(
      "POST /hook HTTP/1.1\r\nHost: x\r\nX-Sig: 00\r\nContent-Length: {}\r\n\r\n", kWebhookBodyLimit);
  // Each of two addresses keeps four uploads of the largest body open, each
  // sending half of it and then nothing, and opens a new one whenever the
  // server closes one.
  std::atomic<bool> done{false};
  // Counts the uploads that the server has closed. Both threads add to it while the main thread
  // reads it, hence atomic.
  std::atomic<int> reopened{0};
  auto attacker = [&](const char* from) {
    std::vector<int> fds;
    auto open_one = [&] {
      int fd = connect_loopback(hmac.port, from);
      if (fd < 0) return;
      // Sending can fail when the server refuses the upload partway. Such a socket is closed and
      // not counted, and the loop opens another.
      if (send_text(fd, upload) && send_text(fd, std::string(kWebhookBodyLimit / 2, ' '))) {
        fds.push_back(fd);
      } else {
        ::close(fd);
      }
    };
    while (!done) {
      while (fds.size() < 4 && !done) open_one();
      std::vector<pollfd> polls;
      for (int fd : fds) polls.push_back({fd, POLLIN, 0});
      // The 100 ms limit lets the thread notice done even when the server closes nothing.
      if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
      std::vector<int> open;
      for (const pollfd& p : polls) {
        char buf[512];
        // A positive count is a reply before the close, so the socket is kept and the next poll
        // sees its end. MSG_DONTWAIT keeps one socket from blocking the thread.
        if (p.revents != 0 && ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
          ::close(p.fd);
          ++reopened;
        } else {
          open.push_back(p.fd);
        }
      }
      fds = std::move(open);
    }
    for (int fd : fds) ::close(fd);
  };
  std::thread a(attacker, "127.0.0.2");
  std::thread b(attacker, "127.0.0.3");

  // Signed requests from a third address, until the uploads have been
  // closed and reopened several times over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<int> statuses;
  // Goes on until both goals are met. Two addresses with four uploads each make eight at a time,
  // so 24 closings are about three full rounds. The deadline ends the loop if the server stops
  // closing uploads.
  while ((reopened < 24 || statuses.size() < 20) && std::chrono::steady_clock::now() < deadline) {
    const std::string body = fmt::format(R"({{"stream":"s","text":"signed {}"}})", statuses.size());
    // Each request takes a new connection, so each has to be admitted anew while the uploads are
    // held. Its body carries its number, which makes every signature different.
    statuses.push_back(status_of(
        raw_exchange(hmac.port, signed_head(body, fmt::format("Content-Length: {}\r\n", body.size())) + body,
                     "127.0.0.4")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Has to be set before the joins, as the threads loop until they see it.
  done = true;
  a.join();
  b.join();
  EXPECT_GE(reopened.load(), 24);
  // Every status must be 200, so a single refusal or lost reply during the whole run fails the
  // test.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), static_cast<std::ptrdiff_t>(statuses.size()));
  EXPECT_EQ(hmac.fx.all().size(), statuses.size());
}

TEST(HttpInboundHandle, HexLower) {
  core::Sha256Digest d{};
  // Bytes rise in steps of eight from 0x0f, and the cast wraps the last ones: byte 31 is 31 * 8 +
  // 15 = 263, which becomes 7.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 8 + 0x0f);
  std::string hex = hex_lower(d);
  EXPECT_EQ(hex.size(), 64u);
  // The first byte shows that a leading zero is kept; without it the text would be shorter than
  // two digits for each of the 32 bytes.
  EXPECT_TRUE(hex.starts_with("0f171f272f373f47")) << hex;
  // A widely published HMAC-SHA256 example, which checks the digest against a value not computed
  // by this code.
  EXPECT_EQ(hex_lower(core::hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

}  // namespace
}  // namespace velk::connectors
