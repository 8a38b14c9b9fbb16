// The inbound webhook: an HTTP server on a configured address that accepts
// POST requests with a JSON body on one path, authenticates them (bearer
// token or HMAC signature of the raw body), extracts a stream id, a content
// and optionally a correlation id with configured JSONPaths, and publishes
// each accepted request as `UserMessageReceived` (and `PipelineRequested`
// when the entry names a pipeline).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/yaml.hpp"
#include "connectors/connector.hpp"
#include "connectors/error.hpp"
#include "core/crypto.hpp"
#include "core/http_server.hpp"
#include "core/jsonpath.hpp"
#include "events/bus.hpp"

namespace velk::connectors {

inline constexpr std::string_view kHttpInboundType = "http_inbound";

// Largest request body read; longer ones get 413.
inline constexpr std::size_t kWebhookBodyLimit = 2 * 1024 * 1024;

inline constexpr std::string_view kInvalidHostPortFormat = "invalid host/port '{}:{}': {}";
inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";
// The started handle's detail: the bound address (with the port the system
// chose for port 0) and the path.
inline constexpr std::string_view kListeningDetailFormat = "listening on http://{}{}";
inline constexpr std::string_view kInvalidWebhookPathFormat = "webhook path must begin with \"/\": '{}'";
inline constexpr std::string_view kUnauthenticatedOpenFormat =
    "webhook on {} would accept unauthenticated requests from other hosts: configure auth (bearer or hmac), "
    "or auth: {{type: none}} to allow them";

// Error codes and details of the handler's JSON refusals.
inline constexpr std::string_view kCodeUnauthorized = "unauthorized";
inline constexpr std::string_view kCodeInvalidJson = "invalid_json";
inline constexpr std::string_view kCodeExtractFailed = "extract_failed";
inline constexpr std::string_view kCodePublishFailed = "publish_failed";
inline constexpr std::string_view kBearerRefused = "bearer token missing or invalid";
inline constexpr std::string_view kHmacRefusedFormat = "invalid HMAC signature in header '{}'";

// How requests are authenticated. The token and the secret are secrets: they
// never appear in a reply, an event or an error text.
struct AuthConfig {
  struct None {};
  struct Bearer {
    std::string token;
  };
  struct Hmac {
    std::string header;                 // name of the header carrying the signature
    std::string secret;                 // HMAC-SHA256 key, its UTF-8 bytes
    std::optional<std::string> prefix;  // expected before the hex digest
  };
  std::variant<None, Bearer, Hmac> method;
};

struct ExtractConfig {
  std::string stream_id;
  std::string content;
  std::optional<std::string> user;  // compiled, never evaluated
  std::optional<std::string> correlation_id;
};

struct HttpInboundConfig {
  std::optional<std::string> name;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string path = "/";
  // Absent: no authentication, allowed on a loopback address only; an
  // explicit `type: none` allows it on any address.
  std::optional<AuthConfig> auth;
  ExtractConfig extract;
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
};

// Reads an entry with the shared record rules; the error is the reader's text.
std::expected<HttpInboundConfig, std::string> read_http_inbound_config(const config::YamlValue& entry);

// The compiled paths of one entry, shared read-only by every request.
struct CompiledExtract {
  core::JsonPath stream_id;
  core::JsonPath content;
  std::optional<core::JsonPath> user;
  std::optional<core::JsonPath> correlation_id;
};

// Compiles in the order stream_id, content, user, correlation_id; the first
// bad path gives InvalidConfig "extract.<key>: invalid JSONPath '<path>': <reason>".
std::expected<CompiledExtract, ConnectorError> compile_extract(const ExtractConfig& extract);

// The detail of the 503 a request gets once the webhook's stop has closed it.
inline constexpr std::string_view kWebhookStopping = "the webhook is stopping: the request was not stored";

// Whether a webhook still stores requests. Its stop closes it at the end of
// the grace it gives requests being stored: from then on no request begins
// storing, and one still waiting for a write lock held elsewhere gives its
// wait up (nothing more of it is stored), so that once the server's threads
// are done no request of it can be stored behind the stop's back.
class WebhookGate {
 public:
  void close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
};

// What every request of one server shares, read-only (the gate is its own
// lock).
struct WebhookState {
  std::string name;  // source of the events and their `connector`
  std::string pipeline_input;
  std::optional<std::string> pipeline;
  AuthConfig auth;
  std::shared_ptr<const CompiledExtract> paths;
  events::EventBusPtr bus;
  std::shared_ptr<WebhookGate> gate = std::make_shared<WebhookGate>();
};

// Judges a request on its head, before its body is read: a bearer entry
// refuses a missing or wrong token here (401, as `handle_webhook` would) and
// lets the rest in as authenticated; HMAC and unauthenticated entries need
// the body, which then counts against the server's budget for bodies.
core::HeadDecision check_webhook_head(const WebhookState& state, const core::ServerRequest& head);

// Handles one POST whose body has been read (the server refuses bodies over
// the limit before): authenticates, parses, extracts, publishes, and yields
// 200 with an empty body once every row of the request is stored, or
// 401/400 with a JSON error (nothing published), or "publish_failed": 503
// when the store refused a row (the sender sends the request again; a
// message row stored before the refusal stays, without its request row), 500
// when a row cannot be serialised.
core::ServerResponse handle_webhook(const WebhookState& state, const core::ServerRequest& request);

// `{"error":"<code>","detail":"<detail>"}` as application/json.
core::ServerResponse webhook_error_response(std::uint16_t status, std::string_view code, std::string_view detail);

// The digest as 64 lowercase hexadecimal characters.
std::string hex_lower(const core::Sha256Digest& digest);

// A listen address read from "<IPv4>:<port>" or "[<IPv6>]:<port>"; host names
// are not resolved.
struct SocketAddress {
  std::string ip;  // without brackets
  bool v6 = false;
  std::uint16_t port = 0;
  // "1.2.3.4:80" or "[::1]:80".
  std::string display() const;
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
};
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

class HttpInboundConnector final : public Connector {
 public:
  HttpInboundConnector(HttpInboundConfig config, std::shared_ptr<const CompiledExtract> paths)
      : config_(std::move(config)), paths_(std::move(paths)) {}

  std::string_view name() const override { return kHttpInboundType; }
  // Binds the listener (InvalidConfig for a bad address or path, or for a
  // non-loopback address without any `auth` entry; Bind when the address
  // cannot be bound) and starts serving. Cancelling the handle's
  // token stops accepting at once; requests in progress are still answered.
  StartResult start(std::string name, ConnectorContext ctx) override;

  const HttpInboundConfig& config() const { return config_; }
  // The port the last successful start bound (the one the system chose for
  // port 0); 0 before.
  std::uint16_t bound_port() const { return bound_port_; }

 private:
  HttpInboundConfig config_;
  std::shared_ptr<const CompiledExtract> paths_;
  std::uint16_t bound_port_ = 0;
};

// The factory's build: the entry read and its paths compiled.
std::expected<std::unique_ptr<Connector>, std::string> build_http_inbound(const config::YamlValue& entry);

}  // namespace velk::connectors
