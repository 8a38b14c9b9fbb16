#include "connectors/cursor_store.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <system_error>

namespace velk::connectors {

namespace sql = core::sqlite;

namespace {

// Placeholder until the shared time text helper lands.
std::string now_text() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string frac;
  if (ns == 0) {
  } else if (ns % 1000000 == 0) {
    frac = fmt::format(".{:03}", ns / 1000000);
  } else if (ns % 1000 == 0) {
    frac = fmt::format(".{:06}", ns / 1000);
  } else {
    frac = fmt::format(".{:09}", ns);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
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
  if (auto r = db->exec(kCursorOpenBatch); !r) {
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
