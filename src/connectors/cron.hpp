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

// The next firing of a daily `at` schedule strictly after `now` (an equal
// time counts as past), in the host's local zone: one per local date, at the
// first instant that local time is reached. A time the clock passes twice
// fires at the first pass only; a time in a gap the clock jumps over fires
// at the first instant after the gap when that instant is still on the same
// date; a date whose time the zone skips into the next date (a date skipped
// whole) has no firing. None when local time cannot be read.
std::optional<std::chrono::system_clock::time_point> next_daily_firing(CronAt at,
                                                                       std::chrono::system_clock::time_point now);
// The wait from `now` until next_daily_firing.
std::optional<std::chrono::nanoseconds> wait_until_next(CronAt at, std::chrono::system_clock::time_point now);

// A test hook: when set to an RFC 3339 instant, a daily schedule's clock
// reads that instant when the connector starts and runs on from it at the
// pace of the real clock, so a test can place a firing (a daylight-saving
// gap, say) a few seconds ahead. Not for use outside tests.
inline constexpr const char* kCronClockStartVar = "VELK_TEST_CRON_CLOCK_START";

// The wall clock a daily schedule reads: the system clock, or the test
// hook's clock when kCronClockStartVar is set to a readable instant.
class CronClock {
 public:
  static CronClock from_environment();
  std::chrono::system_clock::time_point now() const;

 private:
  std::optional<std::chrono::system_clock::time_point> start_;
  std::chrono::steady_clock::time_point anchor_;
};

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
