// The SQLite event store: one table `events`, per-stream sequences and a
// per-stream SHA-256 hash chain.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "events/store/disk_watch.hpp"
#include "events/store/refusal.hpp"
#include "events/store/store.hpp"

namespace velk::events {

class Checkpointer;

// The chain digest of one row: SHA-256 over the event id text, the row's JSON
// text and the previous row's hash, joined with nothing between them, as 64
// lowercase hexadecimal digits.
std::string chain_hash(std::string_view event_id, std::string_view data, std::string_view prev_hash);

// The error of each append of a group whose commit broke off with an
// exception; the exception's own text fills the braces.
inline constexpr std::string_view kErrAppendAborted = "append aborted: {}";
// The error of every append (and of check_in_place) once the file the store
// opened was removed or replaced at its path; the path fills the braces.
inline constexpr std::string_view kErrStoreFileGone = "the store file {} was removed or replaced since it was opened";
// An append meets a write lock held by another connection past the busy
// timeout: it waits the timeout out again, up to this many attempts in all
// (so a lock held up to kLongestAppendWait is waited out), then fails with SQLite's busy
// error. Other failures are not tried again.
inline constexpr int kAppendBusyAttempts = 3;

class SqliteEventStore final : public EventStore {
 public:
  // Opens or creates the database at `path` (an SQLite URI when it begins with
  // "file:"; its directory must exist), switches it to WAL with a 5000 ms busy
  // timeout and brings the schema up to date, adding the hash columns to a
  // file written before they existed. Takes up the test refusal of appends
  // the environment asks for (events/store/refusal.hpp); a malformed one
  // fails the opening. A file path that cannot be opened fails with a File
  // error naming the path and what is wrong (its folder missing or
  // read-only, a file that is no SQLite database).
  static StoreResult<std::shared_ptr<SqliteEventStore>> open(const std::filesystem::path& path);

  explicit SqliteEventStore(core::sqlite::Database db);
  ~SqliteEventStore() override;

  StoreResult<std::uint64_t> append(Event& event) override;
  StoreResult<AppendedAt> append_positioned(Event& event) override;
  std::vector<StoreResult<AppendedAt>> append_batch(std::vector<Event>& events) override;
  StoreResult<std::vector<Event>> read_stream(std::string_view stream_id,
                                              std::uint64_t from_seq) override;
  StoreResult<std::vector<Event>> read_all(std::uint64_t from_global_seq, std::uint64_t limit) override;
  StoreResult<std::vector<PositionedEvent>> read_all_with_global_seq(std::uint64_t from_global_seq,
                                                                     std::uint64_t limit) override;
  // Reads the rows' positions and event ids first, then the text of each
  // row kept, one at a time.
  StoreResult<SkippingPage> read_all_skipping(std::uint64_t from_global_seq, std::uint64_t limit,
                                              const SkipRow& skip) override;
  StoreResult<std::uint64_t> max_global_seq() override;
  StoreResult<std::uint64_t> last_sequence(std::string_view stream_id) override;
  StoreResult<std::uint64_t> count(std::string_view stream_id,
                                   std::optional<std::string_view> kind_tag) override;
  // Asked of the rows' columns: no row's text is read.
  StoreResult<bool> stream_has_event_of(std::string_view stream_id, const core::Uuid& correlation_id,
                                        std::string_view source) override;
  StoreResult<bool> stream_has_kind_of(std::string_view stream_id, const core::Uuid& correlation_id,
                                       std::string_view source, std::string_view kind_tag) override;
  StoreResult<std::uint64_t> verify_chain(std::string_view stream_id) override;
  StoreResult<std::vector<StreamCount>> list_streams() override;
  // The ids of the streams that have events and start with `prefix`, in byte
  // order: one seek in the stream index for each, however many events the
  // streams hold.
  StoreResult<std::vector<std::string>> stream_ids_with_prefix(std::string_view prefix);

