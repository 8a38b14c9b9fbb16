// Inbound connectors through their real interfaces: entries decoded from
// YAML text, started with a context over a bus, events read back from the store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "config/yaml.hpp"
#include "connectors/cron.hpp"
#include "connectors/inbound.hpp"
#include "core/timefmt.hpp"
#include "support.hpp"

namespace velk::connectors {
namespace {

using testing::ConnectorFixture;
using testing::eventually;
using testing::user_text;

// A parse failure is reported but does not stop the test: the caller goes on with a default value,
// so the checks that follow may fail as well. The text in the message shows which entry was wrong.
config::YamlValue yaml(std::string_view text) {
  auto v = config::parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(config::YamlValue{});
}

// A refusal is reported with the factory's own error and gives null. Most callers call start on
// the result at once, so it is meant for entries that have to build.
std::unique_ptr<Connector> must(std::expected<std::unique_ptr<Connector>, std::string> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? std::move(*r) : nullptr;
}

// Gives null for an event of another kind, so tests assert on it before they read the pipeline or
// its inputs where the kind itself is in question.
const events::PipelineRequested* as_request(const events::Event& e) {
  return e.kind.get_if<events::PipelineRequested>();
}

TEST(ConnectorError, MessagesAndDebugForm) {
  EXPECT_EQ(ConnectorError::invalid_config("x").message(), "invalid configuration: x");
  EXPECT_EQ(ConnectorError::internal("y").message(), "internal error: y");
  // A bind error keeps the error code as well as the address: message() puts the code's text after
  // the address, and source() hands back the same code for callers that compare it.
  auto bind = ConnectorError::bind("127.0.0.1:80", std::make_error_code(std::errc::address_in_use));
  EXPECT_EQ(bind.message(), "failed to bind listener on 127.0.0.1:80: Address already in use");
  EXPECT_EQ(bind.source(), std::make_error_code(std::errc::address_in_use));
  // Only the presence of the names is checked here, so the layout of the debug form is free to
  // change while the message above is fixed word for word.
  EXPECT_NE(bind.debug().find("Bind"), std::string::npos);
  EXPECT_NE(bind.debug().find("addr"), std::string::npos);
  EXPECT_NE(bind.debug().find("source"), std::string::npos);
}

TEST(ConnectorContext, ResolvesConfiguredPaths) {
  // Resolving needs the project root alone, so the two pointers can stay null.
  ConnectorContext ctx{"/p/root", nullptr, nullptr};
  EXPECT_EQ(ctx.resolve("/abs/f.txt").string(), "/abs/f.txt");
  EXPECT_EQ(ctx.resolve("logs/out.txt").string(), "/p/root/logs/out.txt");
  // Joining a root with an empty path leaves a trailing separator, as std::filesystem::path does.
  // The result names the root directory itself, not a file in it.
  EXPECT_EQ(ctx.resolve("").string(), "/p/root/");
  // A root that already ends in a separator does not get a second one.
  ctx.project_root = "/p/root/";
  EXPECT_EQ(ctx.resolve("f").string(), "/p/root/f");
}

// The arguments are the connector name, the text, an optional stream, an optional pipeline and the
// input key. Without a stream the events go to the one named after the connector. A pipeline adds
// a request after the message, with the text under the input key. The three calls therefore store
// 2, 1 and 2 events, on the streams "feed", "s1" and "".
TEST(PublishInbound, PairSharesOneCorrelationOnTheNamedStream) {
  ConnectorFixture f;
  auto ctx = f.ctx();
  ctx.publish_inbound("feed", "hello", std::nullopt, std::string("triage"), "message");
  ctx.publish_inbound("feed", "other", std::string("s1"), std::nullopt, "ignored");
  ctx.publish_inbound("feed", "third", std::string(""), std::string("p"), "q");

  auto feed = f.stream("feed");
  // Fatal, because the lines below index the events.
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(user_text(feed[0]), "hello");
  EXPECT_EQ(feed[0].kind.get_if<events::UserMessageReceived>()->connector, "feed");
  ASSERT_TRUE(as_request(feed[1]));
  EXPECT_EQ(as_request(feed[1])->pipeline, "triage");
  EXPECT_EQ(as_request(feed[1])->inputs, (events::StringMap{{"message", "hello"}}));
  for (const auto& e : feed) {
    EXPECT_EQ(e.source, "feed");
    // Nothing in the store caused an inbound message, so neither event names a cause. The
    // correlation id alone ties the request to its message, which is why it has to be present on
    // both.
    EXPECT_FALSE(e.causation_id);
    ASSERT_TRUE(e.correlation_id);
    EXPECT_EQ(e.correlation_id->version(), 4);
  }
  EXPECT_EQ(feed[0].correlation_id, feed[1].correlation_id);
  EXPECT_NE(feed[0].id, feed[1].id);

  // Without a pipeline: one event on the configured stream, a new correlation id.
  auto s1 = f.stream("s1");
  ASSERT_EQ(s1.size(), 1u);
  // The correlation id belongs to one call of publish_inbound, not to the connector: two messages
  // of "feed" are not tied together.
  EXPECT_NE(s1[0].correlation_id, feed[0].correlation_id);
  // An empty stream id is used as it stands.
  auto empty = f.stream("");
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(as_request(empty[1])->inputs, (events::StringMap{{"q", "third"}}));
}

TEST(PublishInbound, RefusedFirstPublishSkipsTheRequest) {
  ConnectorFixture f;
  // The kind is tested before the text is read. The rule matches only the message and would let
  // its request through, so a request found in the store would mean that publish_inbound went on
  // after the first refusal.
  f.store->refuse = [](const events::Event& e) { return e.kind.is<events::UserMessageReceived>() && testing::user_text(e) == "lost"; };
  std::FILE* err = std::tmpfile();
  auto ctx = f.ctx();
  // The context's error output is redirected to a temporary file so that the exact words can be
  // read back.
  ctx.err = err;
  auto lost = ctx.publish_inbound("c", "lost", std::nullopt, std::string("p"), "message");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "connection error: refused");
  EXPECT_TRUE(ctx.publish_inbound("c", "kept", std::nullopt, std::string("p"), "message"));
  // The lost message is said, once; the stored one is not.
  std::rewind(err);
  // The buffer is longer than the one expected line and is cut to the bytes read, so a second
  // report would show up in the comparison.
  std::string said(256, '\0');
  said.resize(std::fread(said.data(), 1, said.size(), err));
  std::fclose(err);
  EXPECT_EQ(said, "connector 'c': a message was not stored: connection error: refused\n");
  auto all = f.stream("c");
  // Two calls asked for a pipeline, yet only the second left its pair. A request without its
  // message would make this three.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(user_text(all[0]), "kept");
  EXPECT_TRUE(as_request(all[1]));
}

// ---- decoding entries ----

struct DecodeCase {
  // Selects the factory in build() and is also the name the built connector has to report.
  std::string_view type;
  std::string_view entry;
  std::string_view error;  // empty: builds
};

// Every type other than cron and stdin falls through to file_read, so the table may use only these
// three names.
std::expected<std::unique_ptr<Connector>, std::string> build(std::string_view type, const config::YamlValue& v) {
  if (type == "cron") return build_cron(v);
  if (type == "stdin") return build_stdin(v);
  return build_file_read(v);
}

TEST(InboundFactories, DecodeAndCheckEntries) {
  // Errors are compared whole, so their wording is part of what is kept. Some rows also fix the
  // order of checks: with every_secs 0 and an at time together, the complaint is about setting
  // both, not about the zero. A null entry acts as an entry without fields: cron then misses its
  // content and file_read its path, while stdin builds because it requires nothing.
  const DecodeCase cases[] = {
      {"cron", "{type: cron, every_secs: 5, content: hi, unknown: 1}", ""},
      {"cron", "!custom {every_secs: 5, content: hi}", ""},
      {"cron", "{at: '7:30', content: hi}", ""},
      {"cron", "~", "missing field `content`"},
      {"cron", "{every_secs: 5}", "missing field `content`"},
      {"cron", "just text", "invalid type: string \"just text\", expected struct CronConfig"},
      {"cron", "[1]", "invalid type: sequence, expected struct CronConfig"},
      {"cron", "{content: a, content: b, every_secs: 1}", "duplicate field `content`"},
      {"cron", "{content: a, every_secs: 0}", "invalid configuration: every_secs must be > 0"},
      {"cron", "{content: a, every_secs: 0, at: '07:30'}",
       "invalid configuration: set either 'every_secs' or 'at', not both"},
      {"cron", "{content: a}", "invalid configuration: cron requires 'every_secs' or 'at'"},
      {"cron", "{content: a, at: '24:00'}", "invalid configuration: at: invalid HH:MM '24:00': input is out of range"},
      {"cron", "{content: a, at: '07:30:00'}", "invalid configuration: at: invalid HH:MM '07:30:00': trailing input"},
      {"cron", "{content: a, at: noon}",
       "invalid configuration: at: invalid HH:MM 'noon': input contains invalid characters"},
      {"cron", "{content: a, at: '7:'}", "invalid configuration: at: invalid HH:MM '7:': premature end of input"},
      {"cron", "{content: 42, every_secs: 1}", "invalid type: integer `42`, expected a string"},
      {"cron", "{content: a, every_secs: -1}", "invalid type: integer `-1`, expected u64"},
      {"stdin", "~", ""},
      {"stdin", "{type: stdin, pipeline: p, extra: [1]}", ""},
      {"stdin", "5", "invalid type: integer `5`, expected struct StdinConfig"},
      {"file_read", "{path: f.txt, mode: whole}", ""},
      {"file_read", "~", "missing field `path`"},
      {"file_read", "{path: f, mode: Lines}", "unknown variant `Lines`, expected `lines` or `whole`"},
  };
  for (const auto& c : cases) {
    auto r = build(c.type, yaml(c.entry));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.entry << ": " << (r ? "" : r.error());
      if (r) {
        // The connector reports its plugin type here. The name of an entry is given only later, to
        // start().
        EXPECT_EQ((*r)->name(), c.type);
      }
    } else {
      // Fatal, because error() may not be read from a result that holds a connector.
      ASSERT_FALSE(r.has_value()) << c.entry;
      EXPECT_EQ(r.error(), c.error) << c.entry;
    }
  }
}

