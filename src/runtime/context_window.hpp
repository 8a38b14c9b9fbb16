// The conversation of an agent step, rebuilt from its events: history
// reconstruction, turn grouping, observation masking and the size estimate.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>
#include "config/project.hpp"
#include "events/event.hpp"
#include "events/message.hpp"
#include "events/store/error.hpp"

namespace velk::runtime {

// Context-window settings of one agent step.
struct ContextConfig {
  std::uint64_t observation_window = 10;   // newest tool turns kept verbatim
  std::uint64_t soft_cap_chars = 400000;   // above it a compaction pass runs
  std::uint64_t hard_cap_chars = 600000;   // above it the build fails
  std::uint64_t min_tail_turns = 4;        // newest tool turns compaction never touches

  static ContextConfig from(const config::ContextWindowConfig& c) {
    return {c.observation_window, c.soft_cap_chars, c.hard_cap_chars, c.min_tail_turns};
  }
  bool operator==(const ContextConfig&) const = default;
};

inline constexpr std::string_view kContextStoreError = "event store error: {}";
inline constexpr std::string_view kContextHardCap = "context exceeds hard cap: {} chars > {} hard cap";

class ContextBuildError {
 public:
  struct HardCapExceeded {
    std::uint64_t chars = 0;
    std::uint64_t cap = 0;
  };
  using Variant = std::variant<events::StoreError, HardCapExceeded>;

  static ContextBuildError store(events::StoreError e) { return ContextBuildError{Variant{std::move(e)}}; }
  static ContextBuildError hard_cap(std::uint64_t chars, std::uint64_t cap) {
    return ContextBuildError{Variant{HardCapExceeded{chars, cap}}};
  }
  const Variant& value() const { return v_; }
  // "event store error: {}" or "context exceeds hard cap: {} chars > {} hard cap".
  std::string message() const;

 private:
  explicit ContextBuildError(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// One turn of a message list: a tool turn (an Assistant message and the
// ToolResult messages right after it, [start, end)) or a single message.
struct Turn {
  bool tool = false;
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive; start + 1 for a single message
  bool operator==(const Turn&) const = default;
};

inline constexpr std::size_t kMaskedAssistantTextBytes = 200;
inline constexpr std::size_t kLabelBytes = 60;
inline constexpr std::string_view kCompactedHistoryHeader = "[compacted history]\n";

// Byte-size estimate of a list (texts and tool results; tool calls count 0).
std::uint64_t estimate_chars(std::span<const events::Message> messages);

std::vector<Turn> group_turns(std::span<const events::Message> messages);

// A copy in which every tool turn but the newest `window` ones has its
// observations replaced by short placeholders.
std::vector<events::Message> mask_observations(std::span<const events::Message> messages, std::uint64_t window);

// At most 60 bytes unchanged; longer: cut at or before byte 59, then "…".
std::string truncate_label(std::string_view text);

// The conversation recorded in a step stream, each message with the
// sequence of the event it came from; compacted ranges are replaced by their
// summaries.
std::vector<std::pair<std::uint64_t, events::Message>> history_items(std::span<const events::Event> events);
std::vector<events::Message> history_messages(std::span<const events::Event> events);

// The masked history of one step stream kept between builds, so that each
// build takes in only the events appended since the last one: the same
// messages as mask_observations(history_messages(events), window), with
// each masked turn made once. It starts over when a compaction arrives,
// since a compaction replaces events already taken in.
class HistoryWindow {
 public:
  // Appends the masked history to `out`. `events` is every event of the
  // stream in sequence order; those of the previous call are its prefix.
  void append_masked(std::span<const events::Event> events, std::uint64_t window, std::vector<events::Message>& out);

  struct Compaction {
    std::uint64_t first;
    std::uint64_t last;
    std::string summary;
  };
  // The history reconstruction's state between events: the stream's
  // compactions by first sequence, and the next one to place.
  struct State {
    std::vector<Compaction> compactions;
    std::size_t next = 0;
  };

 private:
  struct MaskedTurn {
    std::size_t end = 0;
    std::vector<events::Message> messages;
  };
  std::size_t seen_ = 0;  // events taken in
  State state_;
  std::vector<events::Message> history_;
  std::unordered_map<std::size_t, MaskedTurn> masked_;  // by the turn's start in history_
};

}  // namespace velk::runtime
