// Run summaries and `velk runs`.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/event_lines.hpp"
#include "cli/runs_data.hpp"
#include "cli/text.hpp"

namespace velk::cli {
namespace {

// Rebuilds runs from the events in the store and prints them as a table or as JSON lines.
// load_run_summaries scans requests, then completions, then forks into rows kept per stream;
// match_ends ties ends to requests, and each request that passes the pipeline filter becomes one
// RunSummary. The request scan must come first, since the other two skip streams it did not enter.
// runs opens the store, cuts the sorted summaries to the limit and prints them.
void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Seconds and nanoseconds are subtracted apart, the latter as signed numbers, so that a smaller
// end fraction borrows from the seconds: 10.9 s to 12.1 s is 2 s - 0.8 s = 1.2 s. The result is
// negative when `to` lies before `from`.
std::chrono::nanoseconds between(const core::Timestamp& from, const core::Timestamp& to) {
  return std::chrono::seconds(to.seconds - from.seconds) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos));
}

// "%Y-%m-%d %H:%M" in the local time zone.
std::string local_minute(const core::Timestamp& t) {
  std::time_t secs = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  // localtime_r gives null for a time whose year does not fit std::tm; the substitute has the same
  // 16 characters as a real date.
  if (!::localtime_r(&secs, &tm)) return "0000-00-00 00:00";
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// Counts UTF-8 characters by leaving out continuation bytes (those of the form 10xxxxxx): "…" has
// three bytes and counts as 1. These are code points, not terminal columns.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// `s` filled with blanks on the right to `width` characters.
std::string pad(std::string_view s, std::size_t width) {
  std::string r(s);
  // Text already at or past `width` comes back whole; nothing is cut here, so callers shorten
  // first where a column has a limit.
  for (std::size_t n = char_count(s); n < width; ++n) r += ' ';
  return r;
}

// Failed, and a value outside the enum, falls to the default and is red.
std::string_view status_colour(RunStatus s) {
  switch (s) {
    case RunStatus::Running: return style::kYellow;
    case RunStatus::Ok: return style::kGreen;
    default: return style::kRed;
  }
}

}  // namespace

std::string_view run_status_text(RunStatus s) {
  switch (s) {
    case RunStatus::Running: return "running";
    case RunStatus::Ok: return "ok";
    default: return "FAIL";
  }
}

std::string_view run_status_icon(RunStatus s) {
  switch (s) {
    case RunStatus::Running: return "◷";
    case RunStatus::Ok: return "✓";
    default: return "✗";
  }
}

namespace {

// What a summary needs of one request or end: kept small, so that a store of
// many requests with long inputs is not held whole.
struct RequestRow {
  std::uint64_t sequence = 0;
  core::Uuid id;
  std::optional<core::Uuid> correlation_id;
  core::Timestamp at;
  std::string pipeline;
  std::string prompt;
  std::optional<std::size_t> end;  // index of its end among the stream's ends
};

struct EndRow {
  std::uint64_t sequence = 0;
  std::optional<core::Uuid> correlation_id;
  std::optional<core::Uuid> causation_id;
  core::Timestamp at;
  std::string pipeline;
  bool success = false;
  std::optional<std::string> error;
  // Set once a request has taken this end, so that the later, looser passes of match_ends leave it
  // alone.
  bool matched = false;
};

struct StreamRows {
  std::vector<RequestRow> requests;  // in sequence order
  std::vector<EndRow> ends;          // in sequence order
  std::optional<RunFork> fork;       // the first ResumeForked
};

// Sorts the rendered "k=v" texts rather than the keys, so the prompt does not depend on the order
// in which the inputs are held: b=2 and a=1 give "a=1 b=2". No inputs give an empty prompt.
std::string prompt_of(const events::PipelineRequested& request) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : request.inputs) parts.push_back(format_inputs(k, v));
  std::sort(parts.begin(), parts.end());
  std::string prompt;
  for (const auto& p : parts) {
    if (!prompt.empty()) prompt += ' ';
    prompt += p;
  }
  return prompt;
}

