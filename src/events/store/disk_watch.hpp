// The disk under the SQLite store: whether an append failed for want of
// room, and whether the write-ahead log has grown too large for the room
// left, so that the store copies it into the database file and truncates it
// before the disk is full.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/sqlite.hpp"
#include "events/store/error.hpp"

namespace velk::events {

// Whether an append failed because the disk (or the database's size limit)
// is full.
bool disk_full(const StoreError& error);

// Measures the free space of the store file's directory against the log.
class DiskWatch {
 public:
  // Watches nothing: for a store that is no plain file (an SQLite URI).
  DiskWatch() = default;
  // Watches `dir`, the store file's directory, with the page size `db` uses;
  // nothing when it cannot tell the page size.
  DiskWatch(std::filesystem::path dir, core::sqlite::Database& db);

  // Whether a log of `frames` pages takes more than half the free space
  // left: then it is copied into the database file and truncated, so that
  // a small disk is not filled by the log and keeps room for the copy.
  bool log_outgrows_room(int frames) const;

 private:
  std::filesystem::path dir_;
  std::uint64_t frame_bytes_ = 0;  // of one page in the log
};

}  // namespace velk::events
