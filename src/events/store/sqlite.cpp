#include "events/store/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "core/crypto.hpp"
#include "core/timefmt.hpp"
#include "events/store/chain_check.hpp"
#include "events/store/checkpointer.hpp"
#include "events/store/long_rows.hpp"
#include "events/store/sql.hpp"
#include "events/store/test_hook.hpp"

namespace velk::events {

static_assert(kLongestAppendWait == std::chrono::milliseconds(kAppendBusyAttempts * sql::kBusyTimeoutMs));

namespace db = core::sqlite;

namespace {

StoreError conn(std::string text) { return StoreError::connection(std::move(text)); }

// Runs `expr` (a db::Result) and returns its error as a connection error.
#define VELK_TRY(expr)                                                   \
  do {                                                                   \
    if (auto velk_try_r = (expr); !velk_try_r)                           \
      return std::unexpected(conn(std::move(velk_try_r.error())));       \
  } while (0)

// Unwraps a db::Result<T> into `var`, or returns its error as a connection error.
#define VELK_LET(var, expr)                                              \
  auto var##_result = (expr);                                            \
  if (!var##_result) return std::unexpected(conn(std::move(var##_result.error()))); \
  auto var = std::move(*var##_result)

// A row as read, before it is decoded: reads copy their rows out under the
// connection's lock and decode them after letting it go, so that a long read
// (the store watcher's batches, a stream's replay) holds up appends only for
// the copying.
struct RawRow {
  std::uint64_t position = 0;
  std::string data;
  std::uint64_t sequence = 0;
};

// Steps `st` to its end, copying out each row: its text and sequence from
// the columns `data` and `sequence`, its global position from `position`
// when there is one.
StoreResult<std::vector<RawRow>> copy_rows(db::Statement& st, std::optional<int> position, int data, int sequence) {
  std::vector<RawRow> rows;
  for (;;) {
    VELK_LET(row, st.step());
    if (!row) break;
    RawRow raw;
    if (position) {
      VELK_LET(id, st.column_u64(*position));
      raw.position = id;
    }
    VELK_LET(text, st.column_text(data));
    VELK_LET(seq, st.column_u64(sequence));
    raw.data = std::move(text);
    raw.sequence = seq;
    rows.push_back(std::move(raw));
  }
  return rows;
}

// The event of a copied row; the row's text is let go once decoded.
StoreResult<Event> decode_row(RawRow& row) {
  auto ev = decode_stored_event(row.data, row.sequence);
  std::string().swap(row.data);
  return ev;
}

// The column values of a row, prepared before the connection is taken.
struct RowValues {
  std::string event_id;
  std::string stream_id;
  std::string timestamp;
  std::string kind_tag;
  std::string data;
  std::optional<std::string> correlation_id;
  std::optional<std::string> causation_id;
  std::string source;
};

RowValues row_values(const Event& event) {
  RowValues row;
  row.event_id = event.id.to_string();
  row.stream_id = event.stream_id;
  row.timestamp = core::format_rfc3339(event.timestamp, core::UtcSuffix::PlusZero);
  row.kind_tag = std::string(event.kind.kind_tag());
  row.data = event.to_json();
  if (event.correlation_id) row.correlation_id = event.correlation_id->to_string();
  if (event.causation_id) row.causation_id = event.causation_id->to_string();
  row.source = event.source;
  return row;
}

// A stored event that cannot be read, said with the store's file (none for
// an SQLite URI); any other error as it is.
StoreError with_place(StoreError error, const std::filesystem::path& file) {
  if (error.kind() != StoreError::Kind::Serialization || file.empty()) return error;
  return StoreError::serialization(fmt::format("{} (an event stored in {})", error.text(), file.string()));
}

// One value of a one-row query, read as an unsigned integer.
StoreResult<std::uint64_t> single_u64(db::Statement& st) {
  VELK_LET(row, st.step());
  if (!row) return std::unexpected(conn("query returned no rows"));
  VELK_LET(value, st.column_u64(0));
  return value;
}

}  // namespace

std::string chain_hash(std::string_view event_id, std::string_view data, std::string_view prev_hash) {
  core::Sha256 h;
  h.update(event_id);
  h.update(data);
  h.update(prev_hash);
  return h.finish_hex();
}

SqliteEventStore::SqliteEventStore(db::Database db) : db_(std::move(db)) {
  copy_from_ = sql::kBackgroundCheckpointPages;
}

SqliteEventStore::~SqliteEventStore() = default;

namespace {

// The store's file opened and brought up to date: WAL, busy timeout, schema,
// the hash columns of a file written before they existed.
StoreResult<db::Database> open_database(const std::filesystem::path& path) {
  VELK_LET(database, db::Database::open(path.string()));
  // The pragma batch sets the same wait; setting it first lets the opening
  // wait while another process is creating or converting the same file.
  VELK_TRY(database.set_busy_timeout(sql::kBusyTimeoutMs));
  VELK_TRY(database.exec_retrying_busy(sql::kPragmas, sql::kBusyTimeoutMs));
  // The pragma set SQLite's own wait; the same wait again, one a stop scope can end.
  VELK_TRY(database.set_busy_timeout(sql::kBusyTimeoutMs));
  VELK_TRY(database.exec(sql::kSchema));

  // A failed test counts as "no hash column": the migration then runs and
  // reports whatever is really wrong.
  auto has_hash_column = [&database] {
    auto st = database.prepare(sql::kHashColumnTest);
    if (!st) return false;
    auto row = st->step();
    if (!row || !*row) return false;
    auto n = st->column_i64(0);
    return n && *n > 0;
  };
  if (!has_hash_column()) {
    // The migration runs under the write lock, after testing again, so that
    // two processes opening such a file at the same moment do not both add
    // the columns (the second would fail on the existing column).
    VELK_LET(tx, db::ImmediateTransaction::begin(database));
    if (!has_hash_column()) VELK_TRY(database.exec(sql::kMigration));
    VELK_TRY(tx.commit());
  }
  return database;
}

// Why the store at `path` could not be opened, said with its path: a folder
// that is missing or takes no new file (SQLite makes the database and its
// log files beside it), a file that is no SQLite database, else the
// database layer's words. An SQLite URI or ":memory:" keeps the layer's
// error as it is.
StoreError open_failure(const std::filesystem::path& path, std::string said) {
  const std::string given = path.string();
  if (given.empty() || given == ":memory:" || given.starts_with("file:")) return conn(std::move(said));
  std::error_code ec;
  std::filesystem::path file = std::filesystem::absolute(path, ec);
  if (ec) file = path;
  const std::filesystem::path folder = file.parent_path();
  auto system_text = [](int err) { return std::error_code(err, std::generic_category()).message(); };
  struct stat st {};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode))
    return StoreError::file(fmt::format("{} is a folder, not an event store file", file.string()));
  if (exists && S_ISREG(st.st_mode) && st.st_size > 0) {
    static constexpr std::string_view kHeader{"SQLite format 3\0", 16};
    std::string head(kHeader.size(), '\0');
    if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
      head.resize(std::fread(head.data(), 1, head.size(), f));
      std::fclose(f);
      if (head != kHeader)
        return StoreError::file(fmt::format("{} is not an event store: it is no SQLite database ({})", file.string(), said));
    }
  }
  if (::access(folder.c_str(), F_OK) != 0 && errno == ENOENT)
    return StoreError::file(fmt::format("{}: its folder {} does not exist", file.string(), folder.string()));
  if (::access(folder.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    return StoreError::file(
        fmt::format("{}: its folder {} is read-only ({})", file.string(), folder.string(), system_text(errno)));
  if (exists && ::access(file.c_str(), R_OK | W_OK) != 0)
    return StoreError::file(fmt::format("{}: the file cannot be read and written ({})", file.string(), system_text(errno)));
  return StoreError::file(fmt::format("{}: {}", file.string(), said));
}

}  // namespace

StoreResult<std::shared_ptr<SqliteEventStore>> SqliteEventStore::open(const std::filesystem::path& path) {
  auto opened = open_database(path);
  if (!opened) return std::unexpected(open_failure(path, opened.error().text()));
  db::Database database = std::move(*opened);
  auto refusal = append_refusal_from_environment();
  if (!refusal) return std::unexpected(refusal.error());
  auto store = std::make_shared<SqliteEventStore>(std::move(database));
  store->refusal_.set(std::move(*refusal));
  // The identity of the file just opened, for check_in_place.
  if (const std::string text = path.string(); !text.starts_with("file:") && text != ":memory:" && !text.empty()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    struct stat st {};
    if (!ec && ::stat(absolute.c_str(), &st) == 0) {
      store->disk_ = DiskWatch(absolute.parent_path(), store->db_);
      store->file_ = std::move(absolute);
      store->file_dev_ = st.st_dev;
      store->file_ino_ = st.st_ino;
      // The checkpointer outlives no store: the store owns it and stops it first.
      SqliteEventStore* self = store.get();
      store->checkpointer_ = std::make_unique<Checkpointer>(store->file_, [self] {
        return self->check_in_place().has_value();
      });
    }
  }
  // A setting of this connection only, which cannot fail; it takes the place
  // of SQLite's automatic checkpoint (which is the same hook).
  sqlite3_wal_hook(store->db_.handle(), &SqliteEventStore::after_commit, store.get());
  return store;
}

int SqliteEventStore::after_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* store = static_cast<SqliteEventStore*>(self);
  if (frames < store->log_frames_) store->copy_from_ = sql::kBackgroundCheckpointPages;  // the log began again
  store->log_frames_ = frames;
  if (frames >= sql::kCheckpointPages) {
    // What SQLite's automatic checkpoint does: a copy that waits for no
    // reader. The checkpointer has copied all but the last commits.
    if (store->checkpointer_) store->checkpointer_->settle();
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  if (frames >= store->copy_from_ && store->checkpointer_ && store->checkpointer_->request())
    store->copy_from_ = frames + sql::kBackgroundCheckpointPages;
  if (store->disk_.log_outgrows_room(frames)) store->checkpoint_and_truncate();
  return SQLITE_OK;
}

void SqliteEventStore::checkpoint_and_truncate() {
  // Truncating waits for readers of the log to let go of it: briefly, since
  // every append behind this one waits too. What is not copied now is copied
  // by a later commit. A pass of the checkpointer under way would hold the
  // copy's lock: it ends (or is given up on) first.
  if (checkpointer_) checkpointer_->settle();
  (void)db_.set_busy_timeout(200);
  sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  (void)db_.set_busy_timeout(sql::kBusyTimeoutMs);
}

StoreResult<void> SqliteEventStore::check_in_place() {
  if (file_.empty()) return {};
  struct stat st {};
  if (::stat(file_.c_str(), &st) == 0 && st.st_dev == file_dev_ && st.st_ino == file_ino_) return {};
  return std::unexpected(conn(fmt::format(fmt::runtime(kErrStoreFileGone), file_.string())));
}

void SqliteEventStore::set_append_refusal_for_test(AppendRefusalRule rule) {
  refusal_.set(std::make_shared<AppendRefusal>(std::move(rule)));
}

std::uint64_t SqliteEventStore::appends_counted_for_test() const { return refusal_.rows_seen(); }

struct SqliteEventStore::Writer {
  RowValues values;
  bool done = false;
  // Set once the row's fate is known.
  std::optional<StoreResult<AppendedAt>> outcome;
  // Signalled when the writer is done or has become the front of the queue.
  std::condition_variable cv;
};

namespace {

// Rows committed together at most; a longer queue is taken in several turns.
constexpr std::size_t kMaxGroup = 256;

void at_test_point(test_hook::StorePoint point, std::size_t rows) {
  if (test_hook::store_test_hook) test_hook::store_test_hook(point, rows);
}

// A failure inside a group's transaction. `one_row` when a single row caused
// it (reading its stream's tip, or a constraint its values break on insert):
// the other rows of the group may still go in.
struct GroupFailure {
  StoreError error;
  bool one_row = false;
};

// The stream's next sequence and the hash of its last row.
StoreResult<std::pair<std::uint64_t, std::string>> stream_tip(db::Database& db, const std::string& stream_id) {
  VELK_LET(st, db.cached(sql::kNextSequence));
  VELK_TRY(st->bind_text(1, stream_id));
  VELK_LET(row, st->step());
  if (!row) return std::unexpected(conn("query returned no rows"));
  VELK_LET(next, st->column_u64(0));
  VELK_LET(prev, st->column_text(1));
  return std::pair{next, std::move(prev)};
}

// Inserts one row at `sequence` after `prev_hash`; its own hash. A failure
// is marked `one_row` when the row's values broke a constraint. The row's
// global position is then the connection's last inserted row id. The data
// text is bound without a copy: `v` outlives the statement's loan, which
// clears the bindings when it ends.
std::expected<std::string, GroupFailure> insert_row(db::Database& db, const RowValues& v, std::uint64_t sequence,
                                                    const std::string& prev_hash) {
  auto fail = [](db::Error e) { return std::unexpected(GroupFailure{conn(std::move(e))}); };
  std::string hash = chain_hash(v.event_id, v.data, prev_hash);
  auto st = db.cached(sql::kInsert);
  if (!st) return fail(std::move(st.error()));
  auto bind = [&](db::Statement& s) -> db::Result<void> {
    for (auto r : {s.bind_text(1, v.event_id), s.bind_text(2, v.stream_id), s.bind_u64(3, sequence),
                   s.bind_text(4, v.timestamp), s.bind_text(5, v.kind_tag), s.bind_text_unowned(6, v.data),
                   s.bind_optional_text(7, v.correlation_id), s.bind_optional_text(8, v.causation_id),
                   s.bind_text(9, v.source), s.bind_text(10, prev_hash), s.bind_text(11, hash)})
      if (!r) return r;
    return {};
  };
  if (auto bound = bind(**st); !bound) return fail(std::move(bound.error()));
  if (auto ran = (*st)->run(); !ran) {
    // Read before the statement is reset, while the code is the insert's.
    return std::unexpected(GroupFailure{conn(std::move(ran.error())), db.constraint_failed()});
  }
  return hash;
}

// Begins an append's write transaction, waiting out a write lock held
// elsewhere up to kAppendBusyAttempts busy timeouts (fewer when the thread's
// busy stop scope asks to give up).
db::Result<db::ImmediateTransaction> begin_write(db::Database& db) {
  for (int attempt = 1;; ++attempt) {
    auto tx = db::ImmediateTransaction::begin(db);
    if (tx) return tx;
    const int code = sqlite3_errcode(db.handle()) & 0xff;
    if (attempt >= kAppendBusyAttempts || (code != SQLITE_BUSY && code != SQLITE_LOCKED) ||
        db::BusyStopScope::stop_requested_here())
      return tx;
  }
}

}  // namespace

StoreResult<AppendedAt> SqliteEventStore::commit_one(const Writer& w) {
  at_test_point(test_hook::StorePoint::RowBegin, 1);
  if (auto here = check_in_place(); !here) return std::unexpected(here.error());
  VELK_LET(tx, begin_write(db_));
  auto tip = stream_tip(db_, w.values.stream_id);
  if (!tip) return std::unexpected(tip.error());
  auto hash = insert_row(db_, w.values, tip->first, tip->second);
  if (!hash) return std::unexpected(std::move(hash.error().error));
  const auto global = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_.handle()));
  VELK_TRY(tx.commit());
  return AppendedAt{tip->first, global};
}

