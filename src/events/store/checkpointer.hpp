// Copies the SQLite store's write-ahead log into its database file on a
// thread of its own, so that appends do not wait for the copy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/sqlite.hpp"

namespace velk::events {

// Copies the log of a store's file into the database file through a
// connection of its own: SQLite's passive checkpoint, which lets the store's
// commits go on meanwhile. One catching up (see catch_up) for each request.
class Checkpointer {
 public:
  // For a store opened on `file`, which must still be at its path when the
  // thread opens it: `in_place` asks the store whether it is.
  Checkpointer(std::filesystem::path file, std::function<bool()> in_place);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Asks for a pass, starting the thread the first time. False when there is
  // no thread to make it (it could not be started, or its connection could
  // not be opened).
  bool request();

  // Drops a pass asked for and not begun, and waits for one under way to
  // end, so that the caller can copy the rest itself: a pass holds SQLite's
  // checkpoint lock, which a passive checkpoint does not wait for, and the
  // log would otherwise grow past its bound. A pass copies no more than the
  // caller would and waits for no lock, so the wait is never longer than the
  // copy the caller makes without the thread.
  void settle();

 private:
  void run();
  void catch_up(sqlite3* handle);
  std::optional<core::sqlite::Database> open_connection();

  const std::filesystem::path file_;
  const std::function<bool()> in_place_;
  const pid_t owner_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::unique_ptr<std::thread> thread_;
  bool wanted_ = false;
  bool running_ = false;
  bool settling_ = false;  // a commit waits for the pass under way
  std::chrono::steady_clock::time_point ended_{};  // of the last catching up
  std::chrono::steady_clock::duration gap_{};  // before the next one
  bool stop_ = false;
  bool unusable_ = false;
};

}  // namespace velk::events
