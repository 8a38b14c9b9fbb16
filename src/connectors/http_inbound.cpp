/*
 * Turns HTTP POST requests into stored events. Building decodes the YAML entry, refuses unusable
 * secrets and compiles the extract paths; starting checks address, path and auth, opens the server
 * and returns a task that waits for the stop. A request passes authentication, JSON parsing and
 * extraction before anything is published, so a refusal in those steps stores nothing. The
 * server's callbacks and the stop task share one constant state, whose gate the task closes to
 * make requests still waiting for the store give up.
 */
#include "connectors/http_inbound.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/record.hpp"
#include "connectors/entry.hpp"
#include "connectors/extract.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "core/sqlite.hpp"
#include "core/uuid.hpp"
#include "events/event.hpp"
#include "events/store/store.hpp"
#include "events/message.hpp"

namespace velk::connectors {
namespace {

namespace d = config::detail;
using config::YamlValue;
using core::ReadError;

constexpr std::string_view kAuthName = "AuthConfig";
constexpr std::string_view kTypeKey = "type";
// read_auth compares by index into this list, so the order must stay none, bearer, hmac. The same
// list goes into the error for an unknown name.
constexpr std::string_view kAuthVariants[] = {"none", "bearer", "hmac"};

// A secret text: a YAML string. A value of another type is refused like any
// text, but the message names only its type, never the value.
template <class R>
d::Field<R> secret_text(std::string_view key, std::string R::*m) {
  // Starts from the ordinary required text field and replaces only its reader.
  d::Field<R> f = entry::text<R>(key, m, true);
  f.read = [m](const YamlValue& v, R& r, const d::ReadCtx& ctx) -> d::ReadResult {
    if (v.is_scalar() && v.kind() == YamlValue::Kind::String) {
      r.*m = v.scalar_text();
      return {};
    }
    // Stands for mappings and for any kind the switch does not list.
    std::string_view found = "map";
    switch (v.kind()) {
      case YamlValue::Kind::Null: found = "unit value"; break;
      case YamlValue::Kind::Bool: found = "boolean"; break;
      case YamlValue::Kind::Int: found = "integer"; break;
      case YamlValue::Kind::Float: found = "floating point"; break;
      case YamlValue::Kind::Sequence: found = "sequence"; break;
      case YamlValue::Kind::Tagged: found = "enum"; break;
      default: break;
    }
    // An unquoted 1234 is thus reported as "integer", without its digits.
    return d::fail_at(ReadError::invalid_type(found, core::kExpectString), v, ctx);
  };
  return f;
}

const d::RecordDef<AuthConfig::Bearer>& bearer_def() {
  using R = AuthConfig::Bearer;
  static const d::RecordDef<R> def{"AuthConfig::Bearer", {}, {secret_text<R>("token", &R::token)}};
  return def;
}

const d::RecordDef<AuthConfig::Hmac>& hmac_def() {
  using R = AuthConfig::Hmac;
  static const d::RecordDef<R> def{"AuthConfig::Hmac", {}, {
      entry::text<R>("header", &R::header, true),
      secret_text<R>("secret", &R::secret),
      entry::opt_text<R>("prefix", &R::prefix),
  }};
  return def;
}

// `auth:` is tagged by its member `type`; the variant's keys share the mapping.
std::expected<AuthConfig, ReadError> read_auth(const YamlValue& v, const d::ReadCtx& ctx) {
  // The loop below walks the entries, so anything but a mapping is refused first.
  if (!v.is_mapping()) return d::invalid_type(v, core::expect_internally_tagged(kAuthName), ctx);
  std::optional<YamlValue> tag;
  for (const auto& [key, value] : v.entries()) {
    if (key.is_scalar() && key.scalar_text() == kTypeKey) {
      // The scan does not stop at the first `type`, because a second one must be refused whichever
      // values the two have.
      if (tag) return d::fail_at(ReadError::duplicate_field(kTypeKey), key, ctx);
      tag = value;
    }
  }
  if (!tag) return d::fail_at(ReadError::missing_field(kTypeKey), v, ctx);
  if (tag->kind() != YamlValue::Kind::String) return d::invalid_type(*tag, core::kExpectVariantIdentifier, ctx);
  d::ReadCtx typed{ctx.text, true};
  const std::string& name = tag->scalar_text();
  // Returns without reading the rest of the mapping, so other keys beside `type: none` are not
  // looked at.
  if (name == kAuthVariants[0]) return AuthConfig{AuthConfig::None{}};
  if (name == kAuthVariants[1]) {
    // The same mapping is read again as the variant's record, which is why its keys sit beside
    // `type` and not below it.
    auto arm = d::read_record(v, bearer_def(), typed);
    if (!arm) return std::unexpected(arm.error());
    return AuthConfig{std::move(*arm)};
  }
  if (name == kAuthVariants[2]) {
    auto arm = d::read_record(v, hmac_def(), typed);
    if (!arm) return std::unexpected(arm.error());
    return AuthConfig{std::move(*arm)};
  }
  return d::fail_at(ReadError::unknown_variant(name, kAuthVariants), *tag, ctx);
}

// Unlike the port, this field is not marked required. An absent `auth` leaves the configuration
// without a value, which start() treats differently from an explicit `type: none`.
d::Field<HttpInboundConfig> auth_field() {
  d::Field<HttpInboundConfig> f;
  f.key = "auth";
  f.read = [](const YamlValue& v, HttpInboundConfig& r, const d::ReadCtx& ctx) -> d::ReadResult {
    auto a = read_auth(v, ctx);
    if (!a) return std::unexpected(a.error());
    r.auth = std::move(*a);
    return {};
  };
  return f;
}

d::Field<HttpInboundConfig> port_field() {
  d::Field<HttpInboundConfig> f;
  f.key = "port";
  f.required = true;
  f.read = [](const YamlValue& v, HttpInboundConfig& r, const d::ReadCtx& ctx) -> d::ReadResult {
    if (v.is_scalar() && v.kind() == YamlValue::Kind::Int) {
      if (auto u = v.as_u64()) {
        // 65535 is accepted and 65536 refused. Zero passes too: the system then picks a free port
        // when the server starts.
        if (*u > 65535) return d::fail_at(ReadError::invalid_value(core::found_unsigned(*u), core::kExpectU16), v, ctx);
        r.port = static_cast<std::uint16_t>(*u);
        return {};
      }
      // An integer without an unsigned form, such as -1, is reported by its signed value.
      return d::fail_at(ReadError::invalid_type(core::found_signed(*v.as_i64()), core::kExpectU16), v, ctx);
    }
    return d::invalid_type(v, core::kExpectU16, ctx);
  };
  return f;
}

const d::RecordDef<ExtractConfig>& extract_def() {
  using R = ExtractConfig;
  static const d::RecordDef<R> def{"ExtractConfig", {}, {
      entry::text<R>("stream_id", &R::stream_id, true),
      entry::text<R>("content", &R::content, true),
      entry::opt_text<R>("user", &R::user),
      entry::opt_text<R>("correlation_id", &R::correlation_id),
  }};
  return def;
}

const d::RecordDef<HttpInboundConfig>& http_inbound_def() {
  using R = HttpInboundConfig;
  static const d::RecordDef<R> def{"HttpInboundConfig", {}, [] {
    std::vector<d::Field<R>> fields;
    fields.push_back(entry::opt_text<R>("name", &R::name));
    fields.push_back(entry::text<R>("host", &R::host));
    fields.push_back(port_field());
    fields.push_back(entry::text<R>("path", &R::path));
    fields.push_back(auth_field());
    // The nested record is required, and its own definition requires `stream_id` and `content` in
    // turn.
    d::Field<R> extract = d::record<R>("extract", &R::extract, &extract_def, {.required = true});
    fields.push_back(std::move(extract));
    fields.push_back(entry::opt_text<R>("pipeline", &R::pipeline));
    fields.push_back(entry::text<R>("pipeline_input", &R::pipeline_input));
    return fields;
  }()};
  return def;
}

// Every byte a tab or printable ASCII.
bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// The trailing space belongs to the scheme, and the match is exact: "bearer abc" in lower case is
// refused.
constexpr std::string_view kBearerScheme = "Bearer ";

// Returns whether the request may go on and fills `detail` only on refusal. With neither a bearer
// nor an HMAC method set, the request passes.
bool authenticated(const AuthConfig& auth, const core::ServerRequest& request, std::string& detail) {
  if (const auto* bearer = std::get_if<AuthConfig::Bearer>(&auth.method)) {
    std::optional<std::string> value = request.header("authorization");
    std::string_view presented;
    bool usable = value && is_visible_ascii(*value) && std::string_view(*value).starts_with(kBearerScheme);
    // A view into `value`, which lives until the comparison is done.
    if (usable) presented = std::string_view(*value).substr(kBearerScheme.size());
    // The comparison takes constant time, so how long the answer takes does not tell how much of
    // the token was right.
    if (usable && core::constant_time_equal(presented, bearer->token)) return true;
    detail = std::string(kBearerRefused);
    return false;
  }
  if (const auto* hmac = std::get_if<AuthConfig::Hmac>(&auth.method)) {
    std::optional<std::string> value = request.header(hmac->header);
    // A missing or unprintable header becomes the empty text. That can never match, because the
    // expected text holds at least the 64 hex digits of a SHA-256 digest.
    std::string presented = value && is_visible_ascii(*value) ? *value : std::string();
    std::string expected = hmac->prefix.value_or(std::string());
    // The digest covers the body bytes as received, before any parsing, because reformatted JSON
    // would give another digest. With the prefix "v=" the header must be "v=" followed by the
    // digits.
    expected += hex_lower(core::hmac_sha256(hmac->secret, request.body));
    if (core::constant_time_equal(presented, expected)) return true;
    detail = fmt::format(fmt::runtime(kHmacRefusedFormat), hmac->header);
    return false;
  }
  return true;
}

// Accepts a body holding exactly one JSON value; the reader's own error text becomes the detail of
// the 400 answer.
std::expected<nlohmann::json, std::string> parse_body(std::string_view body) {
  core::json::JsonReader reader(body);
  nlohmann::json doc;
  auto ok = reader.expect_value_start();
  if (ok) ok = reader.read_json(doc);
  if (ok) ok = reader.finish();
  if (!ok) return std::unexpected(ok.error().display());
  return doc;
}

}  // namespace

std::expected<HttpInboundConfig, std::string> read_http_inbound_config(const config::YamlValue& entry) {
  return entry::read(entry, http_inbound_def());
}

// Stops at the first path that does not compile, and the label in the error tells which key it
// came from. Keys that were not configured stay empty, which later means that nothing is extracted
// for them.
std::expected<CompiledExtract, ConnectorError> compile_extract(const ExtractConfig& extract) {
  auto stream_id = compile_json_path(extract.stream_id, "extract.stream_id");
  if (!stream_id) return std::unexpected(stream_id.error());
  auto content = compile_json_path(extract.content, "extract.content");
  if (!content) return std::unexpected(content.error());
  CompiledExtract out{std::move(*stream_id), std::move(*content), std::nullopt, std::nullopt};
  if (extract.user) {
    auto user = compile_json_path(*extract.user, "extract.user");
    if (!user) return std::unexpected(user.error());
    out.user = std::move(*user);
  }
  if (extract.correlation_id) {
    auto corr = compile_json_path(*extract.correlation_id, "extract.correlation_id");
    if (!corr) return std::unexpected(corr.error());
    out.correlation_id = std::move(*corr);
  }
  return out;
}

std::string hex_lower(const core::Sha256Digest& digest) { return core::to_hex(digest.data(), digest.size()); }

// Code and detail go through the JSON string writer, so quotes or control characters in an error
// text cannot break the body.
core::ServerResponse webhook_error_response(std::uint16_t status, std::string_view code, std::string_view detail) {
  std::string body = "{\"error\":";
  core::json::append_json_string(body, code);
  body += ",\"detail\":";
  core::json::append_json_string(body, detail);
  body += '}';
  return core::ServerResponse{status, std::move(body), "application/json"};
}

core::HeadDecision check_webhook_head(const WebhookState& state, const core::ServerRequest& head) {
  // A bearer token can be judged from the headers alone. An HMAC signature covers the body, so
  // that method gets the default decision here and is checked in handle_webhook.
  if (!std::holds_alternative<AuthConfig::Bearer>(state.auth.method)) return {};
  std::string detail;
  if (!authenticated(state.auth, head, detail)) return {webhook_error_response(401, kCodeUnauthorized, detail), false};
  return {std::nullopt, true};
}

core::ServerResponse handle_webhook(const WebhookState& state, const core::ServerRequest& request) {
  std::string detail;
  // Authentication comes before parsing, so an unauthenticated sender learns nothing about how its
  // body was read. Bearer requests are checked here as well as at the head.
  if (!authenticated(state.auth, request, detail)) return webhook_error_response(401, kCodeUnauthorized, detail);

  auto doc = parse_body(request.body);
  if (!doc) return webhook_error_response(400, kCodeInvalidJson, doc.error());

  auto stream = json_path_first_text(state.paths->stream_id, *doc, "extract.stream_id");
  if (!stream) return webhook_error_response(400, kCodeExtractFailed, stream.error());
  auto content = json_path_first_text(state.paths->content, *doc, "extract.content");
  if (!content) return webhook_error_response(400, kCodeExtractFailed, content.error());

  // A fresh id is the fallback: when the path is not configured, selects nothing or null, or gives
  // a text that is no UUID, the request still goes through under this id.
  core::Uuid correlation = core::Uuid::new_v4();
  if (state.paths->correlation_id) {
    if (auto text = json_path_first_text_opt(*state.paths->correlation_id, *doc)) {
      if (auto parsed = core::Uuid::parse(*text)) correlation = *parsed;
    }
  }

  // Past the stop's grace nothing more is stored: a wait for the write lock
  // gives up within a step once the gate closes.
  if (state.gate->closed()) return webhook_error_response(503, kCodePublishFailed, kWebhookStopping);
  // Stays in force until the function returns, so it covers both publish calls below.
  core::sqlite::BusyStopScope closing([gate = state.gate] { return gate->closed(); });

  // The request is accepted only once every row of it is stored: a sender
  // that gets 503 sends it again. The answer does not wait for the rows to
  // be offered on the bus as well (a stop of the connectors does). The
  // request row follows its message row, so a refusal between the two leaves
  // a message without a request, never a request that runs twice.
  auto first = events::Event::create(*stream, events::UserMessageReceived{events::Message::user(*content), state.name},
                                     state.name);
  // Both events get the same id, which ties the pipeline request to its message.
  first.correlation_id = correlation;
  events::StoreResult<void> published = state.bus->publish_stored(std::move(first));
  // Skipped when the message was not stored, so a pipeline request is never published without its
  // message.
  if (published && state.pipeline) {
    events::StringMap inputs;
    // The content is moved out here, so the message event above has to be built first.
    inputs.emplace(state.pipeline_input, std::move(*content));
    auto second = events::Event::create(*stream, events::PipelineRequested{*state.pipeline, std::move(inputs)},
                                        state.name);
    second.correlation_id = correlation;
    published = state.bus->publish_stored(std::move(second));
  }
  if (!published) {
    // A connection failure of the store answers 503, which asks the sender to try again; any other
    // store error answers 500.
    const bool refused = published.error().kind() == events::StoreError::Kind::Connection;
    return webhook_error_response(refused ? 503 : 500, kCodePublishFailed, published.error().message());
  }
  return core::ServerResponse{200, {}, {}};
}

std::string SocketAddress::display() const {
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

// Takes numeric addresses only, since inet_pton resolves no names: "localhost:80" is refused.
// Every failure gives the same syntax text.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  const std::string syntax(kInvalidSocketAddress);
  std::string_view host, port;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // Refuses a missing bracket, an end right after it as in "[::1]", and anything but a colon
    // there. The size test comes first so that the index stays in range.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(syntax);
    }
    host = text.substr(1, close - 1);
    // In "[::1]:80" the bracket closes at 4, so the host is the three characters from 1 and the
    // port starts at 6.
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // Without brackets only IPv4 is accepted: "::1:80" splits into "::1" and "80", and the host
    // then fails as an IPv4 address.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(syntax);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // inet_pton needs a terminated string, which a view into the middle of the text is not.
  std::string ip(host);
  unsigned char buf[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), buf) != 1) return std::unexpected(syntax);
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must use up the whole port text: an empty port, "80x", "+80" and 65536 are all
  // refused.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
    return std::unexpected(syntax);
  }
  return SocketAddress{std::move(ip), v6, static_cast<std::uint16_t>(value)};
}

