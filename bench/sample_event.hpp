// The event the store benchmarks append: a tool result like a short `ls`.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "events/event.hpp"

// Builds a ToolCallCompleted event for the given stream in which only the call id and duration
// follow `i`: 2345 gives "call-2345" and 345 ms. No correlation id is set here; a caller that
// needs one assigns it to the returned event.
inline velk::events::Event sample_event(const std::string& stream, std::uint64_t i) {
  return velk::events::Event::create(stream,
                                     velk::events::ToolCallCompleted{
                                         .call_id = fmt::format("call-{}", i),
                                         .result = "total 0\ndrwxr-xr-x 2 user user 40 Mar  1 12:00 .",
                                         .result_preview = "total 0",
                                         .is_error = false,
                                         .duration_ms = i % 1000},
                                     "agent");
}
