#include "cli/event_lines.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "cli/text.hpp"
#include "events/store/error.hpp"

namespace velk::cli {
namespace {

void write_out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// "HH:MM:SS.mmm" of a UTC instant; the fraction truncated.
std::string time_of_day(const core::Timestamp& t) {
  std::int64_t day_secs = t.seconds % 86400;
  if (day_secs < 0) day_secs += 86400;
  std::uint32_t nanos = t.nanos;
  std::int64_t sec = day_secs % 60;
  if (nanos >= 1'000'000'000u) {  // inside a leap second
    nanos -= 1'000'000'000u;
    sec = 60;
  }
  return fmt::format("{:02}:{:02}:{:02}.{:03}", day_secs / 3600, day_secs % 3600 / 60, sec, nanos / 1'000'000);
}

// Kinds whose body is conversation text (messages, model answers, tool
// results, outputs): direction marks stay, so right-to-left text reads as
// written. The bodies of the other kinds hold commands, paths, tool
// arguments and names, which a person must read character by character.
bool body_is_conversation(const events::EventKind& kind) {
  using namespace events;
  return kind.is<UserMessageReceived>() || kind.is<ScheduledTaskTriggered>() || kind.is<LlmCallCompleted>() ||
         kind.is<ToolCallCompleted>() || kind.is<ResponseReady>() || kind.is<WorkflowStarted>() ||
         kind.is<PipelineRequested>() || kind.is<PipelineCompleted>() || kind.is<MemoryWritten>() ||
         kind.is<ContextCompacted>();
}

}  // namespace

std::string_view colour_code(SummaryColour c) {
  switch (c) {
    case SummaryColour::None: return "";
    case SummaryColour::Green: return style::kGreen;
    case SummaryColour::Red: return style::kRed;
    case SummaryColour::Yellow: return style::kYellow;
    case SummaryColour::Cyan: return style::kCyan;
    case SummaryColour::Magenta: return style::kMagenta;
    default: return style::kDim;
  }
}

std::string format_event(const events::Event& event, bool verbose) {
  using namespace style;
  const EventSummary s = describe_event(event);
  const std::string indent(2u * s.depth, ' ');
  std::string out = fmt::format("{}{}#{:<4} {}{} {}{}{}{} {}source={}{}\n", indent, kDim, event.sequence,
                                time_of_day(event.timestamp), kReset, colour_code(s.colour), kBold,
                                event.kind.kind_tag(), kReset, kDim, printable_command(event.source), kReset);
  const std::string_view body = verbose ? s.detail : s.text;
  const std::string_view body_style = s.colour == SummaryColour::None ? std::string_view{} : kDim;
  const auto shown = body_is_conversation(event.kind) ? &printable : &printable_command;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    out += fmt::format("{}  {}{}{}\n", indent, body_style, shown(line), kReset);
  }
  return out;
}

void print_event(const events::Event& event, bool verbose) {
  // One write per line keeps lines whole when other output interleaves.
  const std::string text = format_event(event, verbose);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    write_out(std::string_view(text).substr(pos, nl + 1 - pos));
    pos = nl + 1;
  }
}

std::expected<void, std::string> print_event_json(const events::Event& event) {
  std::string buf;
  buf.reserve(128);
  event.append_json(buf);
  buf += '\n';
  write_out(buf);
  return {};
}

std::string list_streams_error(const events::StoreError& e) {
  return fmt::format("failed to list streams: {}", e.message());
}

}  // namespace velk::cli
