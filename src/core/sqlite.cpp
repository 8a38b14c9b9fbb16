#include "core/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "core/utf8.hpp"

namespace velk::core::sqlite {

namespace {

std::string message_of(sqlite3* db, int rc) {
  if (db != nullptr) {
    const char* m = sqlite3_errmsg(db);
    if (m != nullptr && sqlite3_errcode(db) == rc) return m;
  }
  return sqlite3_errstr(rc);
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

// ---- Statement --------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Error Statement::last_error() const { return sqlite3_errmsg(db_); }

Result<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(message_of(db_, rc));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

Result<void> Statement::bind_text_unowned(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Result<void> Statement::bind_i64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_u64(int index, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(fmt::format(
        "integer {} for parameter {} is out of range for a signed 64-bit integer", value, index));
  }
  return bind_i64(index, static_cast<std::int64_t>(value));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(message_of(db_, rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<std::string_view> Statement::column_text_view_unchecked(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) {
    return std::unexpected(fmt::format("invalid column type {} at index {}, expected TEXT",
                                       type_name(type), column));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) return std::unexpected(last_error());
  return std::string_view(p, static_cast<std::size_t>(n));
}

Result<void> Statement::check_text_column(std::string_view text, int column) {
  if (!is_valid_utf8(text)) {
    return std::unexpected(fmt::format("invalid UTF-8 text in column {}", column));
  }
  return {};
}

Result<std::string_view> Statement::column_text_view(int column) const {
  auto v = column_text_view_unchecked(column);
  if (!v) return v;
  if (auto checked = check_text_column(*v, column); !checked) return std::unexpected(std::move(checked.error()));
  return v;
}

Result<std::string> Statement::column_text(int column) const {
  auto v = column_text_view(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::string(*v);
}

Result<std::optional<std::string>> Statement::column_optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = column_text(column);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Statement::column_i64(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) {
    return std::unexpected(fmt::format("invalid column type {} at index {}, expected INTEGER",
                                       type_name(type), column));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::uint64_t> Statement::column_u64(int column) const {
  auto v = column_i64(column);
  if (!v) return std::unexpected(v.error());
  if (*v < 0) {
    return std::unexpected(
        fmt::format("integer {} in column {} is out of range for an unsigned integer", *v, column));
  }
  return static_cast<std::uint64_t>(*v);
}

// ---- Database ---------------------------------------------------------------

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  cache_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Database> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error msg = db != nullptr ? Error(sqlite3_errmsg(db)) : Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(msg));
  }
  sqlite3_extended_result_codes(db, 0);
  return Database(db);
}

namespace {

thread_local BusyStopScope* t_busy_stop = nullptr;

// SQLite's busy handler for set_busy_timeout: the waits SQLite's own busy
// timeout makes (growing steps, at most 100 ms each, `ms` in all, the value
// carried in the handler's argument), unless the thread's stop scope asks to
// give up.
int wait_while_busy(void* arg, int count) {
  static constexpr std::array<int, 12> kDelays{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr std::array<int, 12> kTotals{0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  const auto ms = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  const std::size_t last = kDelays.size() - 1;
  int delay = 0;
  int prior = 0;
  if (static_cast<std::size_t>(count) < kDelays.size()) {
    delay = kDelays[static_cast<std::size_t>(count)];
    prior = kTotals[static_cast<std::size_t>(count)];
  } else {
    delay = kDelays[last];
    prior = kTotals[last] + delay * (count - static_cast<int>(last));
  }
  if (prior + delay > ms) {
    delay = ms - prior;
    if (delay <= 0) return 0;
  }
  if (BusyStopScope::stop_requested_here()) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

}  // namespace

BusyStopScope::BusyStopScope(std::function<bool()> stop) : stop_(std::move(stop)), outer_(t_busy_stop) {
  t_busy_stop = this;
}

BusyStopScope::~BusyStopScope() { t_busy_stop = outer_; }

bool BusyStopScope::stop_requested_here() {
  BusyStopScope* scope = t_busy_stop;
  if (scope == nullptr) return false;
  if (!scope->stopped_ && scope->stop_) scope->stopped_ = scope->stop_();
  return scope->stopped_;
}

Result<void> Database::set_busy_timeout(int ms) {
  int rc = ms > 0 ? sqlite3_busy_handler(db_, &wait_while_busy, reinterpret_cast<void*>(static_cast<std::intptr_t>(ms)))
                  : sqlite3_busy_timeout(db_, ms);
  if (rc == SQLITE_OK) return {};
  return std::unexpected(message_of(db_, rc));
}

Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  Error msg = err != nullptr ? Error(err) : message_of(db_, rc);
  sqlite3_free(err);
  return std::unexpected(std::move(msg));
}

Result<void> Database::exec_retrying_busy(std::string_view sql, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto r = exec(sql);
    if (r) return r;
    const int code = sqlite3_errcode(db_);
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline ||
        BusyStopScope::stop_requested_here())
      return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(message_of(db_, rc));
  }
  if (stmt == nullptr) return std::unexpected(Error("empty statement"));
  return Statement(db_, stmt);
}

Result<CachedStatement> Database::cached(std::string_view sql) {
  auto it = cache_.find(sql.data());
  if (it == cache_.end()) {
    auto s = prepare(sql);
    if (!s) return std::unexpected(s.error());
    it = cache_.emplace(sql.data(), std::make_unique<Statement>(std::move(*s))).first;
  }
  return CachedStatement(it->second.get());
}

Error Database::last_error() const { return sqlite3_errmsg(db_); }

bool Database::constraint_failed() const { return (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_CONSTRAINT; }

// ---- ImmediateTransaction ---------------------------------------------------

Result<ImmediateTransaction> ImmediateTransaction::begin(Database& db) {
  auto st = db.cached(kBeginImmediate);
  if (!st) return std::unexpected(st.error());
  auto r = (*st)->run();
  if (!r) return std::unexpected(r.error());
  return ImmediateTransaction(&db);
}

Result<void> ImmediateTransaction::commit() {
  auto st = db_->cached(kCommit);
  if (!st) return std::unexpected(st.error());
  auto r = (*st)->run();
  if (!r) return r;  // still open: the destructor rolls it back
  db_ = nullptr;
  return {};
}

ImmediateTransaction::~ImmediateTransaction() {
  if (db_ == nullptr) return;
  // When the failure already ended the transaction (SQLite rolls back by
  // itself on some errors), ROLLBACK just reports that none is active.
  if (sqlite3_get_autocommit(db_->handle()) == 0) {
    auto st = db_->cached(kRollback);
    if (st) (void)(*st)->run();
  }
}

namespace {

// The library's static mutexes in the order SQLite itself nests them: the
// main mutex first, the allocator's last.
constexpr std::array kStaticMutexes = {
    SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_VFS2,
    SQLITE_MUTEX_STATIC_VFS3, SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM,
    SQLITE_MUTEX_STATIC_MEM,
};

void enter_static_mutexes() {
  for (int id : kStaticMutexes) sqlite3_mutex_enter(sqlite3_mutex_alloc(id));
}

void leave_static_mutexes() {
  for (auto it = kStaticMutexes.rbegin(); it != kStaticMutexes.rend(); ++it) {
    sqlite3_mutex_leave(sqlite3_mutex_alloc(*it));
  }
}

}  // namespace

void hold_library_across_fork() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sqlite3_initialize() != SQLITE_OK) return;
    pthread_atfork(&enter_static_mutexes, &leave_static_mutexes, &leave_static_mutexes);
  });
}

}  // namespace velk::core::sqlite
