// The http_post output: each admitted event rendered into a request (URL,
// optional body, headers), sent with retries on rate limiting, server errors
// and transport errors, and recorded as OutboundDispatched or OutboundFailed
// on the event's stream.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/yaml.hpp"
#include "connectors/connector.hpp"
#include "connectors/outbound.hpp"

namespace velk::connectors {

inline constexpr std::string_view kHttpPostType = "http_post";
inline constexpr std::string_view kUrlTemplateFormat = "url template: {}";
inline constexpr std::string_view kBodyTemplateFormat = "body_template: {}";
inline constexpr std::string_view kHeaderTemplateFormat = "header '{}' template: {}";
inline constexpr std::string_view kInvalidMethodFormat = "invalid HTTP method '{}'";
inline constexpr std::string_view kHttpStatusFormat = "HTTP {}";
inline constexpr std::string_view kGaveUpFormat = "gave up after {} attempts";
// The same, naming what the last attempt got: "HTTP {} {}" with the status
// and its phrase, or the client's error text (which never holds the URL or a
// header value).
inline constexpr std::string_view kGaveUpLastFormat = "gave up after {} attempts; the last got {}";
// A redirect that cannot be followed to its end (a loop, too many hops, a
// refused scheme) ends the delivery at once: another attempt would take the
// same road. Holds the client's error text.
inline constexpr std::string_view kRedirectFailedFormat = "redirect not followed: {}";
// The reason recorded for a delivery that shut-down cut after its request
// had gone out, without an answer: the receiver may have taken it.
inline constexpr std::string_view kOutcomeUnknownAtShutdown =
    "cut at shut-down after the request was sent: the outcome is unknown";
inline constexpr std::string_view kUnknownStatusPhrase = "<unknown status code>";
// A delay named by the server is cut to this many seconds.
inline constexpr std::uint64_t kMaxServerDelaySecs = 300;
inline constexpr std::chrono::seconds kHttpPostTimeout{30};

struct RetryConfig {
  std::uint32_t attempts = 3;
  std::vector<std::uint64_t> backoff_secs = {1, 5, 30};
};

struct HttpPostConfig {
  std::optional<std::string> name;
  std::string url;
  std::string method = "POST";
  std::vector<std::string> on;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body_template;
  RetryConfig retry;
};

class HttpPostSink final : public OutputSink {
 public:
  HttpPostSink(HttpPostConfig config, KindSet kinds, CompiledTemplates templates)
      : config_(std::move(config)), kinds_(std::move(kinds)), templates_(std::move(templates)) {}
  std::string_view name() const override { return kHttpPostType; }
  // Refuses a method that is no HTTP token before subscribing.
  StartResult start(std::string name, ConnectorContext ctx) override;
  const HttpPostConfig& config() const { return config_; }

 protected:
  std::function<bool(const events::Event&)> admission() const override { return kind_filter(kinds_); }

 private:
  HttpPostConfig config_;
  KindSet kinds_;
  CompiledTemplates templates_;  // url, body (when set), then one per header
};

std::expected<std::unique_ptr<OutputSink>, std::string> build_http_post(const config::YamlValue& entry);

// The wait in seconds before the next attempt after a reply with `status`
// (429 or 5xx): the `retry-after` value when it is a plain unsigned number,
// else for 429 a body's `parameters.retry_after` integer (both cut to 300),
// else the backoff delay of `attempt` (1-based).
std::uint64_t retry_delay_secs(std::uint16_t status, std::optional<std::string_view> retry_after,
                               std::string_view body, std::uint32_t attempt,
                               const std::vector<std::uint64_t>& backoff);
// The backoff delay after attempt `attempt`: entry min(attempt-1, len-1), or 1.
std::uint64_t backoff_delay_secs(std::uint32_t attempt, const std::vector<std::uint64_t>& backoff);

}  // namespace velk::connectors