bool SqliteEventStore::take_arrivals(std::vector<Writer*>& group) {
  std::lock_guard q(queue_mu_);
  // Only the group's owner takes writers off the queue, so the group is
  // always its front.
  const std::size_t before = group.size();
  while (group.size() < kMaxGroup && group.size() < queue_.size()) group.push_back(queue_[group.size()]);
  return group.size() > before;
}

void SqliteEventStore::commit_group(std::vector<Writer*>& group) {
  std::lock_guard lock(mu_);
  // Rows of one stream follow each other in arrival order, each linked to the
  // one before it; the tip of each stream is read once. Writers that arrive
  // while the rows are written join before the commit: a lone appender
  // commits at once, and appenders released together share the next commit.
  auto together = [&]() -> std::expected<std::vector<AppendedAt>, GroupFailure> {
    at_test_point(test_hook::StorePoint::GroupBegin, group.size());
    // Rows written into a file that is no longer at its path are lost.
    if (auto here = check_in_place(); !here) return std::unexpected(GroupFailure{here.error()});
    // A lock held elsewhere past the bounded waits fails the whole group
    // here, once: no row was written, and none would fare better alone.
    auto tx = begin_write(db_);
    if (!tx) return std::unexpected(GroupFailure{conn(std::move(tx.error()))});
    std::map<std::string_view, std::pair<std::uint64_t, std::string>> tips;
    std::vector<AppendedAt> sequences;
    sequences.reserve(group.size());
    do {
      for (std::size_t i = sequences.size(); i < group.size(); ++i) {
        const Writer* w = group[i];
        auto it = tips.find(w->values.stream_id);
        if (it == tips.end()) {
          auto tip = stream_tip(db_, w->values.stream_id);
          if (!tip) return std::unexpected(GroupFailure{std::move(tip.error()), true});
          it = tips.emplace(w->values.stream_id, std::move(*tip)).first;
        }
        auto& [next, prev_hash] = it->second;
        auto hash = insert_row(db_, w->values, next, prev_hash);
        if (!hash) return std::unexpected(hash.error());
        sequences.push_back(AppendedAt{next, static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_.handle()))});
        ++next;
        prev_hash = std::move(*hash);
      }
    } while (take_arrivals(group));
    at_test_point(test_hook::StorePoint::GroupCommit, group.size());
    if (auto committed = tx->commit(); !committed)
      return std::unexpected(GroupFailure{conn(std::move(committed.error()))});
    return sequences;
  };
  auto sequences = together();
  if (!sequences && disk_full(sequences.error().error)) {
    // The log may hold the space: copied into the database and truncated, it
    // may leave room for the rows.
    checkpoint_and_truncate();
    sequences = together();
  }
  if (sequences) {
    for (std::size_t i = 0; i < group.size(); ++i) group[i]->outcome = (*sequences)[i];
    return;
  }
  if (!sequences.error().one_row || group.size() == 1) {
    for (Writer* w : group) w->outcome = std::unexpected(sequences.error().error);
    return;
  }
  // The failure belongs to one row: each row is tried on its own, so that it
  // reaches no other caller.
  for (Writer* w : group) w->outcome = commit_one(*w);
}

