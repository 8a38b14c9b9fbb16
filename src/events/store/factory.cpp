/*
 * Both openers share one SQLite path and differ only in the text with which they refuse a Postgres
 * backend.
 */
#include "events/store/factory.hpp"

#include "events/store/sqlite.hpp"

namespace velk::events {

namespace {

// The backend must hold Sqlite: path() uses std::get, which throws std::bad_variant_access
// otherwise, so both callers turn Postgres away first.
StoreResult<EventStorePtr> open_sqlite(const StoreBackend& backend) {
  auto store = SqliteEventStore::open(backend.path());
  if (!store) return std::unexpected(store.error());
  return EventStorePtr(std::move(*store));
}

}  // namespace

StoreResult<EventStorePtr> open_store(const StoreBackend& backend) {
  if (backend.is_postgres()) {
    return std::unexpected(StoreError::connection(std::string(kPostgresNeedsAsyncOpen)));
  }
  return open_sqlite(backend);
}

StoreResult<EventStorePtr> open_store_async(const StoreBackend& backend) {
  if (backend.is_postgres()) {
    return std::unexpected(StoreError::connection(std::string(kPostgresNotCompiled)));
  }
  return open_sqlite(backend);
}

}  // namespace velk::events