TEST(InboundFactories, DefaultsAndSchedules) {
  auto stdin_conn = must(build_stdin(yaml("~")));
  // The cast is unchecked and rests on build_stdin making a StdinConnector. The same holds for the
  // cron and file_read casts below.
  const auto& sc = static_cast<StdinConnector&>(*stdin_conn).config();
  // This default is why requests in other tests carry their text under "message" when the entry
  // sets no pipeline_input.
  EXPECT_EQ(sc.pipeline_input, "message");
  EXPECT_FALSE(sc.stream_id);

  auto cron = must(build_cron(yaml("{at: '7:30', content: hi}")));
  // std::get throws if the schedule holds the other alternative, so this line also checks that an
  // at entry becomes a CronAt. The one-digit hour of '7:30' is read as 7.
  const auto& at = std::get<CronAt>(static_cast<CronConnector&>(*cron).schedule());
  EXPECT_EQ(at.hour, 7);
  EXPECT_EQ(at.minute, 30);

  auto fr = must(build_file_read(yaml("{path: x}")));
  EXPECT_EQ(static_cast<FileReadConnector&>(*fr).config().mode, FileReadMode::Lines);
}

// ---- cron ----

// Sets the process's local zone for a test and puts the earlier one back.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv need not survive the
    // setenv calls that follow.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // Each test starts in UTC, whatever the machine's zone, so a test that sets no zone can
    // compare local times with UTC instants directly.
    zone("UTC");
  }
  void TearDown() override {
    // A variable that was not set before is removed again instead of being given a value. The
    // tzset call makes the C library take up the restored zone.
    if (saved_) ::setenv("TZ", saved_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }
  // localtime_r is not required to look at TZ again by itself, so tzset has to follow each change.
  // The zone is shared by the whole process, and code that reads local time on another thread
  // would see it change.
  static void zone(const char* name) {
    ::setenv("TZ", name, 1);
    ::tzset();
  }
  // Holds no value when TZ was not set, which differs from a variable set to an empty string.
  std::optional<std::string> saved_;
};