StoreResult<std::uint64_t> SqliteEventStore::append(Event& event) {
  auto at = append_positioned(event);
  if (!at) return std::unexpected(at.error());
  return at->sequence;
}

StoreResult<AppendedAt> SqliteEventStore::append_positioned(Event& event) {
  if (refusal_.refuses(1)) return std::unexpected(conn(std::string(kRefusedAppendText)));
  // Every column value is ready before the queue is joined, so the write
  // lock is held only for the SQL itself.
  Writer self{row_values(event)};
  const PayloadLentToRow lent(event, self.values.data);

  std::unique_lock q(queue_mu_);
  queue_.push_back(&self);
  if (test_hook::store_test_hook) {
    const std::size_t queued = queue_.size();
    q.unlock();
    test_hook::store_test_hook(test_hook::StorePoint::Queued, queued);
    q.lock();
  }
  self.cv.wait(q, [&] { return self.done || queue_.front() == &self; });
  if (!self.done) {
    // First in the queue: commit it together with whatever queued behind.
    // Whatever happens, every writer taken is handed back with an outcome
    // and leaves the queue: the others wait on it.
    std::vector<Writer*> group;
    std::optional<StoreError> aborted;
    try {
      group.assign(queue_.begin(),
                   queue_.begin() + static_cast<std::ptrdiff_t>(std::min(queue_.size(), kMaxGroup)));
      q.unlock();
      commit_group(group);
    } catch (const std::exception& e) {
      aborted = conn(fmt::format(fmt::runtime(kErrAppendAborted), e.what()));
    } catch (...) {
      aborted = conn(fmt::format(fmt::runtime(kErrAppendAborted), "unknown failure"));
    }
    if (!q.owns_lock()) q.lock();
    if (group.empty()) group.push_back(&self);  // the group could not even be formed
    for (Writer* w : group) {
      if (!w->outcome) w->outcome = std::unexpected(*aborted);
      w->done = true;
      queue_.pop_front();
    }
    // Wakes the next first in the queue, then the callers just committed;
    // nobody else. Under the lock: a woken caller may return and take its
    // writer away as soon as it can lock.
    if (!queue_.empty()) queue_.front()->cv.notify_one();
    for (Writer* w : group) {
      if (w != &self) w->cv.notify_one();
    }
  }
  q.unlock();
  const StoreResult<AppendedAt>& outcome = *self.outcome;
  if (!outcome) return std::unexpected(outcome.error());
  event.sequence = outcome->sequence;
  return *outcome;
}

