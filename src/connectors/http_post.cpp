#include "connectors/http_post.hpp"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connectors/entry.hpp"
#include "connectors/sinks.hpp"
#include "core/http_client.hpp"
#include "core/timer.hpp"

namespace velk::connectors {
namespace {

namespace d = config::detail;

const d::RecordDef<RetryConfig>& retry_def() {
  using R = RetryConfig;
  static const d::RecordDef<R> def{"RetryConfig", {}, [] {
    std::vector<d::Field<R>> fields;
    fields.push_back(d::uint<R>("attempts", &R::attempts, d::IntKind::U32));
    d::Field<R> backoff;
    backoff.key = "backoff_secs";
    backoff.read = [](const config::YamlValue& v, R& r, const d::ReadCtx& ctx) -> d::ReadResult {
      if (v.is_plain_null()) {
        r.backoff_secs.clear();
        return {};
      }
      auto l = d::read_list<std::uint64_t>(
          v, ctx, [&ctx](const config::YamlValue& it) { return d::read_uint(it, d::IntKind::U64, ctx); });
      if (!l) return std::unexpected(l.error());
      r.backoff_secs = std::move(*l);
      return {};
    };
    backoff.value = [](const R& r) { return d::Json(r.backoff_secs); };
    backoff.fragment = [](d::SchemaGen&) { return d::Json{{"type", "array"}}; };
    fields.push_back(std::move(backoff));
    return fields;
  }()};
  return def;
}

d::Field<HttpPostConfig> retry_field() {
  using R = HttpPostConfig;
  d::Field<R> f;
  f.key = "retry";
  f.read = [](const config::YamlValue& v, R& r, const d::ReadCtx& ctx) -> d::ReadResult {
    if (v.is_plain_null()) {
      r.retry = RetryConfig{};
      return {};
    }
    auto rc = d::read_record(v, retry_def(), ctx);
    if (!rc) return std::unexpected(rc.error());
    r.retry = std::move(*rc);
    return {};
  };
  f.value = [](const R& r) { return d::record_value(retry_def(), r.retry); };
  f.fragment = [](d::SchemaGen& g) { return g.ref(retry_def()); };
  return f;
}

const d::RecordDef<HttpPostConfig>& http_post_def() {
  using R = HttpPostConfig;
  static const d::RecordDef<R> def{"HttpPostConfig", {}, {
      entry::opt_text<R>("name", &R::name),
      entry::text<R>("url", &R::url, true),
      entry::text<R>("method", &R::method),
      entry::text_list<R>("on", &R::on),
      entry::text_map<R>("headers", &R::headers),
      entry::opt_text<R>("body_template", &R::body_template),
      retry_field(),
  }};
  return def;
}

// The templates of one delivery, in the order they are added.
std::vector<std::pair<std::string, std::string>> template_sources(const HttpPostConfig& c) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("url", c.url);
  if (c.body_template) out.emplace_back("body", *c.body_template);
  for (const auto& [name, value] : c.headers) out.emplace_back("header:" + name, value);
  return out;
}

// The build text of a template that did not compile.
std::string compile_failure(const std::pair<std::string, std::string>& source, const std::string& engine_text) {
  const std::string& name = source.first;
  if (name == "url") return fmt::format(fmt::runtime(kUrlTemplateFormat), engine_text);
  if (name == "body") return fmt::format(fmt::runtime(kBodyTemplateFormat), engine_text);
  return fmt::format(fmt::runtime(kHeaderTemplateFormat), name.substr(std::string_view("header:").size()), engine_text);
}

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::optional<std::uint64_t> plain_unsigned(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || u == ' ' || (u >= 0x21 && u <= 0x7E))) return std::nullopt;
  }
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

// A configured backoff beyond this (a century) is waited as this, which
// keeps the wake-up time within the clock's range.
constexpr std::uint64_t kLongestWaitSecs = 100ull * 366 * 24 * 3600;

// "HTTP 404 Not Found": a status with its standard phrase.
std::string status_text(std::uint16_t status) {
  std::string_view phrase = core::http_reason_phrase(status);
  return fmt::format(fmt::runtime(kHttpStatusFormat),
                     fmt::format("{} {}", status, phrase.empty() ? kUnknownStatusPhrase : phrase));
}

