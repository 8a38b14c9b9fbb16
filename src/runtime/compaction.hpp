// Compaction: the oldest turns of a step's history summarised by one LLM
// call and recorded as a ContextCompacted event.
#pragma once
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>
#include "core/uuid.hpp"
#include "events/bus.hpp"
#include "runtime/context_window.hpp"

namespace velk::runtime {

struct ContextBuilder;

inline constexpr std::string_view kCompactionSource = "compaction";
inline constexpr std::string_view kCompactionPrompt =
    "You are compressing a sequence of masked observations from an autonomous agent's history. Each entry shows "
    "what tool was called and whether it succeeded. Produce a single paragraph summarizing: (a) what the agent "
    "accomplished in this span, (b) any errors or dead ends, (c) any decisions the agent committed to. Do NOT "
    "preserve individual tool call details \xE2\x80\x94 the summary replaces them entirely.";
inline constexpr float kCompactionTemperature = 0.3f;
inline constexpr std::uint32_t kCompactionMaxTokens = 1024;

// One line per message: system text as it is, "User: ", "Assistant: " (text
// only) and "Tool result: " lines; multimodal and text-less assistant
// messages give none.
std::string compaction_transcript(std::span<const events::Message> messages);

// One pass over `messages` (the first `prefix` of them are the fixed
// prefix), built from `events`. Leaves the list as it is or replaces its
// history part; fails only when the stream cannot be read again. Its events
// pass the builder's gate: no pass starts once the run is ending, and a
// pass whose call the stop cuts short (or the run's end overtakes) records
// that call as completed with nothing, so no started call is left open.
std::expected<void, ContextBuildError> compact_history(const ContextBuilder& builder,
                                                       std::vector<events::Message>& messages, std::size_t prefix,
                                                       std::span<const events::Event> events,
                                                       std::stop_token stop = {});

}  // namespace velk::runtime
