/*
 * Checks the SQLite event store from opening and migrating files, through appends with per-stream
 * sequences and a hash chain, to verification and the read queries. Many tests write through the
 * store, then use a raw connection to the same file to inspect or damage columns, and expect the
 * store's next call to report an exact result. Each row's hash covers its id, its text and the
 * previous hash of its stream, which is what lets verification name a broken row. The DISABLED
 * tests are bodies for child processes: a parent spawns this binary and then creates a go file
 * that releases the children together.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "connectors/cursor_store.hpp"
#include "core/sqlite.hpp"
#include "events/event.hpp"
#include "events/store/factory.hpp"
#include "events/store/sql.hpp"
#include "events/store/sqlite.hpp"
#include "raw_db.hpp"
#include "store_test_util.hpp"

namespace fs = std::filesystem;
using namespace velk::events;
using velk::testing::RawDb;
using velk::testing::TempDir;

namespace {

// The largest signed value is 9223372036854775807; adding one after the cast to unsigned avoids
// signed overflow and gives 9223372036854775808, the smallest argument that SQLite's 64-bit signed
// integers cannot hold.
constexpr std::uint64_t kAboveI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;

// The source is fixed to "engine", which the tests that compare sources or write rows by hand rely
// on. No correlation id is set, so that column is NULL unless a test fills it in.
Event workflow_event(const std::string& stream, bool success = true) {
  return Event::create(stream, WorkflowCompleted{.success = success}, "engine");
}

// A failed opening is recorded as a test failure but does not stop the test; the caller then gets
// a null pointer, so a test that goes on to use the store should assert on it first.
EventStorePtr open_at(const fs::path& path) {
  auto s = open_store(StoreBackend::sqlite(path));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// Takes the event by reference because append writes the assigned sequence into it. On failure it
// returns 0, which cannot be mistaken for a stored sequence, since a stream's first event gets 1.
std::uint64_t append_ok(EventStore& store, Event& ev) {
  auto r = store.append(ev);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(0);
}

void expect_connection_error(const StoreError& e) { EXPECT_EQ(e.kind(), StoreError::Kind::Connection) << e.message(); }

// What verify_chain said: a chain break ends with the store's file, which is
// checked and left out; any other error as its message.
std::string chain_said(const StoreResult<std::uint64_t>& r, const fs::path& file) {
  if (r) return "intact";
  const std::string said = r.error().message();
  if (r.error().kind() != StoreError::Kind::Chain) return said;
  // The message carries the absolute path even when the store was opened by another spelling, so
  // the expected ending is built from the absolute form as well.
  const std::string place = " in " + fs::absolute(file).string();
  EXPECT_TRUE(said.ends_with(place)) << said;
  // When the ending is not there the whole message is returned, so the comparison that follows
  // shows it in full instead of a wrongly cut text.
  return said.ends_with(place) ? said.substr(0, said.size() - place.size()) : said;
}

}  // namespace

// ---- opening ----------------------------------------------------------------

TEST(EventStoreOpen, NewFileLayoutWalAndReopen) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = open_at(path);
  ASSERT_TRUE(store);

  // Opened after the store, so the file and its schema already exist and this connection only
  // looks at what the store made.
  RawDb raw(path);
  std::vector<std::string> columns;
  // Sorting by cid gives the columns in table order, so a column added in another place fails the
  // comparison as much as a missing one does.
  for (auto& row : raw.query("SELECT name FROM pragma_table_info('events') ORDER BY cid")) columns.push_back(*row[0]);
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "event_id", "stream_id", "sequence", "timestamp", "kind_tag",
                                               "data", "correlation_id", "causation_id", "source", "prev_hash",
                                               "hash"}));
  // The name pattern keeps out the indexes SQLite creates by itself for unique constraints, whose
  // names begin with sqlite_autoindex.
  auto indexes = raw.query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name");
  ASSERT_EQ(indexes.size(), 3u);
  EXPECT_EQ(*indexes[0][0], "idx_events_correlation");
  EXPECT_EQ(*indexes[1][0], "idx_events_kind");
  EXPECT_EQ(*indexes[2][0], "idx_events_stream_seq");
  // WAL mode is recorded in the database file, so a connection that never asked for it still
  // reports it.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");

  auto ev = workflow_event("s");
  append_ok(*store, ev);
  // A second store on the same file has a connection of its own and sees the same rows.
  auto second = open_at(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->count("s", std::nullopt).value(), 1u);
  // Opening the file a second time must not add the two hash columns again, so the count stays at
  // 12.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_table_info('events')"), "12");
}

TEST(EventStoreOpen, Failures) {
  TempDir dir;
  // Missing directory: refused, and it opens once the directory exists.
  // What is wrong is said with the store's path, without "connection error".
  const auto nested = dir.path() / "missing" / "events.db";
  auto missing = open_store(StoreBackend::sqlite(nested));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StoreError::Kind::File);
  EXPECT_EQ(missing.error().message(),
            nested.string() + ": its folder " + nested.parent_path().string() + " does not exist");
  // The refusal must not create the folder as a side effect; otherwise a mistyped path would
  // quietly start a new, empty store.
  EXPECT_FALSE(fs::exists(nested.parent_path()));
  fs::create_directories(nested.parent_path());
  // The same path opens once its folder exists, which shows that the folder alone was the reason
  // for the refusal and that the file itself is made on demand.
  EXPECT_TRUE(open_store(StoreBackend::sqlite(nested)));

  // Not a database.
  const auto junk = dir.path() / "junk.db";
  // The content is long enough to hold a database header but is not one, so SQLite answers that
  // the file is not a database.
  std::ofstream(junk) << std::string(8192, 'j');
  auto bad = open_store(StoreBackend::sqlite(junk));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::File);
  EXPECT_EQ(bad.error().message(),
            junk.string() + " is not an event store: it is no SQLite database (file is not a database)");
  // A folder where the file should be.
  fs::create_directory(dir.path() / "folder.db");
  auto folder = open_store(StoreBackend::sqlite(dir.path() / "folder.db"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), (dir.path() / "folder.db").string() + " is a folder, not an event store file");

  // Postgres is recognised but never opened.
  auto pg = StoreBackend::postgres("postgres://u:secret@h/db");
  // The synchronous call points to the asynchronous one, and that one in turn says that Postgres
  // is not compiled in. Neither message repeats the connection string, which may hold a password.
  auto sync = open_store(pg);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().message(), "connection error: Postgres backend requires async open — use open_store_async");
  auto async = open_store_async(pg);
  ASSERT_FALSE(async);
  EXPECT_EQ(async.error().message(), "connection error: " + std::string(kPostgresNotCompiled));
}

TEST(EventStoreOpen, UriFileName) {
  TempDir dir;
  const auto path = dir.path() / "uri.db";
  // With mode=rwc SQLite creates the file if it is missing. The check on the bare path below shows
  // that the text was read as a URI and not used whole as a file name.
  auto store = open_store(StoreBackend::sqlite("file:" + path.string() + "?mode=rwc"));
  ASSERT_TRUE(store) << store.error().message();
  auto ev = workflow_event("s");
  EXPECT_EQ(append_ok(**store, ev), 1u);
  EXPECT_TRUE(fs::exists(path));
}

TEST(EventStoreOpen, MigratesTenColumnFileInPlace) {
  TempDir dir;
  const auto path = dir.path() / "old.db";
  std::vector<Event> old_events = {workflow_event("run"), workflow_event("run", false), workflow_event("other")};
  {
    // The inner scope closes this connection before the store opens the file, so the migration
    // does not have to compete with it.
    RawDb raw(path);
    // This base schema has ten columns; the store adds prev_hash and hash when it opens the file,
    // which makes the 12 counted below.
    ASSERT_EQ(raw.exec(std::string(sql::kSchema)), "");
    std::uint64_t seq_run = 0, seq_other = 0;
    for (auto& ev : old_events) {
      // Sequences are counted per stream, as the store would do it: the two "run" events get 1 and
      // 2, and the one in "other" gets 1.
      std::uint64_t seq = ev.stream_id == "run" ? ++seq_run : ++seq_other;
      std::string sql = "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, correlation_id, "
                        "causation_id, source) VALUES ('" + ev.id.to_string() + "', '" + ev.stream_id + "', " +
                        std::to_string(seq) + ", '2025-03-01T12:00:00+00:00', 'workflow_completed', '" + ev.to_json() +
                        "', NULL, NULL, 'engine')";
      ASSERT_EQ(raw.exec(sql), "");
    }
  }
  auto store = open_at(path);
  ASSERT_TRUE(store);
  {
    RawDb raw(path);
    // The migration happens while the store opens, so a fresh raw connection already sees the new
    // layout, with the three old rows still there and no hash computed for them.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM pragma_table_info('events')"), "12");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM events WHERE prev_hash = '' AND hash = ''"), "3");
  }
  auto read = store->read_stream("run", 0);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].id, old_events[0].id);
  EXPECT_EQ((*read)[1].sequence, 2u);

  // New appends continue the stream; an older stream can never verify.
  auto fresh = workflow_event("run");
  // The stream already holds sequences 1 and 2 from before the migration, so the next one is 3
  // although those rows have no hashes.
  EXPECT_EQ(append_ok(*store, fresh), 3u);
  auto verified = store->verify_chain("run");
  ASSERT_FALSE(verified);
  // Old rows were stored without a hash, so the check fails on the first of them. The computed
  // value is left open here because only the start and the end of the message matter.
  EXPECT_TRUE(verified.error().text().starts_with("Hash chain broken at event " + old_events[0].id.to_string() +
                                                  ": hash mismatch (computed '"))
      << verified.error().text();
  EXPECT_EQ(verified.error().kind(), StoreError::Kind::Chain);
  EXPECT_TRUE(verified.error().text().ends_with("', stored '') in " + fs::absolute(path).string()))
      << verified.error().text();

  // Later openings have nothing left to do.
  store.reset();
  // The file now has the full layout, and opening it again must neither fail on the existing
  // columns nor touch the rows: two old ones and one new give 3.
  auto again = open_at(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->count("run", std::nullopt).value(), 3u);
}

TEST(EventStoreOpen, RefusesFileWithPrevHashButNoHash) {
  TempDir dir;
  const auto path = dir.path() / "half.db";
  {
    RawDb raw(path);
    ASSERT_EQ(raw.exec(std::string(sql::kSchema)), "");
    // One hash column without the other gives an eleven-column table that is neither the old
    // layout nor the current one. The store has to refuse it with a file error naming the column
    // instead of half migrating it.
    ASSERT_EQ(raw.exec("ALTER TABLE events ADD COLUMN prev_hash TEXT NOT NULL DEFAULT ''"), "");
  }
  auto store = open_store(StoreBackend::sqlite(path));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), StoreError::Kind::File);
  EXPECT_TRUE(store.error().text().starts_with(path.string() + ": ")) << store.error().text();
  EXPECT_NE(store.error().text().find("prev_hash"), std::string::npos) << store.error().text();
}

// ---- append and the hash chain ----------------------------------------------

TEST(EventStoreAppend, SequencesAndChainLinks) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = open_at(path);
  std::vector<Event> run;
  for (int i = 0; i < 3; ++i) {
    run.push_back(workflow_event("run"));
    EXPECT_EQ(append_ok(*store, run.back()), static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(run.back().sequence, static_cast<std::uint64_t>(i + 1));
    // Events of other streams are stored in between, so the rows of "run" are not neighbours in
    // the table: they get row ids 1, 3 and 5. Their sequences and links must follow the stream and
    // not the table.
    auto other = workflow_event(i % 2 ? "other-a" : "other-b");
    append_ok(*store, other);
  }
  // An event that already carries a sequence gets its stream's next one; its
  // stored text keeps what it carried.
  auto seven = workflow_event("fresh");
  // The carried 7 is ignored for the row, which gets sequence 1 as the first of its stream, but it
  // stays in the stored text because that text is written as the event was given.
  seven.sequence = 7;
  const std::string seven_json = seven.to_json();
  EXPECT_EQ(append_ok(*store, seven), 1u);

  RawDb raw(path);
  auto rows = raw.query("SELECT event_id, data, prev_hash, hash, sequence, timestamp, kind_tag, correlation_id "
                        "FROM events WHERE stream_id = 'run' ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  std::string prev;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(*rows[i][0], run[i].id.to_string());
    // Append has set the sequence in the caller's event, while the stored text was made with the 0
    // it had before. The copy puts the 0 back so that the two texts can be compared.
    EXPECT_EQ(*rows[i][1], [&] { auto c = run[i]; c.sequence = 0; return c.to_json(); }());
    // Follows the chain by hand: each row must carry the hash of the row before it in the stream,
    // and the first row has no predecessor, so its prev_hash is empty.
    EXPECT_EQ(*rows[i][2], prev);
    EXPECT_EQ(*rows[i][3], chain_hash(*rows[i][0], *rows[i][1], prev));
    // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal characters.
    EXPECT_EQ(rows[i][3]->size(), 64u);
    EXPECT_EQ(*rows[i][4], std::to_string(i + 1));
    EXPECT_TRUE(rows[i][5]->ends_with("+00:00"));
    EXPECT_EQ(*rows[i][6], "workflow_completed");
    EXPECT_FALSE(rows[i][7].has_value());
    prev = *rows[i][3];
  }
  EXPECT_EQ(raw.one("SELECT data FROM events WHERE stream_id = 'fresh'"), seven_json);
  EXPECT_EQ(store->verify_chain("run").value(), 3u);
  // A stream without events counts as intact with 0 events checked; it is not an error.
  EXPECT_EQ(store->verify_chain("nothing-here").value(), 0u);
}

TEST(EventStoreAppend, ChainHashIsSha256OfTheJoinedTexts) {
  // SHA-256("abc") split over the three parts.
  EXPECT_EQ(chain_hash("a", "b", "c"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EventStoreAppend, DuplicateIdFailsAndChangesNothing) {
  TempDir dir;
  auto store = open_at(dir.path() / "events.db");
  auto first = workflow_event("s");
  append_ok(*store, first);
  auto copy = first;
  // Clearing the sequence lets the check below tell that a failed append leaves the caller's event
  // unnumbered.
  copy.sequence = 0;
  auto again = store->append(copy);
  ASSERT_FALSE(again);
  expect_connection_error(again.error());
  // The text names the column with the unique constraint, so the failure is known to come from the
  // repeated id and not from a lock or a clash of sequences.
  EXPECT_NE(again.error().text().find("events.event_id"), std::string::npos) << again.error().text();
  EXPECT_EQ(copy.sequence, 0u);
  EXPECT_EQ(store->count("s", std::nullopt).value(), 1u);
  auto next = workflow_event("s");
  // The refused event used up no sequence: after the one stored event the next gets 2, and the
  // chain links straight from 1 to 2.
  EXPECT_EQ(append_ok(*store, next), 2u);
  EXPECT_EQ(store->verify_chain("s").value(), 2u);
}

TEST(EventStoreAppend, ConcurrentAppendsFromThreads) {
  TempDir dir;
  auto store = open_at(dir.path() / "events.db");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads with 50 events each compete for one stream, so the store must hand out 1 to
      // 200 without a gap or a repeat.
      for (int i = 0; i < 50; ++i) {
        auto ev = workflow_event("shared");
        ASSERT_TRUE(store->append(ev));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto events = store->read_stream("shared", 0).value();
  ASSERT_EQ(events.size(), 200u);
  // The events come back in sequence order, so position i must hold sequence i + 1; a lost or
  // doubled number would shift each one after it.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i + 1);
  EXPECT_EQ(store->verify_chain("shared").value(), 200u);
}

// Appends from many threads at once are committed in groups: each event gets
// its own sequence and chain link in each caller's order, is visible to
// another connection when its append returns, and a failing event fails its
// own caller only.
TEST(EventStoreAppend, GroupedAppendsKeepOrderVisibilityAndIsolateFailures) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = open_at(path);
  auto other = open_at(path);  // a second connection
  // Odd rounds go to the thread's own stream and even ones to the shared stream, so each thread
  // puts 30 events into either. The shared stream ends with 8 * 30 = 240 events.
  constexpr int kThreads = 8, kEach = 60;
  // The call id "t-i" and the duration i are the event's label: the check at the end reads the
  // thread and its round back from them, since the order in the store is all that is left by then.
  auto tagged = [](const std::string& stream, int t, int i) {
    return Event::create(stream,
                         ToolCallCompleted{.call_id = fmt::format("{}-{}", t, i), .result = "r",
                                           .result_preview = "r", .is_error = false,
                                           .duration_ms = static_cast<std::uint64_t>(i)},
                         "test");
  };
  std::vector<std::thread> threads;
  // The threads add to atomic counters instead of asserting, and the main thread compares the
  // totals once they have joined.
  std::atomic<int> failures_seen{0}, wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = fmt::format("own-{}", t);
      std::optional<Event> stored;
      for (int i = 0; i < kEach; ++i) {
        auto ev = tagged(i % 2 ? own : "shared", t, i);
        auto seq = store->append(ev);
        // The returned sequence and the one written into the event must agree, because callers may
        // use either.
        if (!seq || ev.sequence != *seq) ++wrong;
        // Committed before the call returned: another connection sees it.
        if (seq && other->last_sequence(ev.stream_id).value_or(0) < *seq) ++wrong;
        // Round 0 has nothing stored yet, so the retries happen at rounds 10 to 50. At round 10,
        // for example, the event offered again is the one from round 9.
        if (i % 10 == 0 && stored) {
          // The same event again: refused, for this caller alone.
          Event copy = *stored;
          copy.sequence = 0;
          auto again = store->append(copy);
          // The refusal must be about the repeated id and must leave the copy at sequence 0. An
          // error that belongs to another caller in the same group would fail this test.
          if (again || copy.sequence != 0 || again.error().text().find("events.event_id") == std::string::npos)
            ++wrong;
          else
            ++failures_seen;
        }
        stored = ev;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Five retries in each of the 8 threads give 8 * (60 / 10 - 1) = 40 refusals.
  EXPECT_EQ(failures_seen.load(), kThreads * (kEach / 10 - 1));  // at i = 10, 20, ..., 50

  // Each stream gapless and chained; each thread's events in its own order.
  auto check = [&](const std::string& stream, std::size_t expected) {
    auto events = store->read_stream(stream, 0).value();
    ASSERT_EQ(events.size(), expected) << stream;
    std::map<int, int> last_index;
    for (std::size_t k = 0; k < events.size(); ++k) {
      EXPECT_EQ(events[k].sequence, k + 1) << stream;
      const auto& p = *events[k].kind.get_if<ToolCallCompleted>();
      const int t = std::stoi(p.call_id.substr(0, p.call_id.find('-')));
      const int i = static_cast<int>(p.duration_ms);
      // The first event seen from a thread sets its starting index. Each later one must have a
      // higher index, since a thread offers its next event after the previous append has returned.
      auto [it, fresh] = last_index.try_emplace(t, i);
      if (!fresh) {
        EXPECT_LT(it->second, i) << stream << " thread " << t;
        it->second = i;
      }
    }
    EXPECT_EQ(store->verify_chain(stream).value(), expected) << stream;
  };
  // The shared stream got the even rounds, 8 * 60 / 2 = 240 events; each thread's own stream got
  // its 30 odd ones.
  check("shared", static_cast<std::size_t>(kThreads * kEach / 2));
  for (int t = 0; t < kThreads; ++t) check(fmt::format("own-{}", t), kEach / 2);
}

// Helper run in a child process by AppendsFromTwoProcessesStayGapless.
TEST(StoreChildProcess, DISABLED_Append) {
  // GoogleTest leaves DISABLED_ tests out of a normal run. The environment check also makes this
  // one skip when disabled tests are run by hand, where there is no parent to supply the settings.
  const char* db = std::getenv("VELK_CHILD_DB");
  if (db == nullptr) GTEST_SKIP() << "only run as a child process";
  const std::string go = std::getenv("VELK_CHILD_GO");
  const int n = std::atoi(std::getenv("VELK_CHILD_COUNT"));
  // The store is opened before waiting for the go file, so the processes compete over appends and
  // not over opening.
  auto store = open_store(StoreBackend::sqlite(db));
  ASSERT_TRUE(store) << store.error().message();
  while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < n; ++i) {
    auto ev = workflow_event(std::getenv("VELK_CHILD_STREAM"));
    auto r = (*store)->append(ev);
    ASSERT_TRUE(r) << r.error().message();
  }
}

TEST(EventStoreAppend, AppendsFromTwoProcessesStayGapless) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  ASSERT_TRUE(open_at(path));  // create the file and its schema first
  const auto go = dir.path() / "go";
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    pid_t pid = velk::testing::spawn_self_test(
        "StoreChildProcess.DISABLED_Append",
        {{"VELK_CHILD_DB", path.string()}, {"VELK_CHILD_GO", go.string()}, {"VELK_CHILD_COUNT", "500"},
         {"VELK_CHILD_STREAM", "contended"}});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  // Gives the children time to start and reach their wait. A child that is late finds the go file
  // already there and begins at once, so the result does not depend on the pause, only how much
  // the two overlap.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ofstream(go) << "go";
  // A child runs a single test and its exit code reports the outcome, so 0 means that each of its
  // appends succeeded.
  for (pid_t pid : children) EXPECT_EQ(velk::testing::wait_child(pid), 0);

  auto store = open_at(path);
  auto events = store->read_stream("contended", 0).value();
  ASSERT_EQ(events.size(), 1000u);
  // Asserting stops at the first gap; carrying on would report up to a thousand shifted sequences
  // for one missing number.
  for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].sequence, i + 1);
  EXPECT_EQ(store->verify_chain("contended").value(), 1000u);
  EXPECT_EQ(store->last_sequence("contended").value(), 1000u);
}

// Helper run in a child process by FreshFilesOpenInManyProcessesAtOnce: waits
// for the go file, then opens the event store and the cursor store of the
// same project and writes to both.
TEST(StoreChildProcess, DISABLED_OpenFresh) {
  // Unlike the append helper, this one waits before it opens anything, because creating and
  // preparing the files is the race to be tested.
  const char* root = std::getenv("VELK_CHILD_ROOT");
  if (root == nullptr) GTEST_SKIP() << "only run as a child process";
  const fs::path go = std::getenv("VELK_CHILD_GO");
  while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::microseconds(100));
  auto store = open_store(StoreBackend::sqlite(fs::path(root) / "events.db"));
  ASSERT_TRUE(store) << store.error().message();
  // The cursor store places its file under the root it is given, so this backend path is not used
  // for it; the argument only says that the project is on SQLite.
  auto cursors = velk::connectors::SqliteCursorStore::open(root, StoreBackend::sqlite("unused"));
  ASSERT_TRUE(cursors) << cursors.error().message();
  auto ev = workflow_event("fresh");
  ASSERT_TRUE((*store)->append(ev));
  // The process id serves as the cursor name, so each child writes a row of its own and none
  // overwrites another's.
  ASSERT_TRUE((*cursors)->set(std::to_string(getpid()), "c"));
}

// Processes that create the same new files at the same moment all open them:
// none sees the file locked while another switches its journal mode, and the
// hash columns are added once.
TEST(EventStoreOpen, FreshFilesOpenInManyProcessesAtOnce) {
  constexpr int kChildren = 6;
  // The race exists only while the files are new, so each round starts in another empty directory.
  // Three rounds give it several chances to show.
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const auto go = dir.path() / "go";
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
      pid_t pid = velk::testing::spawn_self_test(
          "StoreChildProcess.DISABLED_OpenFresh",
          {{"VELK_CHILD_ROOT", dir.path().string()}, {"VELK_CHILD_GO", go.string()}});
      ASSERT_GT(pid, 0);
      children.push_back(pid);
    }
    // The children should all be polling for the go file by the time it appears, so that their
    // openings fall as close together as possible.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(go) << "go";
    for (pid_t pid : children) EXPECT_EQ(velk::testing::wait_child(pid), 0) << "round " << round;

    auto store = open_at(dir.path() / "events.db");
    // Each of the six children appends one event to the same stream. A full count shows that no
    // append was lost and that the links hold across processes that all began on a missing file.
    EXPECT_EQ(store->verify_chain("fresh").value(), static_cast<std::uint64_t>(kChildren));
  }
}

TEST(EventStoreVerify, DetectsChangedDataAndRemovedRow) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = open_at(path);
  std::vector<Event> evs;
  for (int i = 0; i < 5; ++i) {
    evs.push_back(workflow_event("s"));
    append_ok(*store, evs.back());
  }
  RawDb raw(path);
  {
    // One character of row 2's data changed outside the system.
    const std::string id2 = evs[1].id.to_string();
    // Read before the damage: the update changes the text and leaves the hash column alone, so
    // this is the value the message must quote as stored.
    const std::string stored_hash = raw.one("SELECT hash FROM events WHERE event_id = '" + id2 + "'");
    // Changing the case of one letter also makes the text invalid JSON. The expected message is
    // still the hash mismatch, so the hash has to be compared before the text is read.
    ASSERT_EQ(raw.exec("UPDATE events SET data = replace(data, '\"success\":true', '\"success\":trUe') "
                       "WHERE event_id = '" + id2 + "'"), "");
    const std::string data = raw.one("SELECT data FROM events WHERE event_id = '" + id2 + "'");
    // Works out what verification should compute from the row as it now stands: the changed text
    // with the untouched id and prev_hash.
    const std::string computed = chain_hash(id2, data, raw.one("SELECT prev_hash FROM events WHERE event_id = '" + id2 + "'"));
    auto r = store->verify_chain("s");
    ASSERT_FALSE(r);
    EXPECT_EQ(chain_said(r, path), "Hash chain broken at event " + id2 + ": hash mismatch (computed '" +
                                       computed + "', stored '" + stored_hash + "')");
    ASSERT_EQ(raw.exec("UPDATE events SET data = replace(data, 'trUe', 'true') WHERE event_id = '" + id2 + "'"), "");
    // With the letter put back the chain is whole again, so the next block starts from an intact
    // stream of five.
    EXPECT_EQ(store->verify_chain("s").value(), 5u);
  }
  {
    // Row 3 removed: the break shows at row 4.
    const std::string id3 = evs[2].id.to_string(), id4 = evs[3].id.to_string();
    // Both values are read before the delete. Row 4 keeps the hash of the removed row 3 as its
    // prev_hash, while the walk arrives there from row 2 and expects row 2's hash.
    const std::string hash2 = raw.one("SELECT hash FROM events WHERE event_id = '" + evs[1].id.to_string() + "'");
    const std::string prev4 = raw.one("SELECT prev_hash FROM events WHERE event_id = '" + id4 + "'");
    ASSERT_EQ(raw.exec("DELETE FROM events WHERE event_id = '" + id3 + "'"), "");
    auto r = store->verify_chain("s");
    ASSERT_FALSE(r);
    EXPECT_EQ(chain_said(r, path), "Hash chain broken at event " + id4 +
                                       ": prev_hash mismatch (expected '" + hash2 + "', got '" + prev4 + "')");
  }
}

// A hashed text in any form the event reader takes verifies, and one it
// refuses is said with the reader's own message, whatever the form: verify
// reads the columns straight from the store's own form and leaves every
// other text to the reader.
TEST(EventStoreVerify, ReadsTheHashedTextAsTheEventReaderDoes) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = open_at(path);
  Event ev = Event::create("s", ResponseReady{.conversation_id = "conv", .content = "an answer"}, "engine");
  ev.correlation_id = velk::core::Uuid::new_v4();
  // The stream holds this single event, so it has no predecessor and the hashes recomputed below
  // use an empty previous hash.
  append_ok(*store, ev);
  const std::string id = ev.id.to_string(), corr = ev.correlation_id->to_string();
  RawDb raw(path);
  const std::string stored = raw.one("SELECT data FROM events");
  // The timestamp is taken from the stored text, so the texts built by hand below agree with the
  // row's timestamp column and differ only where a case means them to.
  const std::string ts = raw.one("SELECT json_extract(data, '$.timestamp') FROM events");
  const std::string kind = R"({"type":"ResponseReady","data":{"conversation_id":"conv","content":"an answer"}})";
  auto object = [&](const std::string& members) { return "{" + members + "}"; };
  // The start and the end of a stored event without the braces. The cases put members before,
  // between and after them and then wrap the result, which keeps each variation to one line.
  const std::string head = R"("id":")" + id + R"(","stream_id":"s","sequence":0,"timestamp":")" + ts + R"(",)";
  const std::string tail = R"(,"correlation_id":")" + corr + R"(","causation_id":null,"source":"engine")";
  const std::string mismatch = "Hash chain broken at event " + id + ": ";
  // (the hashed text, what verify says when the event reader takes it and the columns differ; empty: intact)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {stored, ""},
      {object(R"("extra":[1,{"a":null}],)" + head + R"("kind":)" + kind + tail), ""},
      {" \n" + object(R"("source":"engine","kind":)" + kind + R"(,"stream_id":"s","id":")" + id +
                       R"(","correlation_id":")" + corr + R"(","sequence":7,"timestamp":")" + ts + "\"") + "\t",
       ""},
      {object(head + R"("kind":{"data":{"content":"an answer","conversation_id":"conv"},"type":"ResponseReady"})" +
              tail), ""},
      {object(head + R"("kind":["ResponseReady",{"content":"an answer","conversation_id":"conv"}])" + tail), ""},
      {"[\"" + id + R"(","s",0,")" + ts + R"(",)" + kind + ",\"" + corr + R"(",null,"engine"])", ""},
      // Readable, but saying another stream, kind or correlation than the columns.
      {object(R"("id":")" + id + R"(","stream_id":"t","sequence":0,"timestamp":")" + ts + R"(","kind":)" + kind +
              tail),
       mismatch + "stream_id column does not match the hashed event (expected 't', got 's')"},
      {object(head + R"("kind":{"type":"WorkflowCompleted","data":{"success":true}})" + tail), "kind_tag"},
      {object(head + R"("kind":)" + kind + R"(,"source":"engine")"),
       mismatch + "correlation_id column does not match the hashed event (expected 'NULL', got '" + corr + "')"},
      // Refused by the reader.
      {object(head + R"("kind":{"type":"ResponseReady","data":{"content":"an answer"}})" + tail), "unreadable"},
      {object(head + R"("kind":{"type":"NoSuchKind","data":{}})" + tail), "unreadable"},
      {object(head + R"("id":")" + id + R"(","kind":)" + kind + tail), "unreadable"},
      {object(R"("id":")" + id + R"(","stream_id":"s","sequence":0,"timestamp":"yesterday","kind":)" + kind + tail),
       "unreadable"},
      {object(head + R"("kind":)" + kind + tail.substr(0, tail.size() - 17)), "unreadable"},
      {object(head + R"("kind":)" + kind + tail) + "x", "unreadable"},
      {object(head + R"("kind":)" + kind + R"(,"correlation_id":"not-a-uuid","source":"engine")"), "unreadable"},
      {"[\"" + id + R"(","s",0,")" + ts + R"(",)" + kind + "]", "unreadable"},
      {"", "unreadable"},
  };
  // Builds an SQL text literal by doubling each single quote, so a case may hold any characters
  // without ending the literal early.
  auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  for (const auto& [data, said] : cases) {
    // The hash is computed again for each changed text. Without that each case would end as a hash
    // mismatch and the comparison of text and columns behind it would not be reached.
    ASSERT_EQ(raw.exec("UPDATE events SET data = " + quoted(data) + ", hash = " + quoted(chain_hash(id, data, "")) +
                       " WHERE event_id = '" + id + "'"),
              "");
    auto r = store->verify_chain("s");
    // The event reader is asked about the same text, and its answer decides which result
    // verification must give. The label in the table is checked against it, so a wrong table entry
    // fails too.
    auto read = decode_stored_event(data, 0);
    if (!read) {
      ASSERT_EQ(said, "unreadable") << data;
      ASSERT_FALSE(r) << data;
      // The reader's error is quoted word for word after the fixed beginning, so verification and
      // ordinary reading explain a bad text in the same way.
      EXPECT_EQ(chain_said(r, path), mismatch + "stored event unreadable: " + read.error().message()) << data;
    } else if (said.empty()) {
      EXPECT_EQ(r.value_or(0), 1u) << data << (r ? "" : chain_said(r, path));
    } else if (said == "kind_tag") {
      // The row's tag column still says response_ready from the first append while the new text
      // holds a completed workflow. The message gives the text's kind as expected and the column's
      // as found.
      ASSERT_FALSE(r) << data;
      EXPECT_EQ(chain_said(r, path), mismatch +
                                         "kind_tag column does not match the hashed event (expected 'workflow_completed', "
                                         "got 'response_ready')");
    } else {
      ASSERT_FALSE(r) << data;
      EXPECT_EQ(chain_said(r, path), said) << data;
    }
  }
}

// Each payload field of each kind given values of every shape: verify takes
// exactly the texts the event reader takes and says the reader's own message
// for the others, so the pass that checks payloads without building them
// neither lets a bad one through nor refuses a good one.
TEST(EventStoreVerify, ChecksEveryPayloadFieldAsItsKindsReaderDoes) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = open_at(path);
  // The row is stored as a completed workflow, and its tag column keeps that value whatever text
  // is put in later. This is why a readable payload of another kind must end in a kind_tag
  // mismatch and not as intact.
  Event ev = workflow_event("s");
  ev.correlation_id = velk::core::Uuid::new_v4();
  append_ok(*store, ev);
  const std::string id = ev.id.to_string(), corr = ev.correlation_id->to_string();
  RawDb raw(path);
  const std::string ts = raw.one("SELECT json_extract(data, '$.timestamp') FROM events");
  const std::string head = R"({"id":")" + id + R"(","stream_id":"s","sequence":0,"timestamp":")" + ts + R"(",)";
  const std::string tail = R"(,"correlation_id":")" + corr + R"(","causation_id":null,"source":"engine"})";
  // The values cover the places where readers tend to differ: integers on both sides of the 16, 32
  // and 64-bit limits, numbers with fractions, exponents or a leading zero, escapes and lone
  // surrogates, several spellings of a UUID, lists, repeated or missing members, and broken JSON
  // such as "tru".
  const std::vector<std::string> values = {
      "null", "true", "false", "0", "7", "-1", "-0", "1.5", "1e2", "01", "65535", "65536", "4294967295",
      "4294967296", "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", R"("")", R"("text")", R"("a\u00e9\n\"")", "\"\xc3\xa9\"",
      R"("\ud800")", R"("\ud83d\ude00")", R"("\u0041")", R"("6f1e2b4c-1d2e-4f3a-8b9c-0123456789ab")",
      R"("6F1E2B4C-1D2E-4F3A-8B9C-0123456789AB")", R"("{6f1e2b4c-1d2e-4f3a-8b9c-0123456789ab}")",
      R"("6f1e2b4c\u002d1d2e-4f3a-8b9c-0123456789ab")", "[]", "[1,2]", "[1,2,3]", "[1,-2]", "[1,2,]", "{}",
      R"({"a":"b","a":"c"})", R"({"a":1})", R"({"input_tokens":1,"output_tokens":2})", R"({"input_tokens":1})",
      R"({"input_tokens":1,"output_tokens":2,"input_tokens":3})", R"({"input_tokens":4294967296,"output_tokens":2})",
      R"({"role":"user","content":"hi"})", R"({"User":"hi"})", "tru", "[[[[]]]]"};
  auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  auto check = [&](const std::string& data) {
    // The hash is renewed along with the text, so verification gets past the hash and has to judge
    // the payload itself.
    ASSERT_EQ(raw.exec("UPDATE events SET data = " + quoted(data) + ", hash = " +
                       quoted(chain_hash(id, data, "")) + " WHERE event_id = '" + id + "'"),
              "");
    auto r = store->verify_chain("s");
    auto read = decode_stored_event(data, 0);
    // No expected result is listed per value; the reader decides whether the text is good, and
    // verification has to agree. A new field or kind is therefore covered without adding cases
    // here.
    if (read) {
      // The kind differs from the row's tag unless it is the one appended.
      if (read->kind.kind_tag() == "workflow_completed") {
        EXPECT_EQ(r.value_or(0), 1u) << data << (r ? "" : chain_said(r, path));
      } else {
        ASSERT_FALSE(r) << data;
        EXPECT_EQ(chain_said(r, path), "Hash chain broken at event " + id +
                                           ": kind_tag column does not match the hashed event (expected '" +
                                           std::string(read->kind.kind_tag()) + "', got 'workflow_completed')")
            << data;
      }
    } else {
      ASSERT_FALSE(r) << data;
      EXPECT_EQ(chain_said(r, path), "Hash chain broken at event " + id +
                                         ": stored event unreadable: " + read.error().message())
          << data;
    }
  };
  for (const KindDesc& kind : kKinds) {
    // Every field at a value its reader takes, as the writer writes a default payload.
    const auto written = nlohmann::json::parse(EventKind::default_of(kind_index_from_name(kind.name).value()).to_json());
    std::vector<std::pair<std::string, std::string>> fields;
    for (const FieldDesc& f : kind.fields) fields.emplace_back(std::string(f.name), written["data"][std::string(f.name)].dump());
    // Joins the members as plain text instead of going through a JSON library, which would merge a
    // repeated name and could not hold a value such as "01" or "tru".
    auto text = [&](const std::vector<std::pair<std::string, std::string>>& members) {
      std::string out = head + R"("kind":{"type":")" + std::string(kind.name) + R"(","data":{)";
      for (std::size_t i = 0; i < members.size(); ++i)
        out += (i ? "," : "") + ("\"" + members[i].first + "\":" + members[i].second);
      return out + "}}" + tail;
    };
    // The unchanged payload comes first as a baseline: if it were refused, the failures of the
    // changed ones would say nothing.
    check(text(fields));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      for (const std::string& value : values) {
        // Works on a fresh copy for each value, so one field differs from the baseline at a time
        // and a failure points to that field.
        auto changed = fields;
        changed[i].second = value;
        check(text(changed));
      }
      auto left_out = fields;
      left_out.erase(left_out.begin() + static_cast<std::ptrdiff_t>(i));
      // Whether a missing field is allowed depends on the kind's reader; the check asks only that
      // verification agrees with it.
      check(text(left_out));
      auto twice = fields;
      twice.push_back(fields[i]);
      // The repeated member has the same valid value both times, so a refusal can come only from
      // the repetition.
      check(text(twice));
    }
    auto other = fields;
    // Members the kind does not know still have to be scanned. This one nests a lone surrogate and
    // a number beyond the range of a double, so the two readers must treat even skipped content
    // alike.
    other.emplace_back("unknown", R"([{"x":"\ud800"},1e999999])");
    other.emplace_back("\xc3\xa9", "0");
    check(text(other));
    if (!fields.empty()) {
      // A name written with an escape is the same name.
      auto escaped = fields;
      escaped[0].first = fmt::format("\\u{:04x}", escaped[0].first[0]) + escaped[0].first.substr(1);
      check(text(escaped));
    }
  }
}

// A stream longer than one batch of rows is checked on other threads: the
// first broken row in row order is still the one named, whichever batch it
// is in and whatever breaks later.
TEST(EventStoreVerify, LongStreamNamesItsFirstBrokenRow) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = open_at(path);
  std::vector<Event> evs, more;
  // The first 2048 events go into one list and the remaining 952 into the other. The failed flag
  // alternates, so even rows hold "success":true, which the text replacement further down relies
  // on.
  for (int i = 0; i < 3000; ++i) (i < 2048 ? evs : more).push_back(workflow_event("long", i % 2 == 0));
  // Whole batches, then some rows over.
  for (const auto& at : store->append_batch(evs)) ASSERT_TRUE(at);
  EXPECT_EQ(store->verify_chain("long").value(), 2048u);
  for (const auto& at : store->append_batch(more)) ASSERT_TRUE(at);
  EXPECT_EQ(store->verify_chain("long").value(), 3000u);
  // After the two lists are joined, index i is the event with sequence i + 1, so the damage below
  // can address a row by its index.
  evs.insert(evs.end(), more.begin(), more.end());
  RawDb raw(path);
  // Selects a row by its event id, which none of the damage below changes, so the condition keeps
  // working after several updates.
  auto where = [&](int row) { return " WHERE event_id = '" + evs[row].id.to_string() + "'"; };
  const std::string broken = "Hash chain broken at event ";
  auto said = [&] {
    auto r = store->verify_chain("long");
    return r ? std::string("intact") : chain_said(r, path);
  };
  // The damage moves from the end of the stream towards its start, at indexes 2900, 2000, 1500 and
  // 5, and earlier damage is left in place. Each time the result has to change to the new, earlier
  // row. The kind tag is not part of the hash, so the hash of this row still matches.
  ASSERT_EQ(raw.exec("UPDATE events SET kind_tag = 'response_ready'" + where(2900)), "");
  EXPECT_EQ(said(), broken + evs[2900].id.to_string() +
                        ": kind_tag column does not match the hashed event (expected 'workflow_completed', got "
                        "'response_ready')");
  // The three bytes are a brace, 0xFF and a brace, and 0xFF cannot occur in UTF-8. Reading the
  // column fails before any hash is compared, so this is a connection error and not a chain break,
  // and it must still win over the broken row 2900.
  ASSERT_EQ(raw.exec("UPDATE events SET data = CAST(X'7bff7d' AS TEXT)" + where(2000)), "");
  EXPECT_EQ(said(), "connection error: invalid UTF-8 text in column 1");
  const std::string hash1500 = raw.one("SELECT hash FROM events" + where(1500));
  // Index 1500 is even, so its text does hold "success":true and the replacement takes effect. The
  // result is valid JSON that differs from what was hashed.
  ASSERT_EQ(raw.exec("UPDATE events SET data = replace(data, '\"success\":true', '\"success\":false')" + where(1500)),
            "");
  const std::string data1500 = raw.one("SELECT data FROM events" + where(1500));
  // The prev_hash was not changed, so the link to the row before still fits and the row's own hash
  // is the first thing to disagree.
  const std::string prev1500 = raw.one("SELECT prev_hash FROM events" + where(1500));
  EXPECT_EQ(said(), broken + evs[1500].id.to_string() + ": hash mismatch (computed '" +
                        chain_hash(evs[1500].id.to_string(), data1500, prev1500) + "', stored '" + hash1500 + "')");
  const std::string other = velk::core::Uuid::new_v4().to_string();
  // The correlation column is not covered by the hash either, so the row passes the hash check and
  // is caught by comparing the column with the text, where the correlation is NULL.
  ASSERT_EQ(raw.exec("UPDATE events SET correlation_id = '" + other + "'" + where(5)), "");
  EXPECT_EQ(said(), broken + evs[5].id.to_string() +
                        ": correlation_id column does not match the hashed event (expected 'NULL', got '" + other +
                        "')");
}

// A long row's event lets its payload go while the row is written and takes
// it back from the row's text: after the append, stored or not, the caller's
// event is the event the store holds.
TEST(EventStoreAppend, LongEventComesBackWholeStoredOrNot) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = open_at(path);
  ASSERT_TRUE(store);
  // Repeats the piece until the text has at least 3 << 19 = 1572864 bytes, enough for the row to
  // count as a long one.
  auto long_text = [](std::string_view piece) {
    std::string t;
    while (t.size() < (std::size_t{3} << 19)) t += piece;
    return t;
  };
  struct Case {
    const char* name;
    std::string content;
    std::string as_stored;  // what the store keeps of it
  };
  // Quotes, backslashes, tabs and line ends all have to be escaped in JSON, so the stored text is
  // longer than the content and restoring it means undoing each escape.
  const std::string plain = long_text("line \"quoted\" \\ back\tslash\n");
  // Mixes characters of two, three and four bytes with a control character, so a text cut or
  // decoded at the wrong byte would not come back equal.
  const std::string wide = long_text("é \u2028 😀 \x01 ");
  std::string bad = long_text("ok ");
  // Puts a byte that is not valid anywhere in UTF-8 over the second letter pair's surroundings at
  // index 10, well inside the text.
  bad[10] = '\xff';
  std::string bad_stored = bad;
  // The store keeps the replacement character in place of the bad byte. It takes three bytes, so
  // the stored content is two bytes longer than the one given.
  bad_stored.replace(10, 1, "\uFFFD");
  const std::vector<Case> cases = {{"escapes", plain, plain}, {"wide", wide, wide}, {"not utf-8", bad, bad_stored}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev = Event::create("long", ResponseReady{.conversation_id = "c", .content = c.content}, "engine");
    // A full copy taken before the append, needed because the append may empty and refill the
    // payload of the event it is given.
    const Event before = ev.clone();
    append_ok(*store, ev);
    const auto* back = ev.kind.get_if<ResponseReady>();
    ASSERT_TRUE(back);
    // The event is compared with what the store keeps, not with what was passed in: for the text
    // that is not UTF-8 the caller gets the replaced version back.
    EXPECT_EQ(back->content, c.as_stored);
    EXPECT_EQ(back->conversation_id, "c");
    EXPECT_EQ(ev.id, before.id);
    // This event is the newest of its stream, so reading from its sequence returns exactly one
    // row.
    auto stored = store->read_stream("long", ev.sequence);
    ASSERT_TRUE(stored && stored->size() == 1u);
    // Compares the whole event, its sequence included, which the read takes from the row and the
    // append has written into the caller's event.
    EXPECT_EQ(stored->front(), ev);
  }

  // Appenders of long rows at once share commits: each gets its own payload back.
  std::vector<std::thread> threads;
  std::atomic<int> whole{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        // The thread and round at the front make each text different, for example "2:1" for thread
        // 2 in round 1, so payloads swapped between callers in one commit would be noticed.
        const std::string text = std::to_string(t) + ":" + std::to_string(i) + plain;
        Event ev = Event::create(fmt::format("s{}", t), ResponseReady{.conversation_id = "c", .content = text}, "engine");
        if (store->append(ev) && ev.kind.get_if<ResponseReady>() && ev.kind.get_if<ResponseReady>()->content == text)
          ++whole;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with three events each give 12 payloads that came back unchanged.
  EXPECT_EQ(whole.load(), 12);

  // The store waits: another connection holds the write lock for a moment.
  {
    RawDb raw(path);
    // Takes the write lock at once without writing anything, so the append below has to wait
    // although no row is in its way.
    ASSERT_EQ(raw.exec("BEGIN IMMEDIATE"), "");
    Event ev = Event::create("long", ResponseReady{.conversation_id = "c", .content = wide}, "engine");
    const Event before = ev.clone();
    // The lock has to be released from another thread, because this one is blocked inside the
    // append until the lock is gone.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      raw.exec("COMMIT");
    });
    auto waited = store->append(ev);
    release.join();
    ASSERT_TRUE(waited) << waited.error().message();
    // Compares the payload alone: the append has given the event a sequence, so the whole event no
    // longer equals the copy.
    EXPECT_EQ(ev.kind, before.kind);
  }

  // Refused: the file is no longer at its path. The event is whole, ready to be offered again.
  fs::rename(path, dir.path() / "moved.db");
  Event ev = Event::create("long", ResponseReady{.conversation_id = "c", .content = plain}, "engine");
  const Event before = ev.clone();
  auto refused = store->append(ev);
  ASSERT_FALSE(refused);
  // A refused append assigns no sequence, so here the whole event must equal the copy, with its
  // long payload back in place.
  EXPECT_EQ(ev, before);
}

// ---- queries ----------------------------------------------------------------

TEST(EventStoreQueries, EmptyStore) {
  TempDir dir;
  auto store = open_at(dir.path() / "events.db");
  // Positions and sequences start at 1, so 0 stands for "nothing stored" and can be passed on as
  // the starting point of a read.
  EXPECT_EQ(store->max_global_seq().value(), 0u);
  EXPECT_EQ(store->last_sequence("any").value(), 0u);
  EXPECT_EQ(store->count("any", std::nullopt).value(), 0u);
  EXPECT_TRUE(store->list_streams().value().empty());
  EXPECT_TRUE(store->read_all(0, 10).value().empty());
}

TEST(EventStoreQueries, StreamReadsAndGlobalBatches) {
  TempDir dir;
  auto store = open_at(dir.path() / "events.db");
  std::vector<Event> appended;
  for (int i = 0; i < 300; ++i) {
    // Every third event goes to "a", which gives it 100 of the 300 events and "b" the other 200.
    appended.push_back(workflow_event(i % 3 == 0 ? "a" : "b", i % 2 == 0));
    append_ok(*store, appended.back());
  }

  // read_stream: whole stream from 0 or 1, a tail, nothing past the end; each
  // event carries its row's sequence although its text says 0.
  auto a0 = store->read_stream("a", 0).value();
  ASSERT_EQ(a0.size(), 100u);
  // Sequences start at 1, so reading from 0 and from 1 must give the same events.
  EXPECT_EQ(store->read_stream("a", 1).value(), a0);
  for (std::size_t i = 0; i < a0.size(); ++i) {
    EXPECT_EQ(a0[i].sequence, i + 1);
    // The event at index i of stream "a" was appended as number 3 * i, so index 2, for instance,
    // must equal the event appended at 6.
    EXPECT_EQ(a0[i], appended[i * 3]);
  }
  auto tail = store->read_stream("a", 99).value();
  // The starting sequence is included: from 99 on, a stream of 100 still has 99 and 100.
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].sequence, 99u);
  EXPECT_TRUE(store->read_stream("a", 101).value().empty());

  // Global batches.
  auto first = store->read_all_with_global_seq(0, 256).value();
  // The global position is exclusive, unlike the stream's starting sequence: reading after 0
  // begins with position 1, and a reader continues by passing the last position it was given.
  ASSERT_EQ(first.size(), 256u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].second, i + 1);
    EXPECT_EQ(first[i].first.id, appended[i].id);
  }
  auto rest = store->read_all_with_global_seq(256, 256).value();
  // After position 256 there are 300 - 256 = 44 rows left, fewer than the limit, which is how a
  // reader can tell that it has reached the end.
  ASSERT_EQ(rest.size(), 44u);
  EXPECT_EQ(rest.back().second, 300u);
  EXPECT_EQ(store->max_global_seq().value(), 300u);
  EXPECT_TRUE(store->read_all_with_global_seq(300, 256).value().empty());
  // A limit of 0 is a valid request for nothing and must not be taken as "no limit".
  EXPECT_TRUE(store->read_all_with_global_seq(0, 0).value().empty());
  auto plain = store->read_all(10, 20).value();
  auto with_pos = store->read_all_with_global_seq(10, 20).value();
  ASSERT_EQ(plain.size(), with_pos.size());
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i], with_pos[i].first);

  // Counts.
  EXPECT_EQ(store->last_sequence("b").value(), 200u);
  EXPECT_EQ(store->count("a", std::nullopt).value(), 100u);
  EXPECT_EQ(store->count("a", "workflow_completed").value(), 100u);
  // The kind has to match in full; the beginning of a tag counts nothing.
  EXPECT_EQ(store->count("a", "workflow").value(), 0u);
}

TEST(EventStoreQueries, ListStreamsInByteOrder) {
  TempDir dir;
  auto store = open_at(dir.path() / "events.db");
  for (const char* s : {"run", "run:step:b", "Run", "run:step:a", "run", "a", "run:step:a"}) {
    auto ev = workflow_event(s);
    append_ok(*store, ev);
  }
  auto streams = store->list_streams().value();
  // Capital letters sort before small ones by byte value, so "Run" comes before "a", and "run"
  // comes before the longer ids that begin with it. The order in which the events were stored
  // plays no part.
  EXPECT_EQ(streams, (std::vector<StreamCount>{{"Run", 1}, {"a", 1}, {"run", 2}, {"run:step:a", 2}, {"run:step:b", 1}}));
}

TEST(EventStoreQueries, StreamIdsWithAPrefix) {
  TempDir dir;
  auto opened = SqliteEventStore::open(dir.path() / "events.db");
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = *opened;
  // U+10FFFF (F4 8F BF BF) is the highest character; texts that are not
  // UTF-8, such as 0xFF bytes, are only ever given, never stored.
  const std::vector<std::string> ids = {"run", "run:step:b", "Run", "run:step:a", "a", "ru\xf4\x8f\xbf\xbf",
                                        "ru\xf4\x8f\xbf\xbf\xf4\x8f\xbf\xbf", "rv", std::string("run\0x", 5),
                                        "\xf4\x8f\xbf\xbf"};
  // Three events per id mean that a search which returned one entry per row would give each id
  // three times; the expected lists hold it once.
  for (const auto& s : ids)
    for (int i = 0; i < 3; ++i) {
      auto ev = workflow_event(s);
      append_ok(*store, ev);
    }
  // Against the stream list, for prefixes that end in every way (0xFF bytes
  // at the end, one past the end of the last id, none in the store).
  auto listed = store->list_streams();
  ASSERT_TRUE(listed) << listed.error().message();
  const auto& streams = *listed;
  for (const std::string& prefix : std::vector<std::string>{"r", "ru", "run", "run:", "run:step:a", "ru\xf4\x8f\xbf\xbf", "ru\xf4\x8f\xbf",
                                   "\xf4\x8f\xbf\xbf", "ru\xff", "\xff", "\xff\xff", "Run", "R", "a", "b", "rv", "rvx", "",
                                   "run:step:c", std::string("run\0", 4)}) {
    // The expected ids are filtered from the stream list by a plain prefix test and keep its
    // order, so the search has to match in order as well as in content.
    std::vector<std::string> want;
    for (const auto& [id, n] : streams)
      if (std::string_view(id).starts_with(prefix)) want.push_back(id);
    auto found = store->stream_ids_with_prefix(prefix);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, want) << prefix;
  }
}

TEST(EventStoreQueries, ReadUnmatchedApprovals) {
  TempDir dir;
  auto store = open_at(dir.path() / "events.db");
  // Returns the event so that the caller can keep its id for the comparison. The correlation id
  // may be left out, which gives a request that no grant can be paired with.
  auto request = [&](std::optional<velk::core::Uuid> corr, const std::string& stream) {
    auto ev = Event::create(stream, ApprovalRequested{.approval_id = "a", .stream_id = stream, .description = "d",
                                                      .explanation = std::nullopt, .channel = "terminal"},
                            "orchestrator");
    ev.correlation_id = corr;
    append_ok(*store, ev);
    return ev;
  };
  // The approval id is the same throughout the test, so the correlation id is the only thing that
  // can connect a grant with its request.
  auto grant = [&](velk::core::Uuid corr, const std::string& stream) {
    auto ev = Event::create(stream, ApprovalGranted{.approval_id = "a", .stream_id = stream, .decided_by = "me",
                                                    .reason = std::nullopt},
                            "approval_channel");
    ev.correlation_id = corr;
    append_ok(*store, ev);
  };
  auto c1 = velk::core::Uuid::new_v4(), c2 = velk::core::Uuid::new_v4(), c3 = velk::core::Uuid::new_v4();
  auto open1 = request(c1, "x");
  request(c2, "x");
  // This request has no correlation id and no grant, and still it is not reported below: without
  // an id it takes no part in the matching.
  request(std::nullopt, "x");
  auto open3 = request(c3, "y");
  grant(c2, "elsewhere");  // a grant in any stream answers the request

  auto unmatched = store->read_unmatched("approval_requested", "approval_granted").value();
  // Of the four requests, c2 is answered and one has no correlation id. That leaves c1 and c3,
  // which come from different streams and appear in the order they were stored.
  ASSERT_EQ(unmatched.size(), 2u);
  EXPECT_EQ(unmatched[0].id, open1.id);
  EXPECT_EQ(unmatched[1].id, open3.id);
  // These keep the sequence written in their text (0), not the row's.
  EXPECT_EQ(unmatched[0].sequence, 0u);
  EXPECT_EQ(unmatched[1].sequence, 0u);
}

TEST(EventStoreQueries, BadValuesFailCleanlyAndLeaveStoreUsable) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = open_at(path);
  for (int i = 0; i < 3; ++i) {
    auto ev = workflow_event("s");
    append_ok(*store, ev);
  }
  // Arguments above the signed 64-bit range fail before any row is read.
  for (auto r : {store->read_all(0, kAboveI64), store->read_all(kAboveI64, 1)}) {
    ASSERT_FALSE(r);
    expect_connection_error(r.error());
  }
  // The stream read has the same limit as the global reads: a sequence beyond the signed range is
  // refused, not wrapped round to a negative number.
  auto rs = store->read_stream("s", std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(rs);
  expect_connection_error(rs.error());
  // The refused arguments must not leave the connection in a state that spoils the next, valid
  // read.
  EXPECT_EQ(store->read_all(0, 10).value().size(), 3u);

  RawDb raw(path);
  // Damaged data: the readers of that stream fail with the JSON reader's message;
  // counting and listing do not read data.
  ASSERT_EQ(raw.exec("UPDATE events SET data = '{\"id\":' WHERE sequence = 2"), "");
  auto damaged = store->read_stream("s", 0);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), StoreError::Kind::Serialization);
  EXPECT_TRUE(damaged.error().message().starts_with("serialization error: ")) << damaged.error().message();
  // The text breaks off after a member name, and the message has to keep the line and column where
  // the JSON reader gave up.
  EXPECT_NE(damaged.error().message().find(" at line 1 column "), std::string::npos) << damaged.error().message();
  EXPECT_EQ(store->count("s", std::nullopt).value(), 3u);
  EXPECT_EQ(store->list_streams().value().size(), 1u);
  // Reading from sequence 3 does not touch the damaged row 2, so one bad text blocks only the
  // reads that include it.
  EXPECT_EQ(store->read_stream("s", 3).value().size(), 1u);

  // Negative and non-integer integer columns read back as connection errors.
  ASSERT_EQ(raw.exec("UPDATE events SET sequence = -4 WHERE id = 1"), "");
  // Row 1 is read before the damaged row 2, so the error kind shows that the negative sequence was
  // what stopped the read.
  auto negative = store->read_all(0, 10);
  ASSERT_FALSE(negative);
  expect_connection_error(negative.error());
  // SQLite stores a text in an integer column when it does not look like a number, so the store
  // has to check the type it gets back.
  ASSERT_EQ(raw.exec("UPDATE events SET sequence = 'three' WHERE id = 1"), "");
  auto text_seq = store->read_all(0, 10);
  ASSERT_FALSE(text_seq);
  expect_connection_error(text_seq.error());
  auto next = workflow_event("fresh");
  // Appending to another stream does not depend on the damaged rows and starts at 1 as usual.
  EXPECT_EQ(append_ok(*store, next), 1u);
}

// A busy stop scope on the appending thread ends the append's waits for a
// write lock another connection holds: the stop is asked between the wait's
// steps until it answers true, then never again (not by the append's retries
// either); the append fails with the busy error having written nothing, and
// appends as before once the lock goes.
TEST(EventStoreBusyStop, AScopeEndsTheWaitForALockHeldElsewhere) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = open_at(path);
  ASSERT_TRUE(store);
  RawDb raw(path);
  // Holds the write lock on a second connection for the whole block, so the append could not
  // succeed however long it waited.
  ASSERT_EQ(raw.exec("BEGIN IMMEDIATE"), "");
  int asked = 0;
  {
    // The callback answers false twice and true on the third call, which makes the number of
    // questions a measure of how often the wait asked.
    velk::core::sqlite::BusyStopScope scope([&] { return ++asked == 3; });
    auto ev = workflow_event("s");
    auto r = store->append(ev);
    ASSERT_FALSE(r);
    // Being stopped shows up as the ordinary busy error; the scope itself tells the caller that
    // the stop, and not a timeout, ended the wait.
    EXPECT_EQ(r.error().message(), "connection error: database is locked");
    EXPECT_TRUE(scope.stopped());
  }
  // The count is checked after the scope has ended, so it covers the append's retries too: after
  // the first true there was no fourth question.
  EXPECT_EQ(asked, 3);
  ASSERT_EQ(raw.exec("ROLLBACK"), "");
  EXPECT_EQ(store->count("s", std::nullopt).value(), 0u);
  auto next = workflow_event("s");
  EXPECT_EQ(append_ok(*store, next), 1u);
}

TEST(SqliteStore, ReadAllSkippingLeavesSkippedRowsUnread) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = SqliteEventStore::open(path).value();
  std::vector<Event> evs;
  for (int i = 0; i < 4; ++i) {
    evs.push_back(workflow_event("s"));
    append_ok(*store, evs.back());
  }
  // Row 2's text no longer reads: only a read that leaves it out succeeds.
  RawDb raw(path);
  ASSERT_EQ(raw.exec("UPDATE events SET data = 'not json' WHERE event_id = '" + evs[1].id.to_string() + "'"), "");
  const std::string skipped = evs[1].id.to_string();
  // The predicate gets a row's position and event id but not its text, so it can decide before the
  // text is parsed.
  auto skip_row_2 = [&](std::uint64_t, std::string_view id) { return id == skipped; };
  auto page = store->read_all_skipping(0, 10, skip_row_2);
  ASSERT_TRUE(page) << page.error().message();
  // The row count and the last position cover what was looked at, while the event list leaves out
  // the skipped row: four rows seen, three returned.
  EXPECT_EQ(page->rows, 4u);
  EXPECT_EQ(page->last, 4u);
  ASSERT_EQ(page->events.size(), 3u);
  EXPECT_EQ(page->events[0].first.id, evs[0].id);
  EXPECT_EQ(page->events[1].first.id, evs[2].id);
  // Positions are those of the store, not of the shortened list: the second event returned still
  // has position 3.
  EXPECT_EQ(page->events[1].second, 3u);
  EXPECT_EQ(page->events[2].first.sequence, 4u);
  // A predicate that skips nothing runs into the unreadable text and fails, which proves that the
  // earlier success came from not reading it.
  EXPECT_FALSE(store->read_all_skipping(0, 10, [](std::uint64_t, std::string_view) { return false; }));
  // A limit counts the rows looked at, skipped ones too.
  page = store->read_all_skipping(0, 2, skip_row_2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows, 2u);
  EXPECT_EQ(page->last, 2u);
  // The limit of 2 is used up by rows 1 and 2, and row 2 is skipped, so one event comes back. A
  // short list therefore does not mean the end of the store; the row count tells that.
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0].first.id, evs[0].id);
  page = store->read_all_skipping(4, 10, skip_row_2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows, 0u);
  // With no row looked at, the last position is 0 and not the 4 that was passed in. A caller that
  // pages through the store should check the row count before continuing from this value.
  EXPECT_EQ(page->last, 0u);
}

TEST(SqliteStore, StreamHasEventOfAsksTheColumns) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = open_at(path);
  const auto run = velk::core::Uuid::new_v4();
  const auto other = velk::core::Uuid::new_v4();
  // Belongs to stream "s" with the source "engine". Together with the two events below it gives
  // near matches that differ in one column each.
  auto mine = workflow_event("s");
  mine.correlation_id = run;
  auto elsewhere = workflow_event("t");  // the run's id, another stream
  elsewhere.correlation_id = run;
  auto served = Event::create("s", WorkflowCompleted{.success = true}, "velk-serve");
  served.correlation_id = other;
  for (auto* e : {&mine, &elsewhere, &served}) append_ok(*store, *e);
  // The text of the run's row is not read: damaged, it still answers.
  RawDb raw(path);
  ASSERT_EQ(raw.exec("UPDATE events SET data = 'not json' WHERE event_id = '" + mine.id.to_string() + "'"), "");
  // Answers from the columns alone, so the row is found although its text can no longer be parsed.
  EXPECT_EQ(store->stream_has_event_of("s", run, "engine").value(), true);
  // The run's id and the source "velk-serve" both occur in stream "s", but on different rows. One
  // row has to match on stream, correlation and source together.
  EXPECT_EQ(store->stream_has_event_of("s", run, "velk-serve").value(), false);
  EXPECT_EQ(store->stream_has_event_of("s", other, "engine").value(), false);
  EXPECT_EQ(store->stream_has_event_of("s", other, "velk-serve").value(), true);
  // A stream that has no events gives a plain false and not an error.
  EXPECT_EQ(store->stream_has_event_of("u", run, "engine").value(), false);
}
