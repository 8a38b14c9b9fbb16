// A small RAII layer over the SQLite C API: a connection, prepared statements
// with checked binding and reading, and an immediate write transaction.
//
// Every failure is returned as text (the database layer's message, or a fixed
// message of this layer); nothing here throws. A connection is not
// synchronised: its owner serialises all use of it (for example behind a mutex).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace velk::core::sqlite {

// Failure text of this layer or of SQLite.
using Error = std::string;
template <typename T>
using Result = std::expected<T, Error>;

inline constexpr std::string_view kBeginImmediate = "BEGIN IMMEDIATE";
inline constexpr std::string_view kCommit = "COMMIT";
inline constexpr std::string_view kRollback = "ROLLBACK";

class Database;

// A prepared statement. Values are always bound, never formatted into SQL.
// Parameter and column indexes follow SQLite: parameters from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind_text(int index, std::string_view value);
  // Binds `value` without copying it: its bytes must stay alive and
  // unchanged until the statement is reset (a cached statement's loan ends).
  // For long texts, which SQLite would otherwise hold a second copy of.
  Result<void> bind_text_unowned(int index, std::string_view value);
  Result<void> bind_null(int index);
  Result<void> bind_optional_text(int index, const std::optional<std::string>& value);
  Result<void> bind_i64(int index, std::int64_t value);
  // Fails without touching the statement when `value` is above the largest
  // signed 64-bit integer, which is all SQLite can hold.
  Result<void> bind_u64(int index, std::uint64_t value);

  // Runs one step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Result<void> run();
  // Rewinds the statement and clears its bindings, ready for reuse.
  void reset();

  // Column readers, valid while a row is ready. They are strict: a text reader
  // accepts only a TEXT value holding valid UTF-8, an integer reader only an
  // INTEGER value (the unsigned one also refuses negatives).
  Result<std::string> column_text(int column) const;
  // The same checks without a copy: the view is valid until the statement
  // steps again or is reset.
  Result<std::string_view> column_text_view(int column) const;
  // The same but for the UTF-8 check, which `check_text_column` then makes:
  // for a reader that copies many rows out and checks them on other threads.
  Result<std::string_view> column_text_view_unchecked(int column) const;
  // The UTF-8 check of the text readers, with their error, for text read
  // from `column` by column_text_view_unchecked.
  static Result<void> check_text_column(std::string_view text, int column);
  Result<std::optional<std::string>> column_optional_text(int column) const;
  Result<std::int64_t> column_i64(int column) const;
  Result<std::uint64_t> column_u64(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error() const;
  Result<void> check_bind(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A cached statement on loan: it is reset and its bindings cleared when the
// loan ends, so the next user finds it fresh.
class CachedStatement {
 public:
  explicit CachedStatement(Statement* s) : s_(s) {}
  CachedStatement(CachedStatement&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement() {
    if (s_) s_->reset();
  }
  Statement* operator->() const { return s_; }
  Statement& operator*() const { return *s_; }

 private:
  Statement* s_;
};

// One open connection; closed when the object goes away.
class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens `path` for reading and writing, creating the file when missing, with
  // URI file names enabled (a path beginning with "file:" is an SQLite URI).
  // The directory must exist. The connection has no mutex of its own.
  static Result<Database> open(const std::string& path);

  // Makes the connection wait up to `ms` milliseconds on a locked database
  // before it reports it busy, in steps of at most 100 ms; a wait on a thread
  // inside a BusyStopScope ends at once (busy) when the scope asks it to.
  // The statement `PRAGMA busy_timeout` sets SQLite's own wait instead, which
  // no scope can end.
  Result<void> set_busy_timeout(int ms);

  // Runs a batch of statements one after another; no transaction is added.
  Result<void> exec(std::string_view sql);
  // The same for a batch that may be run again (one that only sets up),
  // retried while it fails because the database is locked, for up to `ms`
  // milliseconds. Some locks, such as those taken while another connection
  // switches a new file's journal mode, are reported at once without waiting
  // for the busy timeout.
  Result<void> exec_retrying_busy(std::string_view sql, int ms);
  Result<Statement> prepare(std::string_view sql);
  // A statement prepared once per connection and reused. `sql` must outlive
  // the connection (a string constant).
  Result<CachedStatement> cached(std::string_view sql);

  // The connection's current error message.
  Error last_error() const;
  // Whether the connection's latest failure was a constraint violation: a row
  // refused for its own values (a repeated unique key, a missing value).
  bool constraint_failed() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  void close();

  sqlite3* db_ = nullptr;
  // Statements must be finalised before the connection closes; `close` does it.
  std::unordered_map<const char*, std::unique_ptr<Statement>> cache_;
};

// While a scope lives, waits for a locked database on its thread (the busy
// timeout of set_busy_timeout, and retries built on it) ask `stop` before each
// step of at most 100 ms, and give up as busy once it answered true: the
// operation fails as it would at the end of its timeout, having written
// nothing. `stop` runs on the waiting thread; its first true answer is kept
// for the rest of the scope. Scopes nest: the innermost one is asked.
class BusyStopScope {
 public:
  explicit BusyStopScope(std::function<bool()> stop);
  BusyStopScope(const BusyStopScope&) = delete;
  BusyStopScope& operator=(const BusyStopScope&) = delete;
  ~BusyStopScope();

  // Whether this scope's `stop` ever answered true.
  bool stopped() const { return stopped_; }
  // Asks the innermost scope of the calling thread; false without one.
  static bool stop_requested_here();

 private:
  std::function<bool()> stop_;
  bool stopped_ = false;
  BusyStopScope* outer_;
};

// An immediate write transaction. `begin` takes the database's write lock at
// once (waiting up to the busy timeout). Unless `commit` succeeded, the
// transaction is rolled back when the guard goes away; the rollback's own
// failure is ignored, the error that led to it is what callers report.
class ImmediateTransaction {
 public:
  static Result<ImmediateTransaction> begin(Database& db);
  ImmediateTransaction(ImmediateTransaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
  ~ImmediateTransaction();

  Result<void> commit();

 private:
  explicit ImmediateTransaction(Database* db) : db_(db) {}
  Database* db_;
};

// Makes every later fork() of the process wait until no thread is inside
// SQLite's process-wide state (its allocator and file tables, each behind one
// of the library's static mutexes), so that a child made by fork() can open
// connections of its own instead of waiting for ever on a mutex a thread of the
// parent held at the fork. Connections of the parent are not usable in the
// child all the same. Installing twice installs once.
void hold_library_across_fork();

}  // namespace velk::core::sqlite