// The timestamp is dereferenced without a check, so the fields must form a valid date and time.
// The milliseconds are added afterwards, because the timestamp is built from whole seconds.
std::chrono::system_clock::time_point utc_in(int year, int month, int day, int h, int m, int s, int ms = 0) {
  auto t = core::Timestamp::from_utc(year, month, day, h, m, s);
  return std::chrono::system_clock::time_point(std::chrono::seconds(t->seconds)) + std::chrono::milliseconds(ms);
}
// Same as utc_in with the year fixed at 2026, the year whose clock changes the tables below are
// written for.
std::chrono::system_clock::time_point utc_on(int month, int day, int h, int m, int s, int ms = 0) {
  auto t = core::Timestamp::from_utc(2026, month, day, h, m, s);
  return std::chrono::system_clock::time_point(std::chrono::seconds(t->seconds)) + std::chrono::milliseconds(ms);
}
// A time on 10 March 2026, for tests where the date does not matter: utc(7, 30, 0, 500) is half a
// second after 07:30 that day.
std::chrono::system_clock::time_point utc(int h, int m, int s, int ms = 0) { return utc_on(3, 10, h, m, s, ms); }

TEST_F(ZoneTest, NextDailyOccurrence) {
  using std::chrono::seconds;
  const CronAt at{7, 30};
  EXPECT_EQ(wait_until_next(at, utc(7, 29, 0)), seconds(60));
  // An equal time counts as past: tomorrow.
  EXPECT_EQ(wait_until_next(at, utc(7, 30, 0)), seconds(86400));
  // Half a second past the time leaves 86399.5 seconds, so the fraction of the current second has
  // to be counted and not cut off.
  EXPECT_EQ(wait_until_next(at, utc(7, 30, 0, 500)), seconds(86400) - std::chrono::milliseconds(500));
  // One hour to midnight and seven and a half after it make 8 h 30 min, or 30600 seconds.
  EXPECT_EQ(wait_until_next(at, utc(23, 0, 0)), seconds(8 * 3600 + 30 * 60));
}

