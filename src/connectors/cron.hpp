// The cron connector: publishes a fixed text every so many seconds, or once a
// day at a local time of day.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "config/yaml.hpp"
#include "connectors/connector.hpp"

namespace velk::connectors {

inline constexpr std::string_view kCronType = "cron";
inline constexpr std::string_view kCronBothSet = "set either 'every_secs' or 'at', not both";
inline constexpr std::string_view kCronZeroInterval = "every_secs must be > 0";
inline constexpr std::string_view kCronNoSchedule = "cron requires 'every_secs' or 'at'";
inline constexpr std::string_view kCronBadAtFormat = "at: invalid HH:MM '{}': {}";

struct CronConfig {
  std::optional<std::string> name;
  std::optional<std::uint64_t> every_secs;
  std::optional<std::string> at;
  std::optional<std::string> stream_id;
  std::string content;
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
};

struct CronEvery {
  std::uint64_t secs = 0;
};
struct CronAt {
  int hour = 0;
  int minute = 0;
};
using CronSchedule = std::variant<CronEvery, CronAt>;

// Parses "H:MM" / "HH:MM" (hour 0-23, minute 0-59, one or two digits each,
// nothing after); the error is the reason.
std::expected<CronAt, std::string> parse_time_of_day(std::string_view text);

// The wait from `now` until the next local occurrence of `at` (strictly
// later; an equal time counts as past, so it is tomorrow's). None when that
// time has no single local time (a daylight-saving gap) or the wait would be
// negative.
std::optional<std::chrono::nanoseconds> wait_until_next(CronAt at, std::chrono::system_clock::time_point now);

class CronConnector final : public Connector {
 public:
  CronConnector(CronConfig config, CronSchedule schedule)
      : config_(std::move(config)), schedule_(schedule) {}
  std::string_view name() const override { return kCronType; }
  StartResult start(std::string name, ConnectorContext ctx) override;

  const CronConfig& config() const { return config_; }
  const CronSchedule& schedule() const { return schedule_; }

 private:
  CronConfig config_;
  CronSchedule schedule_;
};

// Decodes and checks an entry; the error text is the reader's or a
// ConnectorError's message.
std::expected<std::unique_ptr<Connector>, std::string> build_cron(const config::YamlValue& entry);

}  // namespace velk::connectors
