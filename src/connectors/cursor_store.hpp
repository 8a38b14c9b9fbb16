// Connector cursors: one resume point per connector name, kept in
// <project root>/.velk/connectors.db.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "events/store/backend.hpp"

namespace velk::connectors {

// The wait on a locked database that kCursorOpenBatch sets, in milliseconds.
inline constexpr int kCursorBusyTimeoutMs = 5000;
inline constexpr std::string_view kCursorOpenBatch =
    "PRAGMA journal_mode=WAL;\n"
    "             PRAGMA busy_timeout=5000;\n"
    "             CREATE TABLE IF NOT EXISTS connector_cursors (\n"
    "                 name TEXT PRIMARY KEY,\n"
    "                 cursor TEXT NOT NULL,\n"
    "                 updated_at TEXT NOT NULL\n"
    "             );";
inline constexpr std::string_view kCursorRead = "SELECT cursor FROM connector_cursors WHERE name = ?1";
inline constexpr std::string_view kCursorWrite =
    "INSERT INTO connector_cursors(name, cursor, updated_at)\n"
    "                 VALUES (?1, ?2, ?3)\n"
    "                 ON CONFLICT(name) DO UPDATE SET cursor=excluded.cursor, updated_at=excluded.updated_at";

inline constexpr std::string_view kPostgresCursorStoreRefused =
    "Postgres cursor store is not compiled into this build (configure with -DVELK_POSTGRES=ON)";

class CursorStoreError {
 public:
  enum class Kind { Connection, Io };

  static CursorStoreError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static CursorStoreError io(std::string text) { return {Kind::Io, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "cursor store connection: {}" or "cursor I/O: {}".
  std::string message() const;

 private:
  CursorStoreError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

template <typename T>
using CursorResult = std::expected<T, CursorStoreError>;

// Shared by every connector of a runtime; callable from any thread.
class CursorStore {
 public:
  virtual ~CursorStore() = default;
  // The stored cursor, or none when `name` has no row.
  virtual CursorResult<std::optional<std::string>> get(std::string_view name) = 0;
  // Stores `value` under `name`, replacing any earlier cursor; stamps the time.
  virtual CursorResult<void> set(std::string_view name, std::string_view value) = 0;
};

class SqliteCursorStore final : public CursorStore {
 public:
  // Opens (creating as needed) <root>/.velk/connectors.db, whatever the event
  // store's location; a Postgres event store is refused and nothing is created.
  static CursorResult<std::shared_ptr<CursorStore>> open(const std::filesystem::path& root,
                                                          const events::StoreBackend& backend);

  CursorResult<std::optional<std::string>> get(std::string_view name) override;
  CursorResult<void> set(std::string_view name, std::string_view value) override;

  explicit SqliteCursorStore(core::sqlite::Database db) : db_(std::move(db)) {}

 private:
  std::mutex mu_;  // guards db_ (one connection)
  core::sqlite::Database db_;
};

}  // namespace velk::connectors