// A local time the clock jumps over fires at the first instant after the
// jump; one it passes twice fires at the first pass, and not at the second.
TEST_F(ZoneTest, DaylightSavingGapsAndOverlapsFireOnce) {
  struct Case {
    const char* zone;
    CronAt at;
    // Both are UTC instants, whatever the zone of the case, so the expected values do not pass
    // through the local time conversion under test.
    std::chrono::system_clock::time_point now, next;
  };
  // In the first row 06:59:57 UTC is 01:59:57 in New York, and 02:30 does not exist that day, so
  // the firing comes three seconds later, when the clock shows 03:00. The second row starts from
  // that firing and must get the next day's 02:30, which is 06:30 UTC in summer time. In the
  // autumn rows 06:10 UTC lies between the two passes of 01:30; the next firing is on the
  // following day, not twenty minutes later.
  const Case cases[] = {
      // New York: 02:00 EST becomes 03:00 EDT on 8 March 2026 (07:00 UTC).
      {"America/New_York", {2, 30}, utc_on(3, 8, 6, 59, 57), utc_on(3, 8, 7, 0, 0)},
      {"America/New_York", {2, 30}, utc_on(3, 8, 7, 0, 0), utc_on(3, 9, 6, 30, 0)},
      {"America/New_York", {2, 0}, utc_on(3, 8, 6, 30, 0), utc_on(3, 8, 7, 0, 0)},
      {"America/New_York", {3, 0}, utc_on(3, 8, 6, 30, 0), utc_on(3, 8, 7, 0, 0)},
      // 02:00 EDT becomes 01:00 EST on 1 November 2026 (06:00 UTC): 01:30
      // comes at 05:30 and again at 06:30 UTC.
      {"America/New_York", {1, 30}, utc_on(11, 1, 5, 29, 58), utc_on(11, 1, 5, 30, 0)},
      {"America/New_York", {1, 30}, utc_on(11, 1, 5, 30, 0), utc_on(11, 2, 6, 30, 0)},
      {"America/New_York", {1, 30}, utc_on(11, 1, 6, 10, 0), utc_on(11, 2, 6, 30, 0)},
      // Berlin: 02:00 CET becomes 03:00 CEST on 29 March 2026 (01:00 UTC).
      {"Europe/Berlin", {2, 15}, utc_on(3, 29, 0, 59, 0), utc_on(3, 29, 1, 0, 0)},
      // Lord Howe Island moves its clock by half an hour: 02:00 becomes
      // 02:30 on 4 October 2026 (15:30 UTC the day before).
      {"Australia/Lord_Howe", {2, 10}, utc_on(10, 3, 14, 0, 0), utc_on(10, 3, 15, 30, 0)},
      // Apia skipped 30 December 2011 whole: 29 December 23:59:59 (UTC-10)
      // was followed by 31 December 00:00 (UTC+14), 10:00 UTC. The skipped
      // date has no firing; the 31st fires once, at its own 12:00.
      {"Pacific/Apia", {12, 0}, utc_in(2011, 12, 29, 23, 0, 0), utc_in(2011, 12, 30, 22, 0, 0)},
      {"Pacific/Apia", {0, 0}, utc_in(2011, 12, 29, 23, 0, 0), utc_in(2011, 12, 30, 10, 0, 0)},
  };
  for (const Case& c : cases) {
    // The zone has to be set before the call, because next_daily_firing takes no zone and works in
    // the process's local time.
    zone(c.zone);
    // The result is optional. One without a value compares unequal to a time, so it fails the
    // check here instead of being dereferenced.
    EXPECT_EQ(next_daily_firing(c.at, c.now), c.next)
        << c.zone << " " << c.at.hour << ":" << c.at.minute << " from " << core::format_rfc3339(
               core::Timestamp{std::chrono::system_clock::to_time_t(c.now), 0});
  }
}

