/*
 * Full disks are recognised by SQLite's own wording, and log size is the frame count times a frame
 * size fixed at construction.
 */
#include "events/store/disk_watch.hpp"

#include <sqlite3.h>

#include <sys/statvfs.h>

#include <utility>

namespace velk::events {

bool disk_full(const StoreError& error) {
  // StoreError carries no SQLite result code, so the message text is all there is to match.
  return error.message().find(sqlite3_errstr(SQLITE_FULL)) != std::string::npos;
}

DiskWatch::DiskWatch(std::filesystem::path dir, core::sqlite::Database& db) : dir_(std::move(dir)) {
  auto st = db.prepare("PRAGMA page_size");
  if (st && st->step().value_or(false)) {
    if (auto page = st->column_i64(0); page && *page > 0)
      frame_bytes_ = static_cast<std::uint64_t>(*page) + 24;  // a log frame's header
  }
}

bool DiskWatch::log_outgrows_room(int frames) const {
  if (frame_bytes_ == 0 || frames <= 0) return false;
  struct statvfs fs {};
  if (::statvfs(dir_.c_str(), &fs) != 0) return false;
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  const std::uint64_t log_bytes = static_cast<std::uint64_t>(frames) * frame_bytes_;
  // With 4096-byte pages, 1000 frames take 4,120,000 bytes, so this turns true below 8,240,000
  // free bytes.
  return free_bytes / 2 < log_bytes;
}

}  // namespace velk::events
