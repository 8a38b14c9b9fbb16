#include "connectors/cron.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "connectors/entry.hpp"
#include "core/timefmt.hpp"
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

// Wait before looking again when the local time cannot be read.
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

namespace {

constexpr std::int64_t kDaySecs = 86400;

std::int64_t floor_day(std::int64_t wall) { return (wall >= 0 ? wall : wall - (kDaySecs - 1)) / kDaySecs; }

// The local wall time of instant `t` as seconds of a zone-less clock (the
// local date and time read as if they were UTC).
std::optional<std::int64_t> wall_secs(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

// The first instant whose local wall time is `wall`: the earlier of two when
// the zone's clock passes it twice, and the first instant after the gap when
// the clock jumps over it (none when that instant is on a later date).
std::optional<std::time_t> first_instant_at(std::int64_t wall) {
  std::optional<std::time_t> best;
  const std::time_t w = static_cast<std::time_t>(wall);
  for (int dst : {0, 1}) {
    std::tm tm{};
    if (gmtime_r(&w, &tm) == nullptr) return std::nullopt;
    tm.tm_isdst = dst;
    const std::time_t u = std::mktime(&tm);
    if (u == static_cast<std::time_t>(-1)) continue;
    if (wall_secs(u) == wall && (!best || u < *best)) best = u;
  }
  if (best) return best;
  // In a gap: the instant the clock jumps from before `wall` to after it.
  // No zone is more than 26 hours off UTC, so the search starts with the
  // wall time ahead at `lo` and behind at `hi`.
  std::time_t lo = w - 26 * 3600;
  std::time_t hi = w + 26 * 3600;
  while (hi - lo > 1) {
    const std::time_t mid = lo + (hi - lo) / 2;
    auto m = wall_secs(mid);
    if (!m) return std::nullopt;
    (*m >= wall ? hi : lo) = mid;
  }
  // A jump that lands on a later date (a date the zone skips whole, or a gap
  // across midnight) leaves this date without the time: that later date
  // fires at its own time, once.
  auto after = wall_secs(hi);
  if (!after || floor_day(*after) != floor_day(wall)) return std::nullopt;
  return hi;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> next_daily_firing(CronAt at,
                                                                       std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const std::time_t now_t = system_clock::to_time_t(floor<seconds>(now));
  auto wall_now = wall_secs(now_t);
  if (!wall_now) return std::nullopt;
  const std::int64_t today = floor_day(*wall_now);
  const std::int64_t time_of_day = at.hour * 3600 + at.minute * 60;
  // One firing per local date; the dates' firings come in date order, so the
  // first one after `now` is the next.
  for (std::int64_t day = today - 1; day <= today + 2; ++day) {
    auto u = first_instant_at(day * kDaySecs + time_of_day);
    if (!u) continue;
    const auto when = system_clock::from_time_t(*u);
    if (when > now) return when;
  }
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> wait_until_next(CronAt at, std::chrono::system_clock::time_point now) {
  auto next = next_daily_firing(at, now);
  if (!next) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now);
}

std::chrono::system_clock::time_point CronClock::now() const {
  if (!start_) return std::chrono::system_clock::now();
  return *start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       std::chrono::steady_clock::now() - anchor_);
}

CronClock CronClock::from_environment() {
  CronClock clock;
  const char* text = std::getenv(kCronClockStartVar);
  if (text == nullptr || *text == '\0') return clock;
  auto t = core::parse_rfc3339(text);
  if (!t) return clock;
  clock.start_ = std::chrono::system_clock::time_point(std::chrono::seconds(t->seconds)) +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(t->nanos));
  clock.anchor_ = std::chrono::steady_clock::now();
  return clock;
}

StartResult CronConnector::start(std::string name, ConnectorContext ctx) {
  auto body = [name, ctx = std::move(ctx), content = config_.content, stream_id = config_.stream_id,
               pipeline = config_.pipeline, pipeline_input = config_.pipeline_input,
               schedule = schedule_, clock = CronClock::from_environment()](std::stop_token stop) {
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
    // Each firing is placed after the one before, even when the wait ended a
    // little early by the wall clock: a local date never fires twice.
    std::optional<std::chrono::system_clock::time_point> last;
    for (;;) {
      const auto now = clock.now();
      auto next = next_daily_firing(at, last && *last > now ? *last : now);
      if (!next) {
        // The local time could not be read: look again later.
        if (!core::sleep_for(kFallbackWait, stop)) return;
        continue;
      }
      if (!core::sleep_for(*next - now, stop)) return;
      fire();
      last = *next;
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
