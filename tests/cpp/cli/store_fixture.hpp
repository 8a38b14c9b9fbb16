// Writing test stores. The shared fixture (tests/fixtures/stores/all_kinds.jsonl)
// has four streams whose events cover every event kind: a successful run, a
// forked failed run, a run still going and a connector stream, at fixed times.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli_test_util.hpp"
#include "events/event.hpp"
#include "events/store/factory.hpp"

namespace velk::cli::testing {

inline core::Timestamp at(unsigned hour, unsigned minute, unsigned second, std::uint32_t nanos = 0) {
  return *core::Timestamp::from_utc(2026, 3, 14, hour, minute, second, nanos);
}

struct FixtureEvent {
  std::string stream;
  events::EventKind kind;
  core::Timestamp time;
  std::string source = "fixture";
  std::optional<core::Uuid> correlation;
  std::optional<core::Uuid> causation;
  std::optional<core::Uuid> id;  // a fresh one when none
};

// The events of tests/fixtures/stores/all_kinds.jsonl, in file order.
inline std::vector<FixtureEvent> fixture_events() {
  std::ifstream in(std::string(VELK_SOURCE_DIR) + "/tests/fixtures/stores/all_kinds.jsonl");
  std::vector<FixtureEvent> out;
  for (std::string line; std::getline(in, line);) {
    auto e = events::Event::from_json(line);
    if (!e) throw std::runtime_error(e.error().display());
    out.push_back({e->stream_id, e->kind, e->timestamp, e->source});
  }
  if (out.empty()) throw std::runtime_error("fixture file missing");
  return out;
}

// Writes the fixture into root/.velk/events.db through the store.
inline void write_fixture_store(const std::filesystem::path& root, const std::vector<FixtureEvent>& evs) {
  std::filesystem::create_directories(root / ".velk");
  auto store = events::open_store(events::StoreBackend::sqlite(root / ".velk" / "events.db"));
  if (!store) throw std::runtime_error(store.error().message());
  for (const auto& f : evs) {
    events::Event e = events::Event::create(f.stream, f.kind, f.source);
    e.timestamp = f.time;
    e.correlation_id = f.correlation;
    e.causation_id = f.causation;
    if (f.id) e.id = *f.id;
    if (auto r = (*store)->append(e); !r) throw std::runtime_error(r.error().message());
  }
}

// Runs one SQL statement on a database file (used to damage a store).
inline void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) throw std::runtime_error("open");
  char* err = nullptr;
  int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  if (rc != SQLITE_OK) throw std::runtime_error(msg);
}

}  // namespace velk::cli::testing
