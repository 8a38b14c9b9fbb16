// The per-event outputs of `velk events`: a coloured, indented text line with
// its body, or one line of compact JSON.
#pragma once

#include <expected>
#include <string>

#include "cli/describe.hpp"
#include "events/event.hpp"

namespace velk::events {
class StoreError;
}

namespace velk::cli {

// The terminal code of a colour category ("" for None, dim for unknown values).
std::string_view colour_code(SummaryColour c);

// The text `print_event` writes: the first line, then the text (or, with
// `verbose`, the detail) one line each, indented by depth. Event data is made
// printable (control characters shown as escapes); direction marks are
// escaped too, except in the bodies of conversation text (messages, answers,
// tool results, outputs).
std::string format_event(const events::Event& event, bool verbose);

// Writes `format_event` to standard output, one whole line per write.
void print_event(const events::Event& event, bool verbose);

// Writes the event's compact JSON and "\n" to standard output. Fails with
// "serialization error: {}" when the event cannot be written as JSON.
std::expected<void, std::string> print_event_json(const events::Event& event);

// "failed to list streams: {}" with the store error's display text.
std::string list_streams_error(const events::StoreError& e);

}  // namespace velk::cli
