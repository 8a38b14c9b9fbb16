#include "events/store/chain_check.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/task.hpp"
#include "core/timefmt.hpp"
#include "events/store/hashed_columns.hpp"
#include "events/store/sql.hpp"
#include "events/store/sqlite.hpp"

namespace velk::events {

namespace {

namespace db = core::sqlite;

StoreError conn(std::string text) { return StoreError::connection(std::move(text)); }

// Rows read before they are checked together, on one thread.
constexpr std::size_t kBatchRows = 1024;
// Threads that check batches while the calling thread reads, at most.
constexpr unsigned kMaxCheckers = 4;
// Batches read ahead of the oldest one not yet checked, at most.
constexpr std::size_t kBatchesAhead = 4 * kMaxCheckers;

// One text column of a row as read: its text within the batch's, SQL NULL
// (read where it is allowed), or the reading's error.
struct Cell {
  std::size_t offset = 0;
  std::size_t size = 0;
  int error = -1;  // index into the batch's errors
  bool null = false;
};
// The columns of the cells, in kChainColumns.
constexpr int kColumn[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10};

// The text columns of kChainColumns, in select order, and the sequence.
enum CellIndex { kEventId, kData, kPrevHash, kHash, kStream, kKindTag, kCorrelation, kTimestamp, kCausation, kSource, kCells };

struct RowCopy {
  Cell cells[kCells];
  std::optional<std::int64_t> sequence;  // none when not an integer
};

// Consecutive rows of the stream, copied out of the statement.
struct Batch {
  std::uint64_t first = 0;  // the rows before the batch's first one
  std::string prev_hash;    // the hash column of the row before (empty for the first)
  std::string text;
  std::vector<RowCopy> rows;
  std::vector<std::string> errors;
  bool last = false;                  // the statement ended after these rows
  std::optional<StoreError> step_error;  // the step after these rows failed
  // The first row's error, once checked.
  std::optional<StoreError> failure;
  bool checked = false;