std::vector<StoreResult<AppendedAt>> SqliteEventStore::append_batch(std::vector<Event>& events) {
  if (refusal_.refuses(events.size())) {
    return std::vector<StoreResult<AppendedAt>>(events.size(),
                                                std::unexpected(conn(std::string(kRefusedAppendText))));
  }
  std::vector<RowValues> rows;
  rows.reserve(events.size());
  for (const auto& e : events) rows.push_back(row_values(e));
  std::vector<StoreResult<AppendedAt>> out;
  out.reserve(events.size());
  {
    // Holding the connection keeps group commits out until this one is done.
    std::lock_guard lock(mu_);
    auto together = [&]() -> std::expected<std::vector<AppendedAt>, GroupFailure> {
      if (auto here = check_in_place(); !here) return std::unexpected(GroupFailure{here.error()});
      auto tx = begin_write(db_);
      if (!tx) return std::unexpected(GroupFailure{conn(std::move(tx.error()))});
      std::map<std::string_view, std::pair<std::uint64_t, std::string>> tips;
      std::vector<AppendedAt> at;
      at.reserve(rows.size());
      for (const RowValues& v : rows) {
        auto it = tips.find(v.stream_id);
        if (it == tips.end()) {
          auto tip = stream_tip(db_, v.stream_id);
          if (!tip) return std::unexpected(GroupFailure{std::move(tip.error()), true});
          it = tips.emplace(v.stream_id, std::move(*tip)).first;
        }
        auto& [next, prev_hash] = it->second;
        auto hash = insert_row(db_, v, next, prev_hash);
        if (!hash) return std::unexpected(hash.error());
        at.push_back(AppendedAt{next, static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_.handle()))});
        ++next;
        prev_hash = std::move(*hash);
      }
      if (auto committed = tx->commit(); !committed)
        return std::unexpected(GroupFailure{conn(std::move(committed.error()))});
      return at;
    };
    auto at = together();
    if (!at && disk_full(at.error().error)) {
      checkpoint_and_truncate();
      at = together();
    }
    if (at) {
      for (auto& a : *at) out.push_back(a);
    } else if (!at.error().one_row || rows.size() == 1) {
      for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(std::unexpected(at.error().error));
    } else {
      // One row's own values failed: each goes in on its own.
      for (auto& v : rows) {
        Writer w{std::move(v)};
        out.push_back(commit_one(w));
      }
    }
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (out[i]) events[i].sequence = out[i]->sequence;
  }
  return out;
}