struct Delivery {
  std::optional<std::uint16_t> status;  // success
  std::string reason;                   // failure
};

// Waits until `wake` for the next attempt. Once shut-down has begun (`stop`)
// the wait goes on only when the attempt still falls within the grace; false
// when it does not.
bool wait_for_attempt(std::chrono::steady_clock::time_point wake, std::stop_token stop,
                      const detail::ShutdownGrace& shutdown) {
  if (!stop.stop_requested() && core::sleep_until(wake, stop)) return true;
  if (wake > shutdown.deadline()) return false;
  return core::sleep_until(wake, shutdown.cut());
}

// A delivery shut-down ended: cancelled when no request of it may have
// reached the receiver, else of unknown outcome.
Delivery cancelled(bool maybe_taken = false) {
  return {std::nullopt, std::string(maybe_taken ? kOutcomeUnknownAtShutdown : kCancelledAtShutdown)};
}

// One delivery. Shut-down (`stop`) does not end it: it goes on until the
// grace is over, and is then recorded as cancelled (or, when a request may
// have been taken without its answer coming back, as of unknown outcome).
Delivery deliver(const core::HttpClient& client, const std::string& method, const HttpPostConfig& config,
                 const CompiledTemplates& templates, OutboundEvent record, std::stop_token stop,
                 const detail::ShutdownGrace& shutdown) {
  if (shutdown.over()) return cancelled();
  // Rendered once per event: every attempt sends the same request.
  auto rendered = render_all(templates, std::move(record));
  if (!rendered) return {std::nullopt, std::move(rendered.error())};
  core::HttpRequest request;
  request.method = method;
  request.url = (*rendered)[0];
  std::size_t next = 1;
  if (config.body_template) request.body = (*rendered)[next++];
  for (const auto& [name, value] : config.headers) {
    // Configured headers may carry tokens: none follows a redirect to
    // another origin.
    request.headers.push_back({name, (*rendered)[next++], true});
  }
  // A 2xx body is not read; of another body only the start, which is all the
  // retry rules look at.
  request.skip_success_body = true;
  request.truncate_error_body = true;
  request.max_response_bytes = core::kErrorBodyLimit;
  // A delivery is done only when the receiver got the request as sent: a
  // 301 or 302 is followed with the same method and body, and a 303, which
  // would drop the body for a GET, ends the delivery as its status.
  request.keep_method_on_redirect = true;
  const std::uint32_t attempts = config.retry.attempts;
  // Whether the last attempt's request went out and no answer came back.
  bool maybe_taken = false;
  std::string last;  // what the last attempt got, for the give-up reason
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    auto reply = client.send(request, shutdown.cut());
    std::uint64_t delay = 0;
    if (!reply && reply.error().kind == core::HttpErrorKind::Cancelled) return cancelled(reply.error().request_sent);
    if (!reply && reply.error().kind == core::HttpErrorKind::Redirect)
      return {std::nullopt, fmt::format(fmt::runtime(kRedirectFailedFormat), reply.error().text())};
    maybe_taken = !reply && (reply.error().kind == core::HttpErrorKind::Timeout ||
                             reply.error().kind == core::HttpErrorKind::Transport);
    if (!reply) {
      last = reply.error().text();
      if (attempt >= attempts) break;
      delay = backoff_delay_secs(attempt, config.retry.backoff_secs);
    } else if (reply->status >= 200 && reply->status <= 299) {
      return {reply->status, {}};
    } else if (reply->status == 429 || (reply->status >= 500 && reply->status <= 599)) {
      last = status_text(reply->status);
      if (attempt >= attempts) break;
      delay = retry_delay_secs(reply->status, reply->header("retry-after"), reply->body, attempt,
                               config.retry.backoff_secs);
    } else {
      return {std::nullopt, status_text(reply->status)};
    }
    // A delay named by the server can be long: at shut-down only a retry that
    // still falls within the grace is waited for.
    const auto wake = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(delay, kLongestWaitSecs));
    if (!wait_for_attempt(wake, stop, shutdown)) return cancelled(maybe_taken);
  }
  if (last.empty()) return {std::nullopt, fmt::format(fmt::runtime(kGaveUpFormat), attempts)};
  return {std::nullopt, fmt::format(fmt::runtime(kGaveUpLastFormat), attempts, last)};
}

}  // namespace

