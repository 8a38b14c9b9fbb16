#include "events/store/checkpointer.hpp"

#include <sqlite3.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "core/url_text.hpp"
#include "events/store/sql.hpp"

namespace velk::events {

namespace db = core::sqlite;

namespace {

// Passes of one catching up, at most.
constexpr int kCatchUpPasses = 8;
constexpr std::chrono::milliseconds kPassGap{10};

}  // namespace

Checkpointer::Checkpointer(std::filesystem::path file, std::function<bool()> in_place)
    : file_(std::move(file)), in_place_(std::move(in_place)), owner_(::getpid()) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (!thread_) return;
  // A copy of the store in a child of fork() has no such thread to wait for.
  if (owner_ != ::getpid()) {
    (void)thread_.release();
    return;
  }
  thread_->join();
}

bool Checkpointer::request() {
  std::lock_guard lock(mu_);
  if (unusable_) return false;
  if (!thread_) {
    try {
      thread_ = std::make_unique<std::thread>([this] { run(); });
    } catch (const std::system_error&) {
      unusable_ = true;
      return false;
    }
  }
  if (!wanted_) {
    wanted_ = true;
    cv_.notify_all();
  }
  return true;
}

void Checkpointer::settle() {
  std::unique_lock lock(mu_);
  wanted_ = false;
  settling_ = true;
  cv_.wait(lock, [this] { return !running_; });
  settling_ = false;
}

void Checkpointer::run() {
  // At the process's own priority: a commit may wait for a pass, so a
  // pass must not wait for a processor nothing else wants.
  pthread_setname_np(pthread_self(), "velk-checkpoint");
  auto database = open_connection();
  std::unique_lock lock(mu_);
  if (!database) {
    unusable_ = true;
    return;
  }
  for (;;) {
    cv_.wait(lock, [this] { return wanted_ || stop_; });
    if (stop_) return;
    // A pass syncs both files, which on a disk holds up the commits' own
    // syncs: the thread copies at most a tenth of the time, and catches up
    // at most once each kPassGap.
    cv_.wait_until(lock, ended_ + gap_, [this] { return stop_ || !wanted_; });
    if (stop_) return;
    if (!wanted_) continue;
    wanted_ = false;
    running_ = true;
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    catch_up(database->handle());
    const auto ended = std::chrono::steady_clock::now();
    lock.lock();
    running_ = false;
    gap_ = std::max<std::chrono::steady_clock::duration>(kPassGap, 9 * (ended - began));
    ended_ = ended;
    cv_.notify_all();
  }
}

// Copies the log, then again what was committed meanwhile, until a pass
// copies nothing new (all is copied, and a commit that begins now starts
// the log again from its beginning; or a reader keeps the rest), or the
// commit at the log's bound waits to copy the rest itself.
void Checkpointer::catch_up(sqlite3* handle) {
  int copied_before = -1;
  for (int pass = 0; pass < kCatchUpPasses; ++pass) {
    int copied = 0;
    if (sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied) != SQLITE_OK) return;
    if (copied <= copied_before) return;
    copied_before = copied;
    std::lock_guard lock(mu_);
    if (settling_ || stop_) return;
  }
}

// The connection, once it reads the file in WAL mode (a connection that has
// read nothing yet would take a checkpoint for a no-op); none when the path
// no longer names the store's file.
std::optional<db::Database> Checkpointer::open_connection() {
  // As a URI that opens an existing file only: one removed since must not
  // come back empty.
  const std::string uri = "file:" + core::percent_encode_unsafe(file_.string(), "%?#") + "?mode=rw";
  auto database = db::Database::open(uri);
  if (!database) return std::nullopt;
  // Its lookaside memory would go unused: a checkpoint allocates nothing.
  sqlite3_db_config(database->handle(), SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
  if (!database->set_busy_timeout(sql::kBusyTimeoutMs) || !in_place_()) return std::nullopt;
  {
    auto mode = database->prepare("PRAGMA journal_mode");
    if (!mode || !mode->step().value_or(false)) return std::nullopt;
    auto text = mode->column_text(0);
    if (!text || *text != "wal") return std::nullopt;
  }
  return std::move(*database);
}

}  // namespace velk::events