// Pairs each end of a stream with the request it ends. An end names its
// request by causation id when it carries one; otherwise by correlation id,
// the earliest open request before it with that id; what is left goes to the
// earliest open request before it, since a stream's requests end in order.
// An end always comes after its request and names the same pipeline.
void match_ends(StreamRows& rows) {
  // Gives end `e` to the earliest request that is still open, stands before it, has its pipeline
  // and satisfies `fits`. Without such a request the end stays unmatched and a later pass may try
  // it again.
  auto match = [&rows](std::size_t e, const std::function<bool(const RequestRow&)>& fits) {
    EndRow& end = rows.ends[e];
    for (std::size_t r = 0; r < rows.requests.size(); ++r) {
      RequestRow& request = rows.requests[r];
      // Requests are in sequence order, so none after this one can precede the end either.
      if (request.sequence >= end.sequence) break;
      if (request.end || request.pipeline != end.pipeline || !fits(request)) continue;
      request.end = e;
      end.matched = true;
      return;
    }
  };
  // Each pass covers all ends before the next begins, so that a guess never takes a request which
  // a later end names exactly. With requests at 1 and 4, an end at 6 caused by request 4 and an
  // end at 9 without ids, this pass gives 6 to request 4 and the last one gives 9 to request 1.
  for (std::size_t e = 0; e < rows.ends.size(); ++e)
    if (rows.ends[e].causation_id)
      match(e, [&](const RequestRow& r) { return r.id == *rows.ends[e].causation_id; });
  for (std::size_t e = 0; e < rows.ends.size(); ++e)
    if (!rows.ends[e].matched && rows.ends[e].correlation_id)
      match(e, [&](const RequestRow& r) { return r.correlation_id == rows.ends[e].correlation_id; });
  // Also reached by ends whose causation or correlation id fitted no open request.
  for (std::size_t e = 0; e < rows.ends.size(); ++e)
    if (!rows.ends[e].matched) match(e, [](const RequestRow&) { return true; });
}

}  // namespace

