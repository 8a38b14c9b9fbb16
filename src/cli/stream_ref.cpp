#include "cli/stream_ref.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/event_lines.hpp"
#include "cli/runs_data.hpp"
#include "cli/text.hpp"
#include "events/store/sqlite.hpp"

namespace velk::cli {
namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kReplacementCharacter = "\uFFFD";
// What a step's stream adds to its run's id: "<run>:step:<step id>".
constexpr std::string_view kStepInfix = ":step:";

// Whether `id` (as stored or as printed) is named by `given`.
bool names(std::string_view given, std::string_view id) {
  const auto cut = given.find(kEllipsis);
  if (cut == std::string_view::npos) return id.starts_with(given);
  const std::string_view head = given.substr(0, cut);
  const std::string_view tail = given.substr(cut + kEllipsis.size());
  return id.size() > head.size() + tail.size() && id.starts_with(head) && id.ends_with(tail);
}

}  // namespace

std::string no_such_stream(std::string_view stream, const std::filesystem::path& db) {
  return fmt::format("no stream '{}' in the event store at {}; `velk events` lists its streams", printable(stream),
                     db.string());
}

std::expected<std::string, std::string> match_stream_ref(std::string_view given, std::span<const std::string> ids) {
  if (given.empty() || std::find(ids.begin(), ids.end(), given) != ids.end()) return std::string(given);
  std::vector<const std::string*> found;
  for (const std::string& id : ids) {
    // A stream with several runs is listed once per run: named once.
    if (!found.empty() && *found.back() == id) continue;
    if (names(given, id) || names(given, printable(id))) found.push_back(&id);
  }
  if (found.empty()) return std::string(given);
  // A run's own step streams ("<run>:step:<id>") go with the run; any other
  // id that merely extends another is a stream of its own (webhook and chat
  // ids extend one another as a matter of course).
  std::erase_if(found, [&](const std::string* id) {
    return std::any_of(found.begin(), found.end(), [&](const std::string* other) {
      return id->size() > other->size() + kStepInfix.size() && id->starts_with(*other) &&
             std::string_view(*id).substr(other->size()).starts_with(kStepInfix);
    });
  });
  if (found.size() == 1) return *found.front();
  std::string listed;
  for (std::size_t i = 0; i < found.size() && i < kAmbiguousListed; ++i) {
    if (i) listed += ", ";
    listed += printable(*found[i]);
  }
  if (found.size() > kAmbiguousListed) listed += fmt::format(" and {} more", found.size() - kAmbiguousListed);
  return std::unexpected(fmt::format(fmt::runtime(kAmbiguousStream), printable(given), listed));
}

std::expected<std::string, std::string> resolve_run_ref(const std::filesystem::path& root, std::string_view given) {
  auto store = open_project_store(root);
  if (!store) return std::string(given);
  auto runs = load_run_summaries(**store, std::nullopt);
  if (!runs) return std::string(given);
  std::vector<std::string> ids;
  ids.reserve(runs->size());
  for (const RunSummary& run : *runs) ids.push_back(run.stream_id);
  std::sort(ids.begin(), ids.end());
  return match_stream_ref(given, ids);
}

std::expected<std::string, std::string> resolve_stream_ref(events::EventStore& store, std::string_view given) {
  // A whole id is looked up alone (one indexed read); only a shortened form
  // or a prefix needs the ids it may name.
  if (auto last = store.last_sequence(given); last && *last > 0) return std::string(given);
  // Every id `given` names starts with its head (all of it without "…"), as
  // stored, when the head holds nothing the displays write in place of a
  // character: no escape (they start with a backslash) and no U+FFFD (what
  // bytes that are not UTF-8 become). Then only the ids under that head are
  // read, one indexed seek each.
  const std::string_view head = given.substr(0, given.find(kEllipsis));
  auto* sqlite = dynamic_cast<events::SqliteEventStore*>(&store);
  if (sqlite && !head.empty() && head.find('\\') == std::string_view::npos &&
      head.find(kReplacementCharacter) == std::string_view::npos) {
    auto ids = sqlite->stream_ids_with_prefix(head);
    if (!ids) return std::unexpected(list_streams_error(ids.error()));
    return match_stream_ref(given, *ids);
  }
  auto streams = store.list_streams();
  if (!streams) return std::unexpected(list_streams_error(streams.error()));
  std::vector<std::string> ids;
  ids.reserve(streams->size());
  for (auto& [id, count] : *streams) ids.push_back(std::move(id));
  return match_stream_ref(given, ids);
}

}  // namespace velk::cli