// Over a whole year, in zones with daylight saving (of an hour and of half
// an hour), each time of day on the half hour fires once on every local
// date: at that time when the date has it, else at the first instant after
// the jump.
TEST_F(ZoneTest, EveryLocalDateFiresOnceOverAYear) {
  using namespace std::chrono;
  for (const char* name : {"America/New_York", "Europe/Berlin", "Australia/Lord_Howe"}) {
    zone(name);
    for (int q = 0; q < 48; ++q) {
      // q counts the half hours of a day: q = 5 gives 02:30 and q = 47 gives 23:30.
      const CronAt at{q / 2, (q % 2) * 30};
      auto now = utc_on(1, 1, 0, 0, 0);
      // Empty until the first firing. That one falls on a date that depends on the zone's offset,
      // so it only sets the starting point for the checks.
      std::optional<std::int64_t> last_date;
      // Each round starts from the firing before it, so 366 rounds carry the search past the end
      // of the year and over both clock changes.
      for (int n = 0; n < 366; ++n) {
        auto next = next_daily_firing(at, now);
        ASSERT_TRUE(next.has_value());
        // A firing equal to now would leave the search standing still and fire twice for one
        // instant.
        ASSERT_GT(*next, now);
        std::time_t t = system_clock::to_time_t(*next);
        std::tm tm{};
        localtime_r(&t, &tm);
        // timegm reads the local fields as if they were UTC. The result is no real instant but a
        // count that follows the wall clock: 02:30 on a local date is 9000 seconds after a
        // multiple of 86400, whatever the zone's offset.
        const std::int64_t wall = timegm(&tm);
        const std::int64_t date = wall / 86400;
        // The wall clock value the firing would have if its date contained the configured time.
        const std::int64_t want = date * 86400 + at.hour * 3600 + at.minute * 60;
        // A different time is accepted only on the date right after the last one. On 8 March in
        // New York, for 02:30, the wall clock shows 03:00 at the firing and 01:59:59 one second
        // earlier, so the wanted time lies strictly between them. A firing that is merely late
        // fails, since its previous second is already past the wanted time.
        if (last_date && *last_date == date - 1 && wall != want) {
          // The date had no such time: the firing is the first instant after the jump.
          std::time_t before = t - 1;
          std::tm b{};
          localtime_r(&before, &b);
          EXPECT_LT(timegm(&b), want) << name << " " << q;
          EXPECT_GT(wall, want) << name << " " << q;
        } else if (last_date) {
          EXPECT_EQ(wall, want) << name << " " << q;
        }
        // Consecutive dates rule out both a date left out and a second firing on the same date.
        if (last_date) EXPECT_EQ(date, *last_date + 1) << name << " " << q << " " << n;
        last_date = date;
        now = *next;
      }
    }
  }
}

TEST(CronConnector, FiresOnTheGridNotAtStartAndStopsWhenCancelled) {
  ConnectorFixture f;
  // A one second period keeps the test short. The second entry has an hour's period, so any event
  // from it would come from a firing at start.
  auto conn = must(build_cron(yaml("{every_secs: 1, content: tick, pipeline: daily}")));
  auto idle = must(build_cron(yaml("{every_secs: 3600, content: never}")));
  // Taken before start(), so the time measured below covers the whole first period.
  const auto started = std::chrono::steady_clock::now();
  auto h = conn->start("clock", f.ctx());
  auto h_idle = idle->start("idle", f.ctx());
  ASSERT_TRUE(h && h_idle);
  EXPECT_EQ(h->name, "clock");
  EXPECT_EQ(h->plugin_type, "cron");

  // Each firing publishes a message and a request, so four events mean two firings.
  ASSERT_TRUE(eventually([&] { return f.stream("clock").size() >= 4; }));
  // The first firing came a period after start, not at start.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  auto evs = f.stream("clock");
  EXPECT_EQ(user_text(evs[0]), "tick");
  EXPECT_EQ(as_request(evs[1])->inputs, (events::StringMap{{"message", "tick"}}));
  // Events 0 and 2 are the messages of two firings: each firing is an inbound message of its own
  // with a new correlation id.
  EXPECT_NE(evs[0].correlation_id, evs[2].correlation_id);

  // Cancelling one entry leaves the other running; both end promptly.
  h->cancel.request_stop();
  EXPECT_TRUE(h->task.join_for(std::chrono::seconds(5)));
  // The stop belongs to one handle. Had it reached both tasks, the idle one would be finished by
  // now.
  EXPECT_FALSE(h_idle->task.finished());
  h_idle->cancel.request_stop();
  // The idle task is about an hour from its first firing, so ending within five seconds shows that
  // a stop interrupts the wait.
  EXPECT_TRUE(h_idle->task.join_for(std::chrono::seconds(5)));
  EXPECT_TRUE(f.stream("idle").empty());
}

// ---- stdin ----

