#include "connectors/cursor_store.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/timefmt.hpp"

namespace velk::connectors {

namespace sql = core::sqlite;

namespace {

std::string now_text() {
  return core::format_rfc3339(core::Timestamp::now(), core::UtcSuffix::PlusZero);
}

}  // namespace

std::string CursorStoreError::message() const {
  return kind_ == Kind::Connection ? fmt::format("cursor store connection: {}", text_)
                                   : fmt::format("cursor I/O: {}", text_);
}

CursorResult<std::shared_ptr<CursorStore>> SqliteCursorStore::open(const std::filesystem::path& root,
                                                                    const events::StoreBackend& backend) {
  if (backend.is_postgres()) {
    return std::unexpected(CursorStoreError::connection(std::string(kPostgresCursorStoreRefused)));
  }
  auto dir = root / ".velk";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(CursorStoreError::io(ec.message()));

  auto db = sql::Database::open((dir / "connectors.db").string());
  if (!db) return std::unexpected(CursorStoreError::connection(db.error()));
  // The batch sets the same wait; setting it first lets the batch itself wait
  // while another process is creating the file.
  if (auto r = db->set_busy_timeout(kCursorBusyTimeoutMs); !r) {
    return std::unexpected(CursorStoreError::connection(r.error()));
  }
  if (auto r = db->exec_retrying_busy(kCursorOpenBatch, kCursorBusyTimeoutMs); !r) {
    return std::unexpected(CursorStoreError::connection(r.error()));
  }
  return std::make_shared<SqliteCursorStore>(std::move(*db));
}

CursorResult<std::optional<std::string>> SqliteCursorStore::get(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(mu_);
  auto fail = [](const sql::Error& e) { return std::unexpected(CursorStoreError::connection(e)); };
  auto st = db_.cached(kCursorRead);
  if (!st) return fail(st.error());
  if (auto r = (*st)->bind_text(1, key); !r) return fail(r.error());
  auto row = (*st)->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  auto text = (*st)->column_text(0);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

CursorResult<void> SqliteCursorStore::set(std::string_view name, std::string_view value) {
  std::string key(name);
  std::string val(value);
  std::string updated_at = now_text();
  std::lock_guard lock(mu_);
  auto fail = [](const sql::Error& e) { return std::unexpected(CursorStoreError::connection(e)); };
  auto st = db_.cached(kCursorWrite);
  if (!st) return fail(st.error());
  if (auto r = (*st)->bind_text(1, key); !r) return fail(r.error());
  if (auto r = (*st)->bind_text(2, val); !r) return fail(r.error());
  if (auto r = (*st)->bind_text(3, updated_at); !r) return fail(r.error());
  if (auto r = (*st)->run(); !r) return fail(r.error());
  return {};
}

}  // namespace velk::connectors