StoreResult<std::uint64_t> SqliteEventStore::verify_chain(std::string_view stream_id) {
  std::string stream(stream_id);
  std::lock_guard lock(mu_);
  VELK_LET(st, db_.cached(sql::kChainColumns));
  VELK_TRY(st->bind_text(1, stream));
  auto verified = check_chain(*st);
  // A break names the store it is in.
  if (!verified && verified.error().kind() == StoreError::Kind::Chain && !file_.empty())
    return std::unexpected(StoreError::chain(fmt::format("{} in {}", verified.error().text(), file_.string())));
  return verified;
}

StoreResult<std::vector<Event>> SqliteEventStore::read_stream(std::string_view stream_id,
                                                              std::uint64_t from_seq) {
  std::string stream(stream_id);
  std::vector<RawRow> rows;
  {
    std::lock_guard lock(mu_);
    VELK_LET(st, db_.cached(sql::kReadStream));
    VELK_TRY(st->bind_text(1, stream));
    VELK_TRY(st->bind_u64(2, from_seq));
    auto copied = copy_rows(*st, std::nullopt, 0, 1);
    if (!copied) return std::unexpected(copied.error());
    rows = std::move(*copied);
  }
  std::vector<Event> out;
  out.reserve(rows.size());
  for (RawRow& row : rows) {
    auto ev = decode_row(row);
    if (!ev) return std::unexpected(with_place(ev.error(), file_));
    out.push_back(std::move(*ev));
  }
  return out;
}

