// `velk verify`: the hash chain of every stream (or one) of the project's
// default SQLite store.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/event_lines.hpp"
#include "cli/stream_ref.hpp"
#include "cli/text.hpp"
#include "events/store/factory.hpp"

namespace velk::cli {
namespace {
void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
}  // namespace

Outcome run_verify(const Verify& cmd, const std::filesystem::path& root) {
  const std::filesystem::path db = root / ".velk" / "events.db";
  std::error_code ec;
  if (!std::filesystem::exists(db, ec)) return std::unexpected(no_event_store(root, db));
  auto opened = events::open_store(events::StoreBackend::sqlite(db));
  if (!opened) return std::unexpected(fmt::format("failed to open event store: {}", opened.error().message()));
  events::EventStore& store = **opened;

  if (cmd.stream) {
    // The stream as `velk runs` shows it, or a prefix, names the whole id.
    auto named = resolve_stream_ref(store, *cmd.stream);
    if (!named) return std::unexpected(named.error());
    const std::string& stream = *named;
    const std::string shown = printable(stream);
    auto n = store.verify_chain(stream);
    if (!n) return std::unexpected(fmt::format(fmt::runtime(events::kStreamChainBroken), stream, n.error().message()));
    // A stream holds at least one event: none is a name the store does not know.
    if (*n == 0) return std::unexpected(no_such_stream(stream, db));
    out(fmt::format("Stream '{}': {} event(s) verified, hash chain intact.\n", shown, *n));
    return {};
  }

  auto streams = store.list_streams();
  if (!streams) return std::unexpected(list_streams_error(streams.error()));
  if (streams->empty()) {
    out("No streams in the store. Nothing to verify.\n");
    return {};
  }
  bool failed = false;
  for (const auto& [id, count] : *streams) {
    auto n = store.verify_chain(id);
    if (n)
      out(fmt::format("  {}: {}/{} events OK\n", printable(id), *n, count));
    else {
      out(fmt::format("  {}: FAILED — {}\n", printable(id), printable(n.error().message())));
      failed = true;
    }
  }
  out("\n");
  if (failed) return std::unexpected(std::string("hash chain verification failed for one or more streams"));
  out(fmt::format("All {} stream(s) verified successfully.\n", streams->size()));
  return {};
}

}  // namespace velk::cli