std::uint64_t backoff_delay_secs(std::uint32_t attempt, const std::vector<std::uint64_t>& backoff) {
  if (backoff.empty()) return 1;
  std::size_t i = std::min<std::size_t>(attempt == 0 ? 0 : attempt - 1, backoff.size() - 1);
  return backoff[i];
}

std::uint64_t retry_delay_secs(std::uint16_t status, std::optional<std::string_view> retry_after,
                               std::string_view body, std::uint32_t attempt,
                               const std::vector<std::uint64_t>& backoff) {
  if (retry_after) {
    if (auto n = plain_unsigned(*retry_after)) return std::min(*n, kMaxServerDelaySecs);
  }
  if (status == 429) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_object()) {
      auto p = doc.find("parameters");
      if (p != doc.end() && p->is_object()) {
        auto r = p->find("retry_after");
        if (r != p->end() && r->is_number_unsigned()) {
          return std::min(r->get<std::uint64_t>(), kMaxServerDelaySecs);
        }
        if (r != p->end() && r->is_number_integer() && r->get<std::int64_t>() >= 0) {
          return std::min(static_cast<std::uint64_t>(r->get<std::int64_t>()), kMaxServerDelaySecs);
        }
      }
    }
  }
  return backoff_delay_secs(attempt, backoff);
}

StartResult HttpPostSink::start(std::string name, ConnectorContext ctx) {
  const std::string method = upper_ascii(config_.method);
  if (!core::is_http_token(method)) {
    return std::unexpected(
        ConnectorError::invalid_config(fmt::format(fmt::runtime(kInvalidMethodFormat), config_.method)));
  }
  core::HttpClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHttpPostTimeout);
  auto client = std::make_shared<core::HttpClient>(options);
  auto sub = std::make_shared<events::CatchUpSubscription>(take_subscription(*ctx.bus));
  auto progress = std::make_shared<ShutdownProgress>();
  ctx.progress = progress;
  auto body = [sub, progress, client, method, name, ctx, config = config_, kinds = kinds_, templates = templates_,
               grace = shutdown_grace()](std::stop_token stop) {
    detail::ShutdownGrace shutdown(stop, grace, progress);
    detail::receive_loop(*sub, stop, [&](events::SharedEvent shared) {
      const events::Event& e = *shared;
      if (!admits(kinds, e.kind.kind_tag())) return;
      if (detail::is_delivery_echo(e, name, kHttpPostType)) return;
      const std::string triggered_by(e.kind.kind_tag());
      const std::string stream_id = e.stream_id;
      const std::optional<core::Uuid> correlation_id = e.correlation_id;
      OutboundEvent record = OutboundEvent::from_event(e);
      // The record holds the texts now: this output's share of the event is
      // let go before the delivery (`e` is not used past here).
      shared.reset();
      const Delivery outcome = deliver(*client, method, config, templates, std::move(record), stop, shutdown);
      shutdown.step();  // decided; what is left is recording it
      if (outcome.status) {
        ctx.emit(events::OutboundDispatched{name, std::string(kHttpPostType), *outcome.status, triggered_by}, name,
                 stream_id, correlation_id);
      } else {
        ctx.emit(events::OutboundFailed{name, std::string(kHttpPostType), outcome.reason, triggered_by}, name,
                 stream_id, correlation_id);
      }
    }, &shutdown, [&](const std::vector<events::SharedEvent>& batch) {
      detail::record_cancelled(ctx, name, kHttpPostType, kinds, batch);
    });
  };
  PluginHandle handle = spawn_plugin(std::move(name), kHttpPostType, std::move(body));
  handle.progress = std::move(progress);
  return handle;
}

std::expected<std::unique_ptr<OutputSink>, std::string> build_http_post(const config::YamlValue& value) {
  auto cfg = entry::read(value, http_post_def());
  if (!cfg) return std::unexpected(cfg.error());
  const auto sources = template_sources(*cfg);
  auto templates = compile_all(sources);
  if (!templates) return std::unexpected(compile_failure(sources[templates.error().index], templates.error().text));
  KindSet kinds = kind_set_from_on(cfg->on);
  return std::make_unique<HttpPostSink>(std::move(*cfg), std::move(kinds), std::move(*templates));
}

}  // namespace velk::connectors