std::expected<std::vector<RunSummary>, std::string> load_run_summaries(events::EventStore& store,
                                                                       const std::optional<std::string>& pipeline) {
  // Three scans through the kind index touch only the events a summary is
  // made of; a run's other events are never read. Streams are kept in byte
  // order of their id; within one, rows come in sequence order.
  std::map<std::string, StreamRows, std::less<>> found;
  // Carries a decoding error out of the scan callbacks, which can only return a bool.
  std::optional<std::string> failure;

  auto decode = [&failure](const events::StoredRow& row) -> std::optional<events::Event> {
    auto ev = events::decode_stored_event(row.data, row.sequence);
    if (!ev) {
      failure = fmt::format("failed to read stream {}: {}", row.stream_id, ev.error().message());
      return std::nullopt;
    }
    return std::move(*ev);
  };
  auto scan = [&](std::string_view tag, const std::function<bool(const events::StoredRow&)>& visit)
      -> std::optional<std::string> {
    auto r = store.scan_kind(tag, visit);
    // Looked at before the store's own result, so that the message naming the unreadable stream
    // wins however the store reports a scan that was cut short.
    if (failure) return failure;
    if (!r) return list_streams_error(r.error());
    return std::nullopt;
  };

  if (auto e = scan(events::PipelineRequested::kTag, [&](const events::StoredRow& row) {
        auto ev = decode(row);
        if (!ev) return false;
        const auto* request = ev->kind.get_if<events::PipelineRequested>();
        if (!request) return true;
        // The map's std::less<> allows a lookup by the row's id as it stands; a std::string key is
        // built only for a stream's first request.
        auto it = found.find(row.stream_id);
        if (it == found.end()) it = found.emplace(std::string(row.stream_id), StreamRows{}).first;
        it->second.requests.push_back(RequestRow{.sequence = row.sequence,
                                                 .id = ev->id,
                                                 .correlation_id = ev->correlation_id,
                                                 .at = ev->timestamp,
                                                 .pipeline = request->pipeline,
                                                 .prompt = prompt_of(*request)});
        return true;
      }))
    return std::unexpected(*e);
  if (auto e = scan(events::PipelineCompleted::kTag, [&](const events::StoredRow& row) {
        auto it = found.find(row.stream_id);
        // Tested before decoding: an unreadable completion in a stream without requests does not
        // fail the load.
        if (it == found.end()) return true;
        auto ev = decode(row);
        if (!ev) return false;
        const auto* done = ev->kind.get_if<events::PipelineCompleted>();
        if (!done) return true;
        it->second.ends.push_back(EndRow{.sequence = row.sequence,
                                         .correlation_id = ev->correlation_id,
                                         .causation_id = ev->causation_id,
                                         .at = ev->timestamp,
                                         .pipeline = done->pipeline,
                                         .success = done->success,
                                         .error = done->error});
        return true;
      }))
    return std::unexpected(*e);
  if (auto e = scan(events::ResumeForked::kTag, [&](const events::StoredRow& row) {
        auto it = found.find(row.stream_id);
        // Once a stream has its fork, later ones are passed over without being decoded.
        if (it == found.end() || it->second.fork) return true;
        auto ev = decode(row);
        if (!ev) return false;
        if (const auto* fk = ev->kind.get_if<events::ResumeForked>())
          it->second.fork = RunFork{fk->parent_stream_id, fk->fork_at_step};
        return true;
      }))
    return std::unexpected(*e);

  // One summary per request: a stream that took several requests (a served
  // chat) shows each run with its own end and time.
  std::vector<RunSummary> runs;
  for (auto& [stream_id, rows] : found) {
    match_ends(rows);
    for (std::size_t i = 0; i < rows.requests.size(); ++i) {
      RequestRow& request = rows.requests[i];
      // Filtered only here, after matching, so that `i` still counts all requests of the stream.
      // If the first one belongs to another pipeline, the fork appears on none of the runs
      // returned.
      if (pipeline && *pipeline != request.pipeline) continue;
      RunSummary run;
      run.stream_id = stream_id;
      run.pipeline = std::move(request.pipeline);
      run.started_at = request.at;
      // A request without an end keeps the default status Running and has neither duration nor
      // error.
      if (request.end) {
        EndRow& done = rows.ends[*request.end];
        run.status = done.success ? RunStatus::Ok : RunStatus::Failed;
        // Moving is fine because match_ends gives an end to at most one request.
        run.error = std::move(done.error);
        run.duration = between(request.at, done.at);
      }
      // A fork opens its stream: it is where the stream's first run came from.
      if (i == 0) run.fork = rows.fork;
      run.prompt = std::move(request.prompt);
      runs.push_back(std::move(run));
    }
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const RunSummary& a, const RunSummary& b) { return a.started_at > b.started_at; });
  return runs;
}

