// `velk events`: the first events of the store, or of one stream, as text
// lines or JSON lines.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "cli/commands.hpp"
#include "cli/event_lines.hpp"
#include "cli/stream_ref.hpp"
#include "cli/text.hpp"
#include "events/store/factory.hpp"

namespace velk::cli {
namespace {

void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

std::expected<events::EventStorePtr, std::string> open_project_store(const std::filesystem::path& root) {
  auto backend = resolve_store(root);
  if (!backend) return std::unexpected(backend.error());
  if (backend->is_sqlite()) {
    std::error_code ec;
    if (!std::filesystem::exists(backend->path(), ec)) return std::unexpected(no_event_store(backend->path()));
  }
  auto store = events::open_store_async(*backend);
  if (!store) return std::unexpected(fmt::format("failed to open event store: {}", store.error().message()));
  return *store;
}

Outcome run_events(const Events& cmd, const std::filesystem::path& root) {
  using namespace style;
  auto opened = open_project_store(root);
  if (!opened) return std::unexpected(opened.error());
  events::EventStore& store = **opened;

  std::vector<events::Event> kept;
  if (!cmd.stream) {
    // The store counts in signed 64 bits; no store holds more events than that.
    const std::uint64_t max_read = static_cast<std::uint64_t>(INT64_MAX);
    auto read = store.read_all(0, std::min(cmd.limit, max_read));
    if (!read) return std::unexpected(fmt::format("failed to read events: {}", read.error().message()));
    for (auto& e : *read)
      if (!cmd.kind || e.kind.kind_tag() == *cmd.kind) kept.push_back(std::move(e));
    if (kept.empty()) {
      if (!cmd.raw) out("No events in the store.\n");
      return {};
    }
    if (cmd.raw) {
      for (const auto& e : kept)
        if (auto r = print_event_json(e); !r) return r;
      return {};
    }
    auto streams = store.list_streams();
    if (!streams) return std::unexpected(list_streams_error(streams.error()));
    std::string head = fmt::format("{}Event store{}: {} stream(s), showing up to {} event(s)\n", kBold, kReset,
                                   streams->size(), cmd.limit);
    for (const auto& [id, count] : *streams)
      head += fmt::format("  {}{}{}: {} event(s)\n", kDim, printable(id), kReset, count);
    head += "\n";
    out(head);
    for (const auto& e : kept) print_event(e, cmd.verbose);
    return {};
  }

  // The stream as `velk runs` shows it, or a prefix, names the whole id.
  auto named = resolve_stream_ref(store, *cmd.stream);
  if (!named) return std::unexpected(named.error());
  const std::string& stream = *named;

  // Only the page that is printed is read, the kind filter applied in the query.
  std::optional<std::string_view> kind;
  if (cmd.kind) kind = *cmd.kind;
  auto read = store.read_stream_page(stream, 1, kind, cmd.limit);
  if (!read) return std::unexpected(fmt::format("failed to read stream: {}", read.error().message()));
  kept = std::move(*read);
  if (kept.empty()) {
    if (!cmd.raw) out(fmt::format("No events found in stream '{}'.\n", printable(stream)));
    return {};
  }
  if (cmd.raw) {
    for (const auto& e : kept)
      if (auto r = print_event_json(e); !r) return r;
    return {};
  }
  const std::string note = cmd.kind ? fmt::format(" {}(filtered: {}){}", kDim, printable(*cmd.kind), kReset) : "";
  out(fmt::format("{}Stream '{}'{}: {} event(s){}\n\n", kBold, printable(stream), kReset, kept.size(), note));
  for (const auto& e : kept) print_event(e, cmd.verbose);
  return {};
}

}  // namespace velk::cli
