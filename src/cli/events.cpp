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
#include "events/event_kind.hpp"
#include "events/store/factory.hpp"

namespace velk::cli {
namespace {

void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// `--kind` naming no kind: the text as given, then every kind tag.
constexpr std::string_view kUnknownKind = "unknown event kind '{}'; expected one of: {}";
// A kind filter that keeps nothing of a store or stream that has events.
constexpr std::string_view kNoneOfKindInStore = "No events of kind '{}' in the store.\n";
constexpr std::string_view kNoneOfKindInFirst = "No events of kind '{}' among the first {} event(s) of the store.\n";
constexpr std::string_view kNoneOfKindInStream = "No events of kind '{}' in stream '{}'.\n";
// A limit of 0 on a store or stream that has events.
constexpr std::string_view kLimitZeroStore = "Showing none of the {} event(s) of the store: the limit is 0.\n";
constexpr std::string_view kLimitZeroStream = "Showing none of the {} event(s) of stream '{}': the limit is 0.\n";

// The kind tag `--kind` names: a tag itself, or the CamelCase name `--raw`
// prints for the same kind.
std::expected<std::string_view, std::string> kind_filter(std::string_view given) {
  if (auto i = events::kind_index_from_tag(given)) return events::kKinds[*i].tag;
  if (auto i = events::kind_index_from_name(given)) return events::kKinds[*i].tag;
  std::string listed;
  for (std::string_view tag : events::kind_tags()) {
    if (!listed.empty()) listed += ", ";
    listed += tag;
  }
  return std::unexpected(fmt::format(fmt::runtime(kUnknownKind), printable(given), listed));
}

}  // namespace

std::expected<events::EventStorePtr, std::string> open_project_store(const std::filesystem::path& root,
                                                                     events::StoreBackend* where) {
  auto backend = resolve_store(root);
  if (!backend) return std::unexpected(backend.error());
  if (where) *where = *backend;
  if (backend->is_sqlite()) {
    std::error_code ec;
    if (!std::filesystem::exists(backend->path(), ec)) return std::unexpected(no_event_store(root, backend->path()));
  }
  auto store = events::open_store_async(*backend);
  if (!store) return std::unexpected(fmt::format("failed to open event store: {}", store.error().message()));
  return *store;
}

Outcome run_events(const Events& cmd, const std::filesystem::path& root) {
  using namespace style;
  std::optional<std::string_view> kind;
  if (cmd.kind) {
    auto tag = kind_filter(*cmd.kind);
    if (!tag) return std::unexpected(tag.error());
    kind = *tag;
  }
  events::StoreBackend backend = events::StoreBackend::sqlite({});
  auto opened = open_project_store(root, &backend);
  if (!opened) return std::unexpected(opened.error());
  events::EventStore& store = **opened;

  std::vector<events::Event> kept;
  if (!cmd.stream) {
    // The store counts in signed 64 bits; no store holds more events than that.
    const std::uint64_t max_read = static_cast<std::uint64_t>(INT64_MAX);
    auto read = store.read_all(0, std::min(cmd.limit, max_read));
    if (!read) return std::unexpected(fmt::format("failed to read events: {}", read.error().message()));
    const std::size_t read_count = read->size();
    for (auto& e : *read)
      if (!kind || e.kind.kind_tag() == *kind) kept.push_back(std::move(e));
    if (kept.empty()) {
      if (cmd.raw) return {};
      if (cmd.limit == 0) {
        auto streams = store.list_streams();
        if (!streams) return std::unexpected(list_streams_error(streams.error()));
        std::uint64_t held = 0;
        for (const auto& [id, count] : *streams) held += count;
        if (held > 0) {
          out(fmt::format(fmt::runtime(kLimitZeroStore), held));
          return {};
        }
      }
      if (read_count == 0) out("No events in the store.\n");
      else if (read_count < cmd.limit) out(fmt::format(fmt::runtime(kNoneOfKindInStore), *kind));
      else out(fmt::format(fmt::runtime(kNoneOfKindInFirst), *kind, read_count));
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
  auto read = store.read_stream_page(stream, 1, kind, cmd.limit);
  if (!read) return std::unexpected(fmt::format("failed to read stream: {}", read.error().message()));
  kept = std::move(*read);
  if (kept.empty()) {
    // A stream the store does not hold is a mistyped name, said as such;
    // else the limit or the kind filter left nothing.
    auto last = store.last_sequence(stream);
    if (!last) return std::unexpected(fmt::format("failed to read stream: {}", last.error().message()));
    if (*last == 0) return std::unexpected(no_such_stream(stream, backend.path()));
    if (cmd.raw) return {};
    if (cmd.limit == 0)
      out(fmt::format(fmt::runtime(kLimitZeroStream), *last, printable(stream)));
    else if (kind)
      out(fmt::format(fmt::runtime(kNoneOfKindInStream), *kind, printable(stream)));
    else
      out(fmt::format("No events found in stream '{}'.\n", printable(stream)));
    return {};
  }
  if (cmd.raw) {
    for (const auto& e : kept)
      if (auto r = print_event_json(e); !r) return r;
    return {};
  }
  const std::string note = kind ? fmt::format(" {}(filtered: {}){}", kDim, *kind, kReset) : "";
  out(fmt::format("{}Stream '{}'{}: {} event(s){}\n\n", kBold, printable(stream), kReset, kept.size(), note));
  for (const auto& e : kept) print_event(e, cmd.verbose);
  return {};
}

}  // namespace velk::cli