struct Pipe {
  // -1 marks an end that is not open, so that it is never closed.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_write();
    if (r >= 0) ::close(r);
  }
  // Runs on the test's own thread, so the text has to fit into the pipe's buffer. A short write
  // counts as a failure.
  void write(std::string_view s) { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Closing the write end is what gives the reader its end of input. Resetting w makes a second
  // call, such as the destructor's, do nothing.
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

TEST(StdinConnector, LinesThroughAPipeBecomeMessages) {
  ConnectorFixture f;
  // Declared before the handle, so the descriptor is still open while the handle is destroyed.
  Pipe p;
  auto conn = must(build_stdin(yaml("{pipeline: chat}"), p.r));
  auto h = conn->start("console", f.ctx());
  ASSERT_TRUE(h);
  // "hello" loses its "\r", and the line holding only "\r\n" is empty and skipped. In the next
  // write two blanks are kept as a message, because only empty lines are skipped. The line of
  // three "\r" becomes empty once they are stripped and is skipped too.
  p.write("hello\r\n\r\n");
  p.write("  \n\r\r\r\nwor");
  // Waits for the pairs of "hello" and of the two blanks. "wor" went out in the same write as the
  // blanks, so the last line reaches the connector in two parts.
  ASSERT_TRUE(eventually([&] { return f.stream("console").size() >= 4; }));
  p.write("ld");
  // "world" has no line feed, so only the end of input completes it. It must still be published
  // before the task ends.
  p.close_write();
  EXPECT_TRUE(h->task.join_for(std::chrono::seconds(10)));

  auto evs = f.stream("console");
  ASSERT_EQ(evs.size(), 6u);
  const char* texts[] = {"hello", "  ", "world"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(user_text(evs[2 * i]), texts[i]);
    ASSERT_TRUE(as_request(evs[2 * i + 1]));
    EXPECT_EQ(as_request(evs[2 * i + 1])->inputs, (events::StringMap{{"message", texts[i]}}));
    EXPECT_EQ(evs[2 * i].correlation_id, evs[2 * i + 1].correlation_id);
    EXPECT_EQ(evs[2 * i].source, "console");
  }
}

TEST(StdinConnector, EndOfInputAndCancellationEndTheTaskPromptly) {
  ConnectorFixture f;
  {
    Pipe p;
    p.close_write();
    // The connector is a temporary and is gone once start() has returned, so the running task must
    // not depend on it.
    auto h = must(build_stdin(yaml("~"), p.r))->start("in", f.ctx());
    EXPECT_TRUE(h->task.join_for(std::chrono::seconds(10)));
    h->cancel.request_stop();  // no effect on an ended task
  }
  Pipe p;  // kept open: the read waits
  auto h = must(build_stdin(yaml("~"), p.r))->start("in", f.ctx());
  // Gives the task time to reach its read, so that the stop has a waiting read to interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  h->cancel.request_stop();
  EXPECT_TRUE(h->task.join_for(std::chrono::seconds(5)));
  EXPECT_TRUE(f.all().empty());
}

// ---- file_read ----

class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/velk_file_read_XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    f.root = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(f.root); }
  void put(const std::string& rel, std::string_view content) {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before a connector is started on it.
    std::ofstream(f.root / rel, std::ios::binary) << content;
  }
  // Leaves out pipeline requests, so the texts can be compared whether or not the entry names a
  // pipeline.
  std::vector<std::string> texts(const std::string& stream) {
    std::vector<std::string> out;
    for (const auto& e : f.stream(stream)) {
      if (e.kind.is<events::UserMessageReceived>()) out.push_back(user_text(e));
    }
    return out;
  }
  ConnectorFixture f;
};

