#include "connectors/cron.hpp"

#include <fmt/format.h>

#include "connectors/entry.hpp"
#include "core/timer.hpp"

namespace velk::connectors {
namespace {

namespace d = config::detail;

const d::RecordDef<CronConfig>& cron_def() {
  using R = CronConfig;
  static const d::RecordDef<R> def{"CronConfig", {}, {
      entry::opt_text<R>("name", &R::name),
      d::opt_uint<R>("every_secs", &R::every_secs, d::IntKind::U64),
      entry::opt_text<R>("at", &R::at),
      entry::opt_text<R>("stream_id", &R::stream_id),
      entry::text<R>("content", &R::content, true),
      entry::opt_text<R>("pipeline", &R::pipeline),
      entry::text<R>("pipeline_input", &R::pipeline_input),
  }};
  return def;
}

// Wait used when the next daily occurrence has no single local time.
constexpr std::chrono::seconds kFallbackWait{60};
// Longer periods (about 8.5 years) never fire within a process lifetime;
// capping them keeps the grid arithmetic from overflowing.
constexpr std::chrono::seconds kLongestPeriod{std::int64_t{1} << 28};

std::optional<int> read_number(std::string_view& s, int max) {
  std::size_t n = 0;
  int v = 0;
  while (n < s.size() && n < 2 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  if (v > max) return -1;
  return v;
}

}  // namespace

std::expected<CronAt, std::string> parse_time_of_day(std::string_view text) {
  std::string_view s = text;
  auto hour = read_number(s, 23);
  if (!hour) return std::unexpected(std::string(s.empty() ? "premature end of input" : "input contains invalid characters"));
  if (*hour < 0) return std::unexpected(std::string("input is out of range"));
  if (s.empty()) return std::unexpected(std::string("premature end of input"));
  if (s.front() != ':') return std::unexpected(std::string("input contains invalid characters"));
  s.remove_prefix(1);
  auto minute = read_number(s, 59);
  if (!minute) return std::unexpected(std::string(s.empty() ? "premature end of input" : "input contains invalid characters"));
  if (*minute < 0) return std::unexpected(std::string("input is out of range"));
  if (!s.empty()) return std::unexpected(std::string("trailing input"));
  return CronAt{*hour, *minute};
}

std::optional<std::chrono::nanoseconds> wait_until_next(CronAt at, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto now_secs = time_point_cast<seconds>(now);
  const auto frac = now - now_secs;
  std::time_t t = system_clock::to_time_t(now_secs);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  std::tm cand = local;
  cand.tm_hour = at.hour;
  cand.tm_min = at.minute;
  cand.tm_sec = 0;
  // Not strictly later than now (equal counts as past): tomorrow.
  const bool later = std::make_tuple(at.hour, at.minute, 0, 0L) >
                     std::make_tuple(local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(frac.count()));
  if (!later) cand.tm_mday += 1;
  cand.tm_isdst = -1;
  std::tm normalized = cand;
  std::time_t target = std::mktime(&normalized);
  if (target == static_cast<std::time_t>(-1)) return std::nullopt;
  // A time that falls into a gap comes back moved.
  if (normalized.tm_hour != at.hour || normalized.tm_min != at.minute) return std::nullopt;
  auto wait = system_clock::from_time_t(target) - now;
  if (wait < nanoseconds::zero()) return std::nullopt;
  return duration_cast<nanoseconds>(wait);
}

StartResult CronConnector::start(std::string name, ConnectorContext ctx) {
  auto body = [name, ctx = std::move(ctx), content = config_.content, stream_id = config_.stream_id,
               pipeline = config_.pipeline, pipeline_input = config_.pipeline_input,
               schedule = schedule_](std::stop_token stop) {
    auto fire = [&] { ctx.publish_inbound(name, content, stream_id, pipeline, pipeline_input); };
    if (const auto* every = std::get_if<CronEvery>(&schedule)) {
      // Ticks stay on the grid start + k * period; overdue ticks fire at once.
      const auto start = std::chrono::steady_clock::now();
      if (every->secs > static_cast<std::uint64_t>(kLongestPeriod.count())) {
        // Beyond any process lifetime: never fires.
        while (core::sleep_for(std::chrono::hours(24), stop)) {
        }
        return;
      }
      const auto period = std::chrono::seconds(every->secs);
      for (std::uint64_t k = 1;; ++k) {
        if (!core::sleep_until(start + period * k, stop)) return;
        fire();
      }
    }
    const CronAt at = std::get<CronAt>(schedule);
    for (;;) {
      auto wait = wait_until_next(at, std::chrono::system_clock::now());
      if (!core::sleep_for(wait ? *wait : std::chrono::nanoseconds(kFallbackWait), stop)) return;
      fire();
    }
  };
  return spawn_plugin(std::move(name), kCronType, std::move(body));
}

std::expected<std::unique_ptr<Connector>, std::string> build_cron(const config::YamlValue& value) {
  auto cfg = entry::read(value, cron_def());
  if (!cfg) return std::unexpected(cfg.error());
  auto refuse = [](std::string text) { return std::unexpected(ConnectorError::invalid_config(std::move(text)).message()); };
  CronSchedule schedule;
  if (cfg->at) {
    if (cfg->every_secs) return refuse(std::string(kCronBothSet));
    auto at = parse_time_of_day(*cfg->at);
    if (!at) return refuse(fmt::format(fmt::runtime(kCronBadAtFormat), *cfg->at, at.error()));
    schedule = *at;
  } else {
    if (!cfg->every_secs) return refuse(std::string(kCronNoSchedule));
    if (*cfg->every_secs == 0) return refuse(std::string(kCronZeroInterval));
    schedule = CronEvery{*cfg->every_secs};
  }
  return std::make_unique<CronConnector>(std::move(*cfg), schedule);
}

}  // namespace velk::connectors