StoreResult<std::vector<PositionedEvent>> SqliteEventStore::read_all_with_global_seq(
    std::uint64_t from_global_seq, std::uint64_t limit) {
  std::vector<RawRow> rows;
  {
    std::lock_guard lock(mu_);
    VELK_LET(st, db_.cached(sql::kReadAll));
    VELK_TRY(st->bind_u64(1, from_global_seq));
    VELK_TRY(st->bind_u64(2, limit));
    auto copied = copy_rows(*st, 0, 1, 2);
    if (!copied) return std::unexpected(copied.error());
    rows = std::move(*copied);
  }
  std::vector<PositionedEvent> out;
  out.reserve(rows.size());
  for (RawRow& row : rows) {
    auto ev = decode_row(row);
    if (!ev) return std::unexpected(with_place(ev.error(), file_));
    out.emplace_back(std::move(*ev), row.position);
  }
  return out;
}

StoreResult<SkippingPage> SqliteEventStore::read_all_skipping(std::uint64_t from_global_seq, std::uint64_t limit,
                                                              const SkipRow& skip) {
  // The positions and ids first: a row's text (which may be long) is read
  // only for the rows kept. Rows never change once written, so the two
  // reads need not share a transaction.
  std::vector<std::pair<std::uint64_t, std::string>> ids;
  {
    std::lock_guard lock(mu_);
    VELK_LET(st, db_.cached(sql::kReadAllIds));
    VELK_TRY(st->bind_u64(1, from_global_seq));
    VELK_TRY(st->bind_u64(2, limit));
    for (;;) {
      VELK_LET(row, st->step());
      if (!row) break;
      VELK_LET(id, st->column_u64(0));
      VELK_LET(event_id, st->column_text(1));
      ids.emplace_back(id, std::move(event_id));
    }
  }
  SkippingPage page;
  page.rows = ids.size();
  if (!ids.empty()) page.last = ids.back().first;
  for (const auto& [position, event_id] : ids) {
    if (skip(position, event_id)) continue;
    std::vector<RawRow> rows;
    {
      std::lock_guard lock(mu_);
      VELK_LET(st, db_.cached(sql::kReadRow));
      VELK_TRY(st->bind_u64(1, position));
      auto copied = copy_rows(*st, std::nullopt, 0, 1);
      if (!copied) return std::unexpected(copied.error());
      rows = std::move(*copied);
    }
    if (rows.empty()) continue;  // not there: nothing to hand over
    auto ev = decode_row(rows.front());
    if (!ev) return std::unexpected(with_place(ev.error(), file_));
    page.events.emplace_back(std::move(*ev), position);
  }
  return page;
}

StoreResult<std::vector<Event>> SqliteEventStore::read_all(std::uint64_t from_global_seq,
                                                           std::uint64_t limit) {
  auto pairs = read_all_with_global_seq(from_global_seq, limit);
  if (!pairs) return std::unexpected(pairs.error());
  std::vector<Event> out;
  out.reserve(pairs->size());
  for (auto& p : *pairs) out.push_back(std::move(p.first));
  return out;
}

StoreResult<std::uint64_t> SqliteEventStore::max_global_seq() {
  std::lock_guard lock(mu_);
  VELK_LET(st, db_.cached(sql::kMaxGlobalSeq));
  return single_u64(*st);
}

