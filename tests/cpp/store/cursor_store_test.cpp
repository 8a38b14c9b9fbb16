/*
 * Exercises the SQLite cursor store through its own calls and, for details those calls do not
 * show, through a separate raw connection to the same database file. The tests that open a store
 * use a temporary directory as the project root, so the database is expected at
 * .velk/connectors.db below it. Cursors and answer marks are written, a store opened again on the
 * same root reads them back, and refused openings are checked for their error kind.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "connectors/cursor_store.hpp"
#include "store_test_util.hpp"

namespace fs = std::filesystem;
using velk::connectors::CursorStoreError;
using velk::connectors::SqliteCursorStore;
using velk::events::StoreBackend;

namespace {

// One name's stored cursor row as a plain SQLite reader sees it. The count tells an update in
// place from a second insert, and 0 with two empty strings means that no row matched.
struct Row {
  std::string cursor, updated_at;
  int count = 0;
};

// Uses a connection of its own, so it sees what the store has committed to the file. A later match
// would overwrite the strings of an earlier one, while the count still shows that there were
// several.
Row read_row(const fs::path& db, const std::string& name) {
  Row row;
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT cursor, updated_at FROM connector_cursors WHERE name = ?1", -1, &st,
                     nullptr);
  sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    row.cursor = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    row.updated_at = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    ++row.count;
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return row;
}

}  // namespace

TEST(CursorStore, StatementsAreExact) {
  // Checking lengths pins the statement texts cheaply: an edit that adds or drops a character
  // fails here and has to be made on purpose.
  EXPECT_EQ(velk::connectors::kCursorOpenBatch.size(), 260u);
  EXPECT_EQ(velk::connectors::kCursorRead.size(), 52u);
  EXPECT_EQ(velk::connectors::kCursorWrite.size(), 196u);
}

TEST(CursorStore, GetSetOverwriteAndReopen) {
  velk::testing::TempDir dir;
  // The event store lives elsewhere; the cursors still go under the root.
  auto backend = StoreBackend::sqlite(dir.path() / "elsewhere" / "events.db");
  auto opened = SqliteCursorStore::open(dir.path(), backend);
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = *opened;
  const auto db = dir.path() / ".velk" / "connectors.db";
  ASSERT_TRUE(fs::exists(db));

  // Two layers are checked: the outer result says the query worked, the inner optional whether a
  // cursor exists. An unknown name is therefore a success holding nothing.
  auto none = store->get("poller");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store->set("poller", "c1"));
  Row first = read_row(db, "poller");
  ASSERT_TRUE(store->set("poller", "c2"));
  // An empty cursor is a stored value, to be told apart from a name that was never set.
  ASSERT_TRUE(store->set("empty", ""));
  EXPECT_EQ(store->get("poller")->value(), "c2");
  auto empty = store->get("empty");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");

  Row second = read_row(db, "poller");
  EXPECT_EQ(second.count, 1);
  EXPECT_EQ(second.cursor, "c2");
  EXPECT_TRUE(second.updated_at.ends_with("+00:00")) << second.updated_at;
  // Both times are texts of one format and offset, so comparing them as strings compares them in
  // time. Equality is allowed because two quick writes may get the same timestamp.
  EXPECT_GE(second.updated_at, first.updated_at);

  // Values are bound, never spliced into the statement.
  ASSERT_TRUE(store->set("x'); DROP TABLE connector_cursors; --", "v'\""));
  EXPECT_EQ(store->get("x'); DROP TABLE connector_cursors; --")->value(), "v'\"");

  store.reset();
  auto again = SqliteCursorStore::open(dir.path(), backend);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("poller")->value(), "c2");
}

TEST(CursorStore, AnAnswerMarkLastsUntilSettledWithItsCursor) {
  velk::testing::TempDir dir;
  auto backend = StoreBackend::sqlite(dir.path() / "events.db");
  auto store = *SqliteCursorStore::open(dir.path(), backend);
  ASSERT_TRUE(store->set("poller", "10"));
  ASSERT_TRUE(store->mark_answer("poller", "n1"));
  ASSERT_TRUE(store->mark_answer("poller", "n2"));  // replaces
  // This name has a mark but no cursor, so the last checks can show that settling it without a
  // cursor does not create one.
  ASSERT_TRUE(store->mark_answer("other", "m1"));

  // A mark outlives its process.
  store.reset();
  store = *SqliteCursorStore::open(dir.path(), backend);
  EXPECT_EQ(store->answer_mark("poller")->value_or("none"), "n2");
  EXPECT_EQ(store->get("poller")->value_or("none"), "10");

  // Settled with a cursor: both change; without one: only the mark goes.
  ASSERT_TRUE(store->settle_answer("poller", "20"));
  EXPECT_FALSE(store->answer_mark("poller")->has_value());
  EXPECT_EQ(store->get("poller")->value_or("none"), "20");
  ASSERT_TRUE(store->settle_answer("other", std::nullopt));
  EXPECT_FALSE(store->answer_mark("other")->has_value());
  EXPECT_FALSE(store->get("other")->has_value());
}

TEST(CursorStore, OpeningFailures) {
  velk::testing::TempDir dir;
  auto pg = SqliteCursorStore::open(dir.path(), StoreBackend::postgres("postgres://u:p@h/db"));
  ASSERT_FALSE(pg);
  EXPECT_EQ(pg.error().kind(), CursorStoreError::Kind::Connection);
  EXPECT_EQ(pg.error().message(),
            std::string("cursor store connection: ") + std::string(velk::connectors::kPostgresCursorStoreRefused));
  // The backend is refused before anything is created under the root, so a failed opening leaves
  // no trace there.
  EXPECT_FALSE(fs::exists(dir.path() / ".velk"));

  // A plain file where the project root should be: the directory cannot be made.
  auto file_root = dir.path() / "file";
  std::ofstream(file_root) << "x";
  auto io = SqliteCursorStore::open(file_root, StoreBackend::sqlite("/nowhere/events.db"));
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), CursorStoreError::Kind::Io);
  EXPECT_TRUE(io.error().message().starts_with("cursor I/O: ")) << io.error().message();

  // A database file that is not SQLite.
  auto bad_root = dir.path() / "bad";
  fs::create_directories(bad_root / ".velk");
  // The directory and the file both exist here, so the failure comes from SQLite reading the
  // contents and is a connection error, not an I/O error.
  std::ofstream(bad_root / ".velk" / "connectors.db") << std::string(4096, 'z');
  auto conn = SqliteCursorStore::open(bad_root, StoreBackend::sqlite("/nowhere/events.db"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), CursorStoreError::Kind::Connection);
}
