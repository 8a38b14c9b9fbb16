/*
 * Keeps connector cursors and answer marks in one SQLite file, through a single connection guarded
 * by a mutex. `open` prepares the directory, file and tables and records the file's device and
 * inode. Reads and writes then take the lock, check that the path still leads to that same file,
 * reopen it if not, and run one cached statement through `read_text` or `write_text`.
 * `settle_answer` wraps its writes in a transaction. A reopening leaves a notice, which waits in
 * the store until `take_notice` collects it.
 */
#include "connectors/cursor_store.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/timefmt.hpp"

namespace velk::connectors {

namespace sql = core::sqlite;

namespace {

std::string now_text() {
  return core::format_rfc3339(core::Timestamp::now(), core::UtcSuffix::PlusZero);
}

}  // namespace

std::string CursorStoreError::message() const {
  return kind_ == Kind::Connection ? fmt::format("cursor store connection: {}", text_)
                                   : fmt::format("cursor I/O: {}", text_);
}

namespace {

// Opens (creating as needed) the cursor file at `file` and its table; the
// file's device and inode as opened.
struct Opened {
  sql::Database db;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
};

// Used both for the first opening and for reopening a replaced file, so it creates the parent
// directory too: the whole directory may have been deleted in between. Directory and stat failures
// come back as I/O errors, database failures as connection errors.
CursorResult<Opened> open_file(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(CursorStoreError::io(ec.message()));
  auto db = sql::Database::open(file.string());
  if (!db) return std::unexpected(CursorStoreError::connection(db.error()));
  // The batch sets the same wait; setting it first lets the batch itself wait
  // while another process is creating the file.
  if (auto r = db->set_busy_timeout(kCursorBusyTimeoutMs); !r) {
    return std::unexpected(CursorStoreError::connection(r.error()));
  }
  if (auto r = db->exec_retrying_busy(kCursorOpenBatch, kCursorBusyTimeoutMs); !r) {
    return std::unexpected(CursorStoreError::connection(r.error()));
  }
  // Runs on each opening, so a file that holds only the cursor table gains this one and keeps its
  // rows.
  if (auto r = db->exec_retrying_busy(kAnswerMarkTable, kCursorBusyTimeoutMs); !r) {
    return std::unexpected(CursorStoreError::connection(r.error()));
  }
  // Taken after the tables are made, when the file is sure to exist at its path.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::unexpected(CursorStoreError::io(std::strerror(errno)));
  return Opened{std::move(*db), st.st_dev, st.st_ino};
}

}  // namespace

CursorResult<std::shared_ptr<CursorStore>> SqliteCursorStore::open(const std::filesystem::path& root,
                                                                    const events::StoreBackend& backend) {
  if (backend.is_postgres()) {
    return std::unexpected(CursorStoreError::connection(std::string(kPostgresCursorStoreRefused)));
  }
  auto dir = root / ".velk";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(CursorStoreError::io(ec.message()));
  // Made absolute so that later checks and reopenings reach the same place even if the process
  // changes its working directory.
  auto file = std::filesystem::absolute(dir / "connectors.db", ec);
  if (ec) return std::unexpected(CursorStoreError::io(ec.message()));
  auto opened = open_file(file);
  if (!opened) return std::unexpected(opened.error());
  auto store = std::make_shared<SqliteCursorStore>(std::move(opened->db));
  store->file_ = std::move(file);
  store->file_dev_ = opened->dev;
  store->file_ino_ = opened->ino;
  return store;
}

CursorResult<void> SqliteCursorStore::ensure_in_place() {
  // A store constructed directly from a database has no path to compare, so its connection is used
  // as it is.
  if (file_.empty()) return {};
  struct stat st {};
  // Inode numbers are unique only within one device, so both must match. A stat that fails for
  // whatever reason also leads to reopening.
  if (::stat(file_.c_str(), &st) == 0 && st.st_dev == file_dev_ && st.st_ino == file_ino_) return {};
  // The old connection goes first: its log and shared-memory files still
  // carry the path's names, and must not be read as the new file's.
  db_ = sql::Database();
  // The recorded device and inode change only after a successful opening; after a failure the next
  // call compares with the old ones again.
  auto opened = open_file(file_);
  if (!opened) return std::unexpected(opened.error());
  db_ = std::move(opened->db);
  file_dev_ = opened->dev;
  file_ino_ = opened->ino;
  // A second replacement before the notice is taken overwrites the first, so one notice is told.
  notice_ = fmt::format(fmt::runtime(kCursorFileReplaced), file_.string());
  return {};
}

std::optional<std::string> SqliteCursorStore::take_notice() {
  std::lock_guard lock(mu_);
  return std::exchange(notice_, std::nullopt);
}

// An absent row is a success holding none, distinct from an error. The file check sits here for
// reads, while writers do it before calling `write_text`.
CursorResult<std::optional<std::string>> SqliteCursorStore::read_text(std::string_view sql_text,
                                                                       const std::string& key) {
  if (auto here = ensure_in_place(); !here) return std::unexpected(here.error());
  auto fail = [](const sql::Error& e) { return std::unexpected(CursorStoreError::connection(e)); };
  auto st = db_.cached(sql_text);
  if (!st) return fail(st.error());
  if (auto r = (*st)->bind_text(1, key); !r) return fail(r.error());
  auto row = (*st)->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  auto text = (*st)->column_text(0);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Leaves the file check to its callers, since reopening here would swap the connection under the
// transaction of `settle_answer`. A null `value` is for a statement whose only parameter is the
// key, such as kAnswerMarkDrop.
CursorResult<void> SqliteCursorStore::write_text(std::string_view sql_text, const std::string& key,
                                                 const std::string* value) {
  auto fail = [](const sql::Error& e) { return std::unexpected(CursorStoreError::connection(e)); };
  auto st = db_.cached(sql_text);
  if (!st) return fail(st.error());
  if (auto r = (*st)->bind_text(1, key); !r) return fail(r.error());
  if (value) {
    std::string updated_at = now_text();
    if (auto r = (*st)->bind_text(2, *value); !r) return fail(r.error());
    if (auto r = (*st)->bind_text(3, updated_at); !r) return fail(r.error());
  }
  if (auto r = (*st)->run(); !r) return fail(r.error());
  return {};
}

CursorResult<std::optional<std::string>> SqliteCursorStore::get(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(mu_);
  return read_text(kCursorRead, key);
}

CursorResult<void> SqliteCursorStore::set(std::string_view name, std::string_view value) {
  std::string key(name);
  std::string val(value);
  std::lock_guard lock(mu_);
  if (auto here = ensure_in_place(); !here) return std::unexpected(here.error());
  return write_text(kCursorWrite, key, &val);
}

CursorResult<std::optional<std::string>> SqliteCursorStore::answer_mark(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(mu_);
  return read_text(kAnswerMarkRead, key);
}

CursorResult<void> SqliteCursorStore::mark_answer(std::string_view name, std::string_view nonce) {
  std::string key(name);
  std::string val(nonce);
  std::lock_guard lock(mu_);
  if (auto here = ensure_in_place(); !here) return std::unexpected(here.error());
  return write_text(kAnswerMarkWrite, key, &val);
}

CursorResult<void> SqliteCursorStore::settle_answer(std::string_view name, std::optional<std::string_view> value) {
  std::string key(name);
  std::lock_guard lock(mu_);
  // Must come before the transaction begins, because it may replace the `db_` that the transaction
  // runs on.
  if (auto here = ensure_in_place(); !here) return std::unexpected(here.error());
  auto tx = sql::ImmediateTransaction::begin(db_);
  if (!tx) return std::unexpected(CursorStoreError::connection(tx.error()));
  // Without a value the stored cursor stays as it was: a name with cursor "7" and a mark keeps "7"
  // and loses the mark.
  if (value) {
    std::string val(*value);
    if (auto r = write_text(kCursorWrite, key, &val); !r) return r;
  }
  if (auto r = write_text(kAnswerMarkDrop, key, nullptr); !r) return r;
  // Reached only when each write succeeded; an earlier return leaves the transaction uncommitted.
  if (auto r = tx->commit(); !r) return std::unexpected(CursorStoreError::connection(r.error()));
  return {};
}

}  // namespace velk::connectors