TEST_F(FileReadTest, LinesAndWholeModes) {
  // By lines this gives "a", an empty line that is skipped, "b" with both "\r" removed, and "c",
  // which needs no line feed.
  const std::string text = "a\r\n\r\nb\r\r\nc";
  put("in.txt", text);
  put("empty.txt", "");
  // Whole mode publishes the content unchanged, carriage returns included, and sends one message
  // with empty text for an empty file, where lines mode sends none.
  struct Case {
    std::string entry, name;
    std::vector<std::string> expected;
  } cases[] = {
      {"{path: in.txt}", "lines", {"a", "b", "c"}},
      {"{path: in.txt, mode: whole}", "whole", {text}},
      {"{path: empty.txt}", "empty_lines", {}},
      {"{path: empty.txt, mode: whole}", "empty_whole", {""}},
      {"{path: '" + (f.root / "in.txt").string() + "', stream_id: abs}", "absolute", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    auto h = must(build_file_read(yaml(c.entry)))->start(c.name, f.ctx());
    ASSERT_TRUE(h) << c.entry;
    EXPECT_EQ(h->plugin_type, "file_read");
    EXPECT_TRUE(h->task.join_for(std::chrono::seconds(10)));
    // The last case sets stream_id, so its events are on "abs" and not on the stream named after
    // the connector.
    EXPECT_EQ(texts(c.name == "absolute" ? "abs" : c.name), c.expected) << c.entry;
  }
}

TEST_F(FileReadTest, EveryLineGetsItsOwnRequest) {
  put("jobs.txt", "one\ntwo\n");
  auto h = must(build_file_read(yaml("{path: jobs.txt, pipeline: work, pipeline_input: task}")))->start("jobs", f.ctx());
  EXPECT_TRUE(h->task.join_for(std::chrono::seconds(10)));
  auto evs = f.stream("jobs");
  // Two lines give two pairs; the line feed at the end of the file does not start a third line.
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(as_request(evs[3])->inputs, (events::StringMap{{"task", "two"}}));
  EXPECT_EQ(evs[0].correlation_id, evs[1].correlation_id);
  EXPECT_EQ(evs[2].correlation_id, evs[3].correlation_id);
  EXPECT_NE(evs[0].correlation_id, evs[2].correlation_id);
}

TEST_F(FileReadTest, UnreadableFilesRefuseTheStart) {
  // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 is not a valid second byte.
  put("bad.txt", "ok\n\xc3\x28\n");
  std::filesystem::create_directory(f.root / "dir");
  // An ordinary open for reading would wait for a writer, so start() has to recognise the fifo
  // without waiting on it.
  ASSERT_EQ(::mkfifo((f.root / "fifo").c_str(), 0600), 0);  // nobody writes to it
  const std::string root = f.root.string();
  // The messages carry the resolved path, not the one in the entry. Bad UTF-8 refuses a whole-mode
  // file, since there is no single line to leave out. A device such as /dev/zero has no end to
  // read to and is refused for its type.
  struct Case {
    std::string entry, expected;
  } cases[] = {
      {"{path: missing.txt}", "cannot read " + root + "/missing.txt: No such file or directory"},
      {"{path: bad.txt, mode: whole}", "cannot read " + root + "/bad.txt: stream did not contain valid UTF-8"},
      {"{path: dir}", "cannot read " + root + "/dir: Is a directory"},
      {"{path: fifo}", "cannot read " + root + "/fifo: not a regular file"},
      {"{path: fifo, mode: whole}", "cannot read " + root + "/fifo: not a regular file"},
      {"{path: /dev/zero}", "cannot read /dev/zero: not a regular file"},
  };
  for (const auto& c : cases) {
    // The refusal comes from start() itself, so the caller gets an error and no handle.
    auto r = must(build_file_read(yaml(c.entry)))->start("r", f.ctx());
    ASSERT_FALSE(r.has_value()) << c.entry;
    EXPECT_EQ(r.error().kind(), ConnectorError::Kind::InvalidConfig);
    EXPECT_EQ(r.error().message(), "invalid configuration: file_read 'r': " + c.expected);
  }
  EXPECT_TRUE(f.all().empty());
}

// ---- lines: bad ones skipped and said, the rest read ----

// The lines of `input` cut by a reader, as "kind number text".
std::vector<std::string> cut(std::string_view input, std::uint64_t max, const std::vector<std::size_t>& pieces) {
  LineReader reader(max);
  std::vector<std::string> out;
  auto take = [&](const LineReader::Line& l) {
    const char* kind = l.kind == LineReader::Line::Kind::Text ? "text" : l.kind == LineReader::Line::Kind::NotUtf8 ? "utf8" : "long";
    // Skipped lines carry no text, so their expected entries end after the number and a blank.
    out.push_back(std::string(kind) + " " + std::to_string(l.number) + " " + l.text);
  };
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.size(); ++i) {
    // The sizes are used in rotation and the last piece is cut to what is left. At least one size
    // must be above zero, or the loop would not advance.
    const std::size_t n = std::min(pieces[i % pieces.size()], input.size() - at);
    // One piece may complete several lines or none, so all finished lines are taken out before the
    // next piece goes in.
    reader.feed(input.substr(at, n));
    at += n;
    while (auto l = reader.next()) take(*l);
  }
  // Gives the last line when the input does not end in a line feed.
  if (auto l = reader.finish()) take(*l);
  return out;
}

