// The whole state of the observe screen and the operations that load or
// change it, with the key tables. Owned by the event loop alone.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/observe/graph.hpp"
#include "cli/runs_data.hpp"
#include "core/timefmt.hpp"
#include "events/event.hpp"
#include "events/store/store.hpp"

namespace velk::cli::observe {

enum class Pane : std::uint8_t { Runs = 0, Graph = 1, Timeline = 2 };

inline constexpr std::string_view kForkedNote = "Forked to new stream.";
inline constexpr std::string_view kGraphError = "pipeline config not loadable: {}";
inline constexpr std::string_view kForkUnavailable = "fork-resume is not available in this build yet";

struct ForkConfirm {};
struct ForkRunning {};
struct ForkDone {
  std::string new_stream;
  std::string note;
};
struct ForkFailed {
  std::string error;
};
using ForkPhase = std::variant<ForkConfirm, ForkRunning, ForkDone, ForkFailed>;

struct ForkDialog {
  std::string stream_id;
  std::string step_id;
  std::vector<events::Event> log;
  std::optional<std::string> new_stream;
  ForkPhase phase;
  core::Timestamp opened_at;

  ForkDialog clone() const { return *this; }
};

// What a fork task reports once: the new stream id or an error text.
struct ForkMessage {
  std::expected<std::string, std::string> result;
  std::string stream_id;
  std::string step_id;
};

enum class KeyCode : std::uint8_t { Char, Enter, Esc, Tab, BackTab, Up, Down, Left, Right, Backspace, Other };

struct Key {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;    // for KeyCode::Char
  bool ctrl = false;  // the Control modifier (alone)

  static Key chr(char32_t c) { return Key{KeyCode::Char, c, false}; }
  static Key of(KeyCode c) { return Key{c, 0, false}; }
  static Key ctrl_chr(char32_t c) { return Key{KeyCode::Char, c, true}; }
};

using Result = std::expected<void, std::string>;

struct ObserveApp {
  std::filesystem::path project_root;
  std::vector<RunSummary> run_summaries;
  std::vector<events::Event> run_events;
  std::vector<std::size_t> expanded;
  std::optional<PipelineGraph> graph;
  std::optional<std::string> graph_error;
  std::optional<ForkDialog> fork_dialog;
  events::EventStorePtr event_store;
  std::size_t selected_run = 0;
  std::size_t selected_event = 0;
  std::size_t selected_node = 0;
  bool follow = false;
  bool quit = false;
  Pane focus = Pane::Runs;
  // Fork results waiting for the loop (the receiving end of the fork channel).
  std::deque<ForkMessage> fork_inbox;

  Result reload_runs();
  // Reloads everything about the selected run: events, graph, cursors.
  Result load_pipeline_graph();
  static std::expected<std::vector<events::Event>, std::string> load_run_events(events::EventStore& store,
                                                                                const std::string& stream_id);
  void open_fork_dialog();
  void toggle_expanded();
  void focus_node_events();
  void start_fork_resume(const std::filesystem::path& root, const std::string& stream_id, const std::string& step_id);

  // One key press, by the tables of the popup or of the focused pane.
  Result handle_key(const Key& key);
  // The 2-second tick: in follow mode, the run list and the selected run again.
  Result on_follow_tick();
  // The 500-millisecond tick: the live log of a running fork.
  Result on_fork_tick();
  // A fork task's report.
  Result on_fork_message(const ForkMessage& msg);
  // Selects the first run with this stream id; false when there is none.
  bool select_stream(const std::string& stream_id);
};

}  // namespace velk::cli::observe