  void clear() {
    text.clear();
    rows.clear();
    errors.clear();
    last = false;
    step_error.reset();
    failure.reset();
    checked = false;
  }
  std::string_view at(const Cell& c) const { return std::string_view(text).substr(c.offset, c.size); }
};

void copy_cell(const db::Statement& st, int column, Batch& b, Cell& cell, bool nullable) {
  if (nullable && sqlite3_column_type(st.handle(), column) == SQLITE_NULL) {
    cell.null = true;
    return;
  }
  // The UTF-8 check is left to the checking thread (checked_error).
  auto view = st.column_text_view_unchecked(column);
  if (!view) {
    cell.error = static_cast<int>(b.errors.size());
    b.errors.push_back(std::move(view.error()));
    return;
  }
  cell.offset = b.text.size();
  cell.size = view->size();
  b.text.append(*view);
}

// Reads up to kBatchRows rows into `b`.
void read_batch(db::Statement& st, Batch& b) {
  while (b.rows.size() < kBatchRows) {
    auto row = st.step();
    if (!row) {
      b.step_error = conn(std::move(row.error()));
      return;
    }
    if (!*row) {
      b.last = true;
      return;
    }
    RowCopy& r = b.rows.emplace_back();
    for (int c = 0; c < kCells; ++c) copy_cell(st, kColumn[c], b, r.cells[c], c == kCorrelation || c == kCausation);
    if (auto sequence = st.column_i64(4)) r.sequence = *sequence;
  }
}

// Fills `out` with the columns a hashed text says: scanned when it is in
// the store's own form, else read by the event reader, whose error is the
// one reported.
StoreResult<void> hashed_columns(std::string_view data, HashedColumns& out) {
  if (scan_hashed_columns(data, out)) return {};
  auto hashed = decode_stored_event(data, 0);
  if (!hashed) return std::unexpected(hashed.error());
  out.own_event_id = hashed->id.to_string();
  out.event_id = out.own_event_id;
  out.own_stream_id = std::move(hashed->stream_id);
  out.stream_id = out.own_stream_id;
  out.kind_tag = hashed->kind.kind_tag();
  out.correlation_id.reset();
  if (hashed->correlation_id) {
    out.own_correlation_id = hashed->correlation_id->to_string();
    out.correlation_id = out.own_correlation_id;
  }
  out.causation_id.reset();
  if (hashed->causation_id) {
    out.own_causation_id = hashed->causation_id->to_string();
    out.causation_id = out.own_causation_id;
  }
  out.own_source = std::move(hashed->source);
  out.source = out.own_source;
  out.timestamp = core::format_rfc3339(hashed->timestamp, core::UtcSuffix::PlusZero);
  return {};
}

// chain_hash on a hasher the checking thread keeps.
std::string link_hash(core::Sha256& hasher, std::string_view event_id, std::string_view data,
                      std::string_view prev_hash) {
  hasher.reset();
  hasher.update(event_id);
  hasher.update(data);
  hasher.update(prev_hash);
  return hasher.finish_hex();
}

// The error reading a cell gave, the text check included.
std::optional<StoreError> cell_error(const Batch& b, const RowCopy& row, int c) {
  const Cell& cell = row.cells[c];
  if (cell.error >= 0) return conn(b.errors[cell.error]);
  if (cell.null) return std::nullopt;
  if (auto checked = db::Statement::check_text_column(b.at(cell), kColumn[c]); !checked)
    return conn(std::move(checked.error()));
  return std::nullopt;
}

// One row's link: its hashes, its sequence (the `want`-th of the stream),
// then every other column against what the hashed text says (the hash covers
// the id and the text alone). Each error in the order
// the checks come.
std::optional<StoreError> check_row(core::Sha256& hasher, const Batch& b, const RowCopy& row,
                                    std::string_view expected_prev, std::uint64_t want) {
  for (int c : {kEventId, kData, kPrevHash, kHash}) {
    if (auto e = cell_error(b, row, c)) return e;
  }
  const std::string_view event_id = b.at(row.cells[kEventId]), data = b.at(row.cells[kData]),
                         prev_hash = b.at(row.cells[kPrevHash]), hash = b.at(row.cells[kHash]);
  if (prev_hash != expected_prev)
    return StoreError::chain(fmt::format(fmt::runtime(sql::kPrevHashMismatch), event_id, expected_prev, prev_hash));
  const std::string computed = link_hash(hasher, event_id, data, prev_hash);
  if (computed != hash)
    return StoreError::chain(fmt::format(fmt::runtime(sql::kHashMismatch), event_id, computed, hash));
  if (!row.sequence || *row.sequence < 0 || static_cast<std::uint64_t>(*row.sequence) != want) {
    const std::string got = row.sequence ? std::to_string(*row.sequence) : std::string("a value that is not an integer");
    return StoreError::chain(fmt::format(fmt::runtime(sql::kSequenceMismatch), event_id, want, got));
  }
  HashedColumns told;
  if (auto read = hashed_columns(data, told); !read)
    return StoreError::chain(fmt::format(fmt::runtime(sql::kUnreadableEvent), event_id, read.error().message()));
  for (int c : {kStream, kKindTag, kCorrelation, kTimestamp, kCausation, kSource}) {
    if (auto e = cell_error(b, row, c)) return e;
  }
  auto mismatch = [&](std::string_view column, std::string_view expected, std::string_view got) {
    return StoreError::chain(fmt::format(fmt::runtime(sql::kColumnMismatch), event_id, column, expected, got));
  };
  const std::string_view stream_column = b.at(row.cells[kStream]), kind_column = b.at(row.cells[kKindTag]);
  if (told.event_id != event_id) return mismatch("event_id", told.event_id, event_id);
  if (told.stream_id != stream_column) return mismatch("stream_id", told.stream_id, stream_column);
  if (told.kind_tag != kind_column) return mismatch("kind_tag", told.kind_tag, kind_column);
  auto optional_cell = [&](int c) {
    const Cell& cell = row.cells[c];
    return cell.null ? std::nullopt : std::optional<std::string_view>(b.at(cell));
  };
  const auto correlation_column = optional_cell(kCorrelation);
  if (told.correlation_id != correlation_column) {
    return mismatch("correlation_id", told.correlation_id.value_or("NULL"), correlation_column.value_or("NULL"));
  }
  const std::string_view timestamp_column = b.at(row.cells[kTimestamp]);
  if (told.timestamp != timestamp_column) return mismatch("timestamp", told.timestamp, timestamp_column);
  const auto causation_column = optional_cell(kCausation);
  if (told.causation_id != causation_column) {
    return mismatch("causation_id", told.causation_id.value_or("NULL"), causation_column.value_or("NULL"));
  }
  const std::string_view source_column = b.at(row.cells[kSource]);
  if (told.source != source_column) return mismatch("source", told.source, source_column);
  return std::nullopt;
}

// Checks the batch's rows in order up to the first that fails.
void check_batch(Batch& b) {
  core::Sha256 hasher;
  for (std::size_t i = 0; i < b.rows.size(); ++i) {
    const std::string_view expected_prev = i == 0 ? std::string_view(b.prev_hash) : b.at(b.rows[i - 1].cells[kHash]);
    if (auto failed = check_row(hasher, b, b.rows[i], expected_prev, b.first + i + 1)) {
      b.failure = std::move(failed);
      break;
    }
  }
}

// What a checked batch adds: the error that ends the walk, or nothing.
std::optional<StoreError> outcome(const Batch& b) {
  if (b.failure) return b.failure;
  return b.step_error;
}

// The batches read and not yet settled, checked by worker threads.
class Checkers {
 public:
  explicit Checkers(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) tasks_.emplace_back([this](std::stop_token) { work(); });
  }
  ~Checkers() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : tasks_) t.join();
  }

  // A batch for the checkers; settled in the order given.
  void give(Batch* b) {
    {
      std::lock_guard lock(mu_);
      todo_.push_back(b);
    }
    work_cv_.notify_one();
  }
  // Waits until `b` is checked.
  void wait(const Batch& b) {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return b.checked; });
  }
  bool checked(const Batch& b) {
    std::lock_guard lock(mu_);
    return b.checked;
  }

 private:
  void work() {
    for (;;) {
      Batch* b = nullptr;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return closing_ || !todo_.empty(); });
        if (closing_) return;
        b = todo_.front();
        todo_.pop_front();
      }
      check_batch(*b);
      {
        std::lock_guard lock(mu_);
        b->checked = true;
      }
      done_cv_.notify_all();
    }
  }
  std::mutex mu_;  // guards todo_, closing_ and each given batch's `checked`
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Batch*> todo_;
  bool closing_ = false;
  std::vector<core::Task> tasks_;
};

}  // namespace