bool SocketAddress::is_loopback() const {
  unsigned char buf[16];
  // The bytes are in network order, so the first one is the leading part of the address: all of
  // 127.x.x.x counts, not just 127.0.0.1.
  if (!v6) return inet_pton(AF_INET, ip.c_str(), buf) == 1 && buf[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // For IPv6 only ::1 counts; an IPv4 loopback address mapped into IPv6 does not.
  return inet_pton(AF_INET6, ip.c_str(), buf) == 1 && std::equal(buf, buf + 16, kLoopback6);
}

StartResult HttpInboundConnector::start(std::string name, ConnectorContext ctx) {
  // Host and port are joined and parsed as one text, so an IPv6 host has to be configured with its
  // brackets, as in [::1].
  auto addr = parse_socket_address(fmt::format("{}:{}", config_.host, config_.port));
  if (!addr) {
    return std::unexpected(ConnectorError::invalid_config(
        fmt::format(fmt::runtime(kInvalidHostPortFormat), config_.host, config_.port, addr.error())));
  }
  if (config_.path.empty() || config_.path.front() != '/') {
    return std::unexpected(
        ConnectorError::invalid_config(fmt::format(fmt::runtime(kInvalidWebhookPathFormat), config_.path)));
  }

  // Without an auth entry the webhook is open to whoever reaches it: only
  // local callers may, unless the entry says `type: none` on purpose.
  if (!config_.auth && !addr->is_loopback()) {
    return std::unexpected(
        ConnectorError::invalid_config(fmt::format(fmt::runtime(kUnauthenticatedOpenFormat), addr->display())));
  }

  // Holds its own copies of the settings, so requests do not depend on the connector object. The
  // name is copied here because it is moved into the task further down.
  auto state = std::make_shared<const WebhookState>(WebhookState{
      name, config_.pipeline_input, config_.pipeline, config_.auth.value_or(AuthConfig{}), paths_, ctx.bus});
  auto server = std::make_shared<core::HttpServer>(core::HttpServerOptions{.max_body_bytes = kWebhookBodyLimit});
  // Each callback holds a share of the state, so it lives as long as the server can still call
  // them.
  server->route(
      "POST", config_.path, [state](const core::ServerRequest& request) { return handle_webhook(*state, request); },
      [state](const core::ServerRequest& head) { return check_webhook_head(*state, head); });
  if (auto started = server->start(addr->ip, addr->port); !started) {
    return std::unexpected(ConnectorError::bind(addr->display(), server->start_error()));
  }
  // Read back from the running server, since a configured port 0 becomes a real number only once
  // it listens.
  bound_port_ = static_cast<std::uint16_t>(server->port());
  SocketAddress bound = *addr;
  bound.port = bound_port_;

  // The server serves on threads of its own; the task only waits for the
  // token and then stops it: no new connections, open requests finish. A
  // request whose rows are waiting for a write lock held elsewhere gets its
  // answer out too, within the longest one append may wait; past that the
  // gate closes and such a request gives up and stores nothing more, so that
  // when the task ends every request of this webhook is stored or refused.
  PluginHandle handle = spawn_plugin(std::move(name), kHttpInboundType, [server, state](std::stop_token stop) {
    std::mutex mu;  // guards nothing: the wait below needs one
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The condition is always false, so only the stop request ends the wait, and a spurious
    // wake-up changes nothing.
    cv.wait(lock, stop, [] { return false; });
    // The callback is what closes the gate. Calling it before the grace is over would cut off
    // requests that could still be stored.
    server->stop(events::kLongestAppendWait, [&state] { state->gate->close(); });
  });
  // Shows the port really bound, not the configured one.
  handle.detail = fmt::format(fmt::runtime(kListeningDetailFormat), bound.display(), config_.path);
  return handle;
}

std::expected<std::unique_ptr<Connector>, std::string> build_http_inbound(const config::YamlValue& entry) {
  auto config = read_http_inbound_config(entry);
  if (!config) return std::unexpected(config.error());
  // A token or secret that is empty, or whose variable is unset, would let
  // anyone in who sends the same text: refused, without showing the value.
  std::optional<std::string_view> unusable;
  // An entry without auth, or with `type: none`, has no secret to check and passes on.
  if (config->auth) {
    if (const auto* bearer = std::get_if<AuthConfig::Bearer>(&config->auth->method)) {
      if (core::is_unusable_secret(bearer->token)) unusable = "auth.token";
    } else if (const auto* hmac = std::get_if<AuthConfig::Hmac>(&config->auth->method)) {
      if (core::is_unusable_secret(hmac->secret)) unusable = "auth.secret";
    }
  }
  // The message names the key, not its value. This check comes before the paths are compiled, so
  // with both faults present the secret is the one reported.
  if (unusable) {
    return std::unexpected(
        ConnectorError::invalid_config(fmt::format(fmt::runtime(core::kUnusableSecretFormat), *unusable)).message());
  }
  auto paths = compile_extract(config->extract);
  if (!paths) return std::unexpected(paths.error().message());
  // Configuration and compiled paths are handed to the connector; the paths are shared and
  // constant because the webhook state uses them as well.
  return std::make_unique<HttpInboundConnector>(std::move(*config),
                                                std::make_shared<const CompiledExtract>(std::move(*paths)));
}

}  // namespace velk::connectors
