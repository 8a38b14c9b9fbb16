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

// The mark of an answer whose items are being published: its nonce, from
// which each item's correlation id is drawn (see http_poll). Kept in the
// cursor file, so that storing the cursor and dropping the mark is one
// transaction.
inline constexpr std::string_view kAnswerMarkTable =
    "CREATE TABLE IF NOT EXISTS connector_answers (\n"
    "                 name TEXT PRIMARY KEY,\n"
    "                 nonce TEXT NOT NULL,\n"
    "                 updated_at TEXT NOT NULL\n"
    "             );";
inline constexpr std::string_view kAnswerMarkRead = "SELECT nonce FROM connector_answers WHERE name = ?1";
inline constexpr std::string_view kAnswerMarkWrite =
    "INSERT INTO connector_answers(name, nonce, updated_at) VALUES (?1, ?2, ?3)\n"
    "                 ON CONFLICT(name) DO UPDATE SET nonce=excluded.nonce, updated_at=excluded.updated_at";
inline constexpr std::string_view kAnswerMarkDrop = "DELETE FROM connector_answers WHERE name = ?1";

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
  // The mark of the answer `name` was publishing when it stopped, or none.
  // The generic form keeps no marks.
  virtual CursorResult<std::optional<std::string>> answer_mark(std::string_view name) {
    (void)name;
    return std::optional<std::string>{};
  }
  // Marks `name` as publishing the answer of `nonce`, replacing any mark.
  virtual CursorResult<void> mark_answer(std::string_view name, std::string_view nonce) {
    (void)name, (void)nonce;
    return {};
  }
  // The answer is published: stores `value` (when given) and drops the mark,
  // both or neither.
  virtual CursorResult<void> settle_answer(std::string_view name, std::optional<std::string_view> value) {
    if (value) return set(name, *value);
    return {};
  }
  // What the store did on its own since last asked that a user should be
  // told once (its file opened anew); none most of the time.
  virtual std::optional<std::string> take_notice() { return std::nullopt; }
};

// Said (through take_notice) when the file was found removed or replaced at
// its path: the path fills the braces.
inline constexpr std::string_view kCursorFileReplaced =
    "the cursor store file {} was removed or replaced since it was opened: cursors are stored in a new file at its "
    "path";

class SqliteCursorStore final : public CursorStore {
 public:
  // Opens (creating as needed) <root>/.velk/connectors.db, whatever the event
  // store's location; a Postgres event store is refused and nothing is created.
  static CursorResult<std::shared_ptr<CursorStore>> open(const std::filesystem::path& root,
                                                          const events::StoreBackend& backend);

  // Both first compare the device and inode of the file opened with those at
  // its path: a file removed or replaced (a person deleting
  // .velk/connectors.db under a running serve) is opened anew at the path,
  // so that what is written next is where the next start reads, and that is
  // told through take_notice.
  CursorResult<std::optional<std::string>> get(std::string_view name) override;
  CursorResult<void> set(std::string_view name, std::string_view value) override;
  std::optional<std::string> take_notice() override;
  CursorResult<std::optional<std::string>> answer_mark(std::string_view name) override;
  CursorResult<void> mark_answer(std::string_view name, std::string_view nonce) override;
  CursorResult<void> settle_answer(std::string_view name, std::optional<std::string_view> value) override;

  explicit SqliteCursorStore(core::sqlite::Database db) : db_(std::move(db)) {}

 private:
  // Opens the file at file_ anew when it is no longer the one opened. Holds mu_.
  CursorResult<void> ensure_in_place();
  // One read or write of a text keyed by name. Holds mu_.
  CursorResult<std::optional<std::string>> read_text(std::string_view sql, const std::string& key);
  CursorResult<void> write_text(std::string_view sql, const std::string& key, const std::string* value);

  std::mutex mu_;  // guards db_ (one connection) and what follows
  core::sqlite::Database db_;
  std::filesystem::path file_;
  unsigned long long file_dev_ = 0;
  unsigned long long file_ino_ = 0;
  std::optional<std::string> notice_;
};

}  // namespace velk::connectors