StoreResult<std::uint64_t> check_chain(db::Statement& chain) {
  auto first = std::make_unique<Batch>();
  first->text.reserve(kBatchRows * 512);
  read_batch(chain, *first);
  if (first->last || first->step_error) {
    // One batch: checked here.
    check_batch(*first);
    if (auto ended = outcome(*first)) return std::unexpected(std::move(*ended));
    return first->rows.size();
  }
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxCheckers + 1) - 1;
  std::deque<std::unique_ptr<Batch>> ahead;  // read, in row order, not yet settled
  std::vector<std::unique_ptr<Batch>> spare;
  std::uint64_t count = 0;
  std::optional<StoreError> ended;
  Checkers checkers(threads);
  // Settles the oldest batches already checked, or waits for the oldest and
  // settles it alone: false when the walk ends with one.
  auto settle = [&](bool wait) {
    while (!ahead.empty()) {
      Batch& b = *ahead.front();
      if (wait) {
        checkers.wait(b);
      } else if (!checkers.checked(b)) {
        return true;
      }
      if (auto e = outcome(b)) {
        ended = std::move(e);
        return false;
      }
      count += b.rows.size();
      spare.push_back(std::move(ahead.front()));
      ahead.pop_front();
      if (wait) return true;
    }
    return true;
  };
  // Where the next batch starts: the rows before it and the hash of the last.
  std::uint64_t next_first = first->rows.size();
  std::string next_prev(first->at(first->rows.back().cells[kHash]));
  ahead.push_back(std::move(first));
  checkers.give(ahead.back().get());
  for (;;) {
    if (!settle(false)) break;
    if (ahead.size() >= kBatchesAhead && !settle(true)) break;
    std::unique_ptr<Batch> next;
    if (spare.empty()) {
      next = std::make_unique<Batch>();
    } else {
      next = std::move(spare.back());
      spare.pop_back();
      next->clear();
    }
    next->first = next_first;
    next->prev_hash = std::move(next_prev);
    read_batch(chain, *next);
    const Batch& b = *next;
    const bool more = !b.last && !b.step_error;
    if (more) {
      next_first += b.rows.size();
      next_prev.assign(b.at(b.rows.back().cells[kHash]));
    }
    ahead.push_back(std::move(next));
    checkers.give(ahead.back().get());
    if (!more) break;
  }
  while (!ended && !ahead.empty()) settle(true);
  if (ended) return std::unexpected(std::move(*ended));
  return count;
}

}  // namespace velk::events