StoreResult<std::uint64_t> SqliteEventStore::last_sequence(std::string_view stream_id) {
  std::string stream(stream_id);
  std::lock_guard lock(mu_);
  VELK_LET(st, db_.cached(sql::kLastSequence));
  VELK_TRY(st->bind_text(1, stream));
  return single_u64(*st);
}

StoreResult<bool> SqliteEventStore::stream_has_event_of(std::string_view stream_id, const core::Uuid& correlation_id,
                                                        std::string_view source) {
  const std::string correlation = correlation_id.to_string();
  const std::string stream(stream_id);
  const std::string from(source);
  std::lock_guard lock(mu_);
  VELK_LET(st, db_.cached(sql::kStreamHasEventOf));
  VELK_TRY(st->bind_text(1, correlation));
  VELK_TRY(st->bind_text(2, stream));
  VELK_TRY(st->bind_text(3, from));
  auto found = single_u64(*st);
  if (!found) return std::unexpected(found.error());
  return *found > 0;
}

StoreResult<bool> SqliteEventStore::stream_has_kind_of(std::string_view stream_id, const core::Uuid& correlation_id,
                                                       std::string_view source, std::string_view kind_tag) {
  const std::string correlation = correlation_id.to_string();
  const std::string stream(stream_id);
  const std::string from(source);
  const std::string kind(kind_tag);
  std::lock_guard lock(mu_);
  VELK_LET(st, db_.cached(sql::kStreamHasKindOf));
  VELK_TRY(st->bind_text(1, correlation));
  VELK_TRY(st->bind_text(2, stream));
  VELK_TRY(st->bind_text(3, from));
  VELK_TRY(st->bind_text(4, kind));
  auto found = single_u64(*st);
  if (!found) return std::unexpected(found.error());
  return *found > 0;
}

StoreResult<std::uint64_t> SqliteEventStore::count(std::string_view stream_id,
                                                   std::optional<std::string_view> kind_tag) {
  std::string stream(stream_id);
  std::optional<std::string> kind;
  if (kind_tag) kind.emplace(*kind_tag);
  std::lock_guard lock(mu_);
  VELK_LET(st, db_.cached(kind ? sql::kCountKind : sql::kCount));
  VELK_TRY(st->bind_text(1, stream));
  if (kind) VELK_TRY(st->bind_text(2, *kind));
  return single_u64(*st);
}

StoreResult<std::vector<StreamCount>> SqliteEventStore::list_streams() {
  std::lock_guard lock(mu_);
  VELK_LET(st, db_.cached(sql::kListStreams));
  std::vector<StreamCount> out;
  for (;;) {
    VELK_LET(row, st->step());
    if (!row) break;
    VELK_LET(stream, st->column_text(0));
    VELK_LET(n, st->column_u64(1));
    out.emplace_back(std::move(stream), n);
  }
  return out;
}

StoreResult<std::vector<std::string>> SqliteEventStore::stream_ids_with_prefix(std::string_view prefix) {
  // The ids that start with `prefix` lie in [prefix, end), `end` being the
  // prefix less its trailing 0xFF bytes with its last byte raised by one (no
  // end when nothing is left). Each id is one seek past the one before:
  // id + NUL is the least text after id in byte order.
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  std::string from(prefix);
  std::vector<std::string> ids;
  std::lock_guard lock(mu_);
  for (;;) {
    VELK_LET(st, db_.cached(end.empty() ? sql::kStreamIdFrom : sql::kStreamIdInRange));
    VELK_TRY(st->bind_text(1, from));
    if (!end.empty()) VELK_TRY(st->bind_text(2, end));
    VELK_LET(row, st->step());
    if (!row) break;
    VELK_LET(id, st->column_text(0));
    if (!std::string_view(id).starts_with(prefix)) break;
    from = id;
    from.push_back('\0');
    ids.push_back(std::move(id));
  }
  return ids;
}

StoreResult<std::vector<Event>> SqliteEventStore::read_unmatched(std::string_view kind_tag,
                                                                 std::string_view match_kind_tag) {
  std::string kind(kind_tag);
  std::string match(match_kind_tag);
  std::lock_guard lock(mu_);
  VELK_LET(st, db_.cached(sql::kReadUnmatched));
  VELK_TRY(st->bind_text(1, kind));
  VELK_TRY(st->bind_text(2, match));
  std::vector<Event> out;
  for (;;) {
    VELK_LET(row, st->step());
    if (!row) break;
    VELK_LET(data, st->column_text_view(0));
    auto ev = decode_stored_event(data, 0);
    if (!ev) return std::unexpected(with_place(ev.error(), file_));
    out.push_back(std::move(*ev));
  }
  return out;
}

StoreResult<void> SqliteEventStore::scan_kind(std::string_view kind_tag,
                                              const std::function<bool(const StoredRow&)>& visit) {
  return scan_kind_after(kind_tag, 0, visit);
}

