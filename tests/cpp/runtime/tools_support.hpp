// Shared by the tool tests: a temporary project directory with a real event
// store and bus, and a context for tool calls on one stream.
#pragma once

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "../store/store_test_util.hpp"
#include "engine/tool_context.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"

namespace velk::testing {

struct ToolsFixture {
  TempDir dir;
  events::EventStorePtr store;
  events::EventBusPtr bus;
  engine::RunMemoryPtr memory;
  engine::ToolExecutionContext ctx;

  ToolsFixture() {
    store = *events::open_store(events::StoreBackend::sqlite(dir.path() / "events.db"));
    bus = events::EventBus::create(store);
    memory = std::make_shared<engine::RunMemory>(bus);
    ctx = engine::ToolExecutionContext{dir.path().string(), memory, "run-1", core::Uuid::new_v4()};
  }

  std::filesystem::path root() const { return dir.path(); }

  void write(const std::string& rel, const std::string& content) const {
    auto p = dir.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  std::vector<events::Event> stream(const std::string& id) const { return *store->read_stream(id, 0); }
};

}  // namespace velk::testing

namespace velk::engine {
inline void PrintTo(const ToolOutcome& o, std::ostream* os) { *os << (o.success ? "ok: " : "fail: ") << o.text; }
}  // namespace velk::engine
