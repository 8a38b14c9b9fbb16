// Opening the event store from its resolved location.
#pragma once

#include <string_view>

#include "events/store/backend.hpp"
#include "events/store/store.hpp"

namespace velk::events {

inline constexpr std::string_view kPostgresNeedsAsyncOpen =
    "Postgres backend requires async open — use open_store_async";
inline constexpr std::string_view kPostgresNotCompiled =
    "Postgres backend is not compiled into this build (configure with -DVELK_POSTGRES=ON)";

// Opens the SQLite store at the backend's path (the directory must exist) and
// returns a new shared handle with a connection of its own. A Postgres
// backend is refused with kPostgresNeedsAsyncOpen and nothing is touched.
StoreResult<EventStorePtr> open_store(const StoreBackend& backend);

// The same on the calling thread, for the asynchronous builds; a Postgres
// backend is refused with kPostgresNotCompiled.
StoreResult<EventStorePtr> open_store_async(const StoreBackend& backend);

}  // namespace velk::events