StoreResult<bool> SqliteEventStore::stream_has_event_of_after(std::string_view stream_id,
                                                              const core::Uuid& correlation_id,
                                                              std::string_view source, std::uint64_t after_sequence) {
  const std::string correlation = correlation_id.to_string();
  const std::string stream(stream_id);
  const std::string from(source);
  std::lock_guard lock(mu_);
  VELK_LET(st, db_.cached(sql::kStreamHasEventOfAfter));
  VELK_TRY(st->bind_text(1, correlation));
  VELK_TRY(st->bind_text(2, stream));
  VELK_TRY(st->bind_text(3, from));
  VELK_TRY(st->bind_u64(4, after_sequence));
  auto found = single_u64(*st);
  if (!found) return std::unexpected(found.error());
  return *found > 0;
}

StoreResult<std::optional<ServeMark>> SqliteEventStore::serve_mark(std::string_view pipeline) {
  const std::string name(pipeline);
  std::lock_guard lock(mu_);
  {
    VELK_LET(test, db_.cached(sql::kServeMarkTableTest));
    auto tables = single_u64(*test);
    if (!tables) return std::unexpected(tables.error());
    if (*tables == 0) return std::nullopt;
  }
  VELK_LET(st, db_.cached(sql::kReadServeMark));
  VELK_TRY(st->bind_text(1, name));
  VELK_LET(row, st->step());
  if (!row) return std::nullopt;
  VELK_LET(through, st->column_u64(0));
  VELK_LET(legacy_below, st->column_u64(1));
  return ServeMark{through, legacy_below};
}

StoreResult<void> SqliteEventStore::set_serve_mark(std::string_view pipeline, const ServeMark& mark) {
  const std::string name(pipeline);
  std::lock_guard lock(mu_);
  if (auto here = check_in_place(); !here) return std::unexpected(here.error());
  // A mark is only a shortcut for the next start: it never waits for a write
  // lock held elsewhere (nor holds up this store's other work meanwhile).
  db::BusyStopScope at_once([] { return true; });
  VELK_LET(tx, db::ImmediateTransaction::begin(db_));
  VELK_TRY(db_.exec(sql::kServeMarkTable));
  {
    VELK_LET(st, db_.cached(sql::kWriteServeMark));
    VELK_TRY(st->bind_text(1, name));
    VELK_TRY(st->bind_u64(2, mark.through));
    VELK_TRY(st->bind_u64(3, mark.legacy_below));
    VELK_LET(row, st->step());
    (void)row;
  }
  VELK_TRY(tx.commit());
  return {};
}

StoreResult<void> SqliteEventStore::scan_kind_after(std::string_view kind_tag, std::uint64_t after,
                                                    const std::function<bool(const StoredRow&)>& visit) {
  std::string kind(kind_tag);
  std::lock_guard lock(mu_);
  VELK_LET(st, db_.cached(sql::kScanKindAfter));
  VELK_TRY(st->bind_text(1, kind));
  VELK_TRY(st->bind_u64(2, after));
  for (;;) {
    VELK_LET(row, st->step());
    if (!row) break;
    VELK_LET(stream, st->column_text_view(0));
    VELK_LET(sequence, st->column_u64(1));
    VELK_LET(id, st->column_u64(2));
    VELK_LET(data, st->column_text_view(3));
    if (!visit(StoredRow{stream, sequence, id, data})) break;
  }
  return {};
}

StoreResult<std::vector<Event>> SqliteEventStore::read_stream_page(std::string_view stream_id,
                                                                   std::uint64_t from_seq,
                                                                   std::optional<std::string_view> kind_tag,
                                                                   std::uint64_t limit) {
  std::vector<Event> out;
  if (limit == 0) return out;
  // SQLite counts in signed 64 bits; no stream holds more rows than that.
  limit = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(INT64_MAX));
  std::string stream(stream_id);
  std::optional<std::string> kind;
  if (kind_tag) kind.emplace(*kind_tag);
  std::lock_guard lock(mu_);
  VELK_LET(st, db_.cached(kind ? sql::kReadStreamKindPage : sql::kReadStreamPage));
  VELK_TRY(st->bind_text(1, stream));
  VELK_TRY(st->bind_u64(2, from_seq));
  if (kind) {
    VELK_TRY(st->bind_text(3, *kind));
    VELK_TRY(st->bind_u64(4, limit));
  } else {
    VELK_TRY(st->bind_u64(3, limit));
  }
  for (;;) {
    VELK_LET(row, st->step());
    if (!row) break;
    VELK_LET(data, st->column_text_view(0));
    VELK_LET(sequence, st->column_u64(1));
    auto ev = decode_stored_event(data, sequence);
    if (!ev) return std::unexpected(with_place(ev.error(), file_));
    out.push_back(std::move(*ev));
  }
  return out;
}

}  // namespace velk::events