std::expected<std::string, std::string> run_summary_json(const RunSummary& run) {
  nlohmann::json j = nlohmann::json::object();
  // Whole milliseconds, the rest dropped: 1.9996 s gives 1999. A missing duration, error or fork
  // is written as null, so every line has the same keys.
  j["duration_ms"] = run.duration
                         ? nlohmann::json(std::chrono::duration_cast<std::chrono::milliseconds>(*run.duration).count())
                         : nlohmann::json(nullptr);
  j["error"] = run.error ? nlohmann::json(*run.error) : nlohmann::json(nullptr);
  j["fork"] = run.fork ? nlohmann::json{{"fork_at_step", run.fork->fork_at_step},
                                        {"parent_stream_id", run.fork->parent_stream_id}}
                       : nlohmann::json(nullptr);
  j["pipeline"] = run.pipeline;
  j["prompt"] = run.prompt;
  j["started_at"] = core::format_rfc3339(run.started_at, core::UtcSuffix::PlusZero);
  j["status"] = run_status_text(run.status);
  j["stream_id"] = run.stream_id;
  // dump throws when a string is not valid UTF-8, which text taken from events may be; the
  // exception becomes the error result.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Outcome runs(const std::optional<std::string>& pipeline, std::uint64_t limit, bool raw,
             const std::filesystem::path& root) {
  using namespace style;
  auto opened = open_project_store(root);
  if (!opened) return std::unexpected(opened.error());
  auto loaded = load_run_summaries(**opened, pipeline);
  if (!loaded) return std::unexpected(loaded.error());
  const std::vector<RunSummary>& all = *loaded;
  const std::size_t total = all.size();
  // The minimum is taken in 64 bits before narrowing, so a huge limit cannot wrap: limit 20 with 7
  // runs shows 7.
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(limit, total));
  // Zero means either no runs or a limit of 0, and `total` tells them apart. Raw output stays
  // empty, so that its reader meets nothing but JSON lines.
  if (shown == 0) {
    if (raw) return {};
    if (total > 0) {
      out(fmt::format("Showing none of the {} run(s){}: the limit is 0.\n", total,
                      pipeline ? fmt::format(" of pipeline '{}'", printable(*pipeline)) : ""));
    } else if (pipeline) {
      out(fmt::format("No runs of pipeline '{}' recorded.\n", printable(*pipeline)));
    } else {
      out("No runs recorded yet.\n");
    }
    return {};
  }
  if (raw) {
    for (std::size_t i = 0; i < shown; ++i) {
      auto line = run_summary_json(all[i]);
      // Lines before the failing one have already been written by then.
      if (!line) return std::unexpected(fmt::format("serialization error: {}", line.error()));
      out(*line + "\n");
    }
    return {};
  }

  // Display texts first: widths are measured on what is printed.
  struct Row {
    std::string stream, pipeline, prompt, parent, step;
  };
  std::vector<Row> rows;
  // The starting widths are the lengths of the headings "stream" and "pipeline", so a column is
  // never narrower than its heading.
  std::size_t w1 = 6, w2 = 8;
  for (std::size_t i = 0; i < shown; ++i) {
    const RunSummary& r = all[i];
    Row row{printable(r.stream_id), printable(r.pipeline), printable(cut_to_bytes(r.prompt, 60)), "", ""};
    if (r.fork) {
      row.parent = printable(r.fork->parent_stream_id);
      row.step = printable(r.fork->fork_at_step);
    }
    w1 = std::max(w1, row.stream.size());
    w2 = std::max(w2, row.pipeline.size());
    rows.push_back(std::move(row));
  }
  // Only the id column is capped; longer ids are shortened by truncate_middle below, while
  // pipeline names widen their column as far as they need.
  w1 = std::min<std::size_t>(w1, kRunIdWidth);

  const std::string note = pipeline ? fmt::format(" {}(pipeline={}){}", kDim, printable(*pipeline), kReset) : "";
  std::string text = fmt::format("{}Runs{}: {} total, showing {}{}\n\n", kBold, kReset, total, shown, note);
  text += fmt::format("  {}{}  {}  {}  {}  {}  prompt{}\n", kDim, pad("stream", w1), pad("pipeline", w2),
                      pad("started", 19), pad("duration", 8), pad("status", 7), kReset);
  for (std::size_t i = 0; i < shown; ++i) {
    const RunSummary& r = all[i];
    const Row& row = rows[i];
    std::string fork;
    if (r.fork) fork = fmt::format("  {}↩ from {}:{}{}", kDim, truncate_middle(row.parent, 24), row.step, kReset);
    // Colour codes are added outside the padded texts, since pad would count their bytes as
    // visible characters.
    text += fmt::format("  {}  {}  {}  {}  {}{} {}{}  {}{}{}{}\n", pad(truncate_middle(row.stream, w1), w1),
                        pad(row.pipeline, w2), local_minute(r.started_at),
                        pad(r.duration ? format_duration(*r.duration) : "—", 8), status_colour(r.status),
                        run_status_icon(r.status), run_status_text(r.status), kReset, kDim, row.prompt, kReset, fork);
  }
  out(text);
  return {};
}

}  // namespace velk::cli