  StoreResult<std::vector<Event>> read_unmatched(std::string_view kind_tag,
                                                 std::string_view match_kind_tag) override;
  StoreResult<void> scan_kind_after(std::string_view kind_tag, std::uint64_t after,
                                    const std::function<bool(const StoredRow&)>& visit) override;
  StoreResult<bool> stream_has_event_of_after(std::string_view stream_id, const core::Uuid& correlation_id,
                                              std::string_view source, std::uint64_t after_sequence) override;
  StoreResult<std::optional<ServeMark>> serve_mark(std::string_view pipeline) override;
  StoreResult<void> set_serve_mark(std::string_view pipeline, const ServeMark& mark) override;
  StoreResult<void> scan_kind(std::string_view kind_tag,
                              const std::function<bool(const StoredRow&)>& visit) override;
  // Compares the device and inode of the file opened with those at its path
  // (nothing to compare for an SQLite URI): kErrStoreFileGone when the path
  // is gone or names another file.
  StoreResult<void> check_in_place() override;
  // The database file opened; none for an SQLite URI.
  std::optional<std::filesystem::path> database_file() const {
    if (file_.empty()) return std::nullopt;
    return file_;
  }
  StoreResult<std::vector<Event>> read_stream_page(std::string_view stream_id, std::uint64_t from_seq,
                                                   std::optional<std::string_view> kind_tag,
                                                   std::uint64_t limit) override;

  // Test only: replaces the refusal of appends the store opened with by
  // `rule`, counting this store's appends from 0.
  void set_append_refusal_for_test(AppendRefusalRule rule);
  // Test only: the rows counted by the refusal since it was set (refused
  // ones included); 0 when the store has none.
  std::uint64_t appends_counted_for_test() const;

 private:
  struct Writer;
  // Commits the writers' rows in one transaction, taking in writers queued
  // behind them until the commit (`group` grows by them). A failure that one
  // row caused rolls it back and commits each row in a transaction of its
  // own; any other failure (the write lock still held elsewhere after the
  // busy timeout, a failed commit) is every row's outcome. Fills in every
  // writer's outcome unless it throws. Holds mu_.
  void commit_group(std::vector<Writer*>& group);
  // Appends to `group` (the front of the queue) the writers queued behind it
  // since, up to the group limit; whether there were any.
  bool take_arrivals(std::vector<Writer*>& group);
  // One row in a transaction of its own; where it went.
  StoreResult<AppendedAt> commit_one(const Writer& w);

  // After each commit of the connection (SQLite's log hook, in place of its
  // automatic checkpoint): asks the checkpointer for a pass each
  // kBackgroundCheckpointPages pages; at kCheckpointPages waits for a pass
  // under way and copies what is left itself, as SQLite would; and
  // earlier, truncating the log file, once the disk's free space falls below
  // twice the log, so that a small disk is not filled by the log and keeps
  // room for the copy.
  static int after_commit(void* self, sqlite3* db, const char* schema, int frames);
  // Copies the log into the database file and truncates it, waiting for
  // readers of the log only briefly. Holds mu_ (the caller's).
  void checkpoint_and_truncate();

  // The free space of the database file's directory against the log; none
  // for an SQLite URI.
  DiskWatch disk_;
  // The log's pages at the last commit, and from how many on the next pass
  // of the checkpointer is asked for (commits hold mu_).
  int log_frames_ = 0;
  int copy_from_ = 0;

  // The file opened and its identity; no path for an SQLite URI.
  std::filesystem::path file_;
  unsigned long long file_dev_ = 0;
  unsigned long long file_ino_ = 0;

  // The test refusal of appends, when one is set.
  AppendRefusalSlot refusal_;

  // Guards db_: one connection; every operation holds the mutex for its
  // whole use of it. Reads of events copy the rows' text out under it and
  // decode them after.
  std::mutex mu_;
  core::sqlite::Database db_;

  // Group commit: appends wait in arrival order; the first one in the queue
  // commits every row queued until its commit in one transaction, then hands
  // the queue to the next waiter. Guards queue_ and each queued writer's
  // `done` and `outcome` once it is handed back.
  std::mutex queue_mu_;
  std::deque<Writer*> queue_;

  // Copies the log into the database file on a thread of its own, started
  // when first needed; none for an SQLite URI. Last: stopped first.
  std::unique_ptr<Checkpointer> checkpointer_;
};

}  // namespace velk::events