TEST(LineReader, SameLinesHoweverTheInputIsCut) {
  const std::string input = "one\r\n\nbad\xff\r\n0123456789abc\n0123456789\r\r\nx\xc3\x28\n" +
                            std::string(100, 'z') + "\ntwo\n\xe2\x82\xac\n0123456789ab\r\n0123456789ab\r\r\n" +
                            std::string(40, 'y');
  // A line of exactly the bound ended by "\r\n" is within it (the "\r" is
  // the terminator's); a further "\r" counts.
  const std::vector<std::string> expected = {
      "text 1 one", "text 2 ", "utf8 3 ", "long 4 ", "text 5 0123456789", "utf8 6 ", "long 7 ", "text 8 two",
      "text 9 \xe2\x82\xac", "text 10 0123456789ab", "long 11 ", "long 12 ",
  };
  EXPECT_EQ(cut(input, 12, {input.size()}), expected);
  EXPECT_EQ(cut(input, 12, {1}), expected);
  // Random cuts (a fixed seed, so a failure repeats).
  std::mt19937 rng(4242);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> pieces;
    // Sizes run from 1 to 30, never 0, so pieces end inside lines as well as beyond them.
    for (int i = 0; i < 8; ++i) pieces.push_back(1 + rng() % 30);
    EXPECT_EQ(cut(input, 12, pieces), expected) << "round " << round;
  }
  // A final line within the bound, and none after a last line feed.
  EXPECT_EQ(cut("a\nb", 12, {1}), (std::vector<std::string>{"text 1 a", "text 2 b"}));
  EXPECT_EQ(cut("a\n", 12, {1}), (std::vector<std::string>{"text 1 a"}));
}

// What a connector says, read back from a file standing in for standard error.
struct Said {
  // tmpfile removes the file when it is closed, so nothing is left behind.
  std::FILE* file = std::tmpfile();
  ~Said() { std::fclose(file); }
  // Reads through the same FILE the connector writes to, so it is called after the connector's
  // task has ended.
  std::string text() const {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) out.append(buf, n);
    return out;
  }
};

TEST_F(FileReadTest, LinesThatAreNotUtf8OrTooLongAreSkippedAndSaidByBothReaders) {
  // The last line has 17 bytes, one over the bound used below, and no line feed, so it is found
  // too long only at the end of the input.
  const std::string input = "one\nbad\xff\n" + std::string(40, 'x') + "\nthree\n" + std::string(17, 'y');
  put("in.txt", input);
  for (std::string type : {"stdin", "file_read"}) {
    // A new store for each reader, since both use the stream "in".
    ConnectorFixture fx;
    Said said;
    auto ctx = fx.ctx();
    ctx.err = said.file;
    Pipe p;
    auto h = type == "stdin"
                 ? must(build_stdin(yaml("{max_line_bytes: 16}"), p.r))->start("in", ctx)
                 : must(build_file_read(yaml("{path: '" + (f.root / "in.txt").string() + "', max_line_bytes: 16}")))
                       ->start("in", ctx);
    ASSERT_TRUE(h) << type;
    if (type == "stdin") {
      p.write(input);
      p.close_write();
    }
    EXPECT_TRUE(h->task.join_for(std::chrono::seconds(10))) << type;
    std::vector<std::string> texts;
    // No pipeline is configured, so the stream holds messages only and needs no filter.
    for (const auto& e : fx.stream("in")) texts.push_back(user_text(e));
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "three"})) << type;
    // The numbers count every line of the input, skipped ones included, so they match what an
    // editor shows for the file.
    EXPECT_EQ(said.text(), "connector 'in' (" + type + "): line 2 is not valid UTF-8: skipped\n" +
                               "connector 'in' (" + type + "): line 3 is longer than 16 bytes: dropped\n" +
                               "connector 'in' (" + type + "): line 5 is longer than 16 bytes: dropped\n")
        << type;
  }
  // The bound is checked when the entry is built, before anything is read.
  auto zero = build_stdin(yaml("{max_line_bytes: 0}"));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), "invalid configuration: max_line_bytes must be at least 1");
}

TEST_F(FileReadTest, CancelledBeforeTheLinesAreOut) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "line " + std::to_string(i) + "\n";
  put("many.txt", many);
  // Slow every append down so that the cancellation lands between lines.
  f.store->refuse = [](const events::Event&) {
    // 20000 appends of at least 200 microseconds take four seconds or more, while the stop is
    // requested soon after the first message is seen. Returning false refuses nothing.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return false;
  };
  auto h = must(build_file_read(yaml("{path: many.txt}")))->start("bulk", f.ctx());
  ASSERT_TRUE(eventually([&] { return !f.stream("bulk").empty(); }));
  h->cancel.request_stop();
  EXPECT_TRUE(h->task.join_for(std::chrono::seconds(5)));
  auto n = f.stream("bulk").size();
  EXPECT_GT(n, 0u);
  // Fewer events than lines shows that the task looks at the stop between lines and does not
  // publish the rest first.
  EXPECT_LT(n, 20000u);
}

}  // namespace
}  // namespace velk::connectors
