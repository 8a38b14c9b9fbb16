// The whole state of the observe screen and the operations that load or
// change it, with the key tables. Owned by the event loop alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "cli/observe/graph.hpp"
#include "cli/runs_data.hpp"
#include "core/task.hpp"
#include "core/timefmt.hpp"
#include "events/event.hpp"
#include "events/store/store.hpp"

namespace velk::cli::observe {

enum class Pane : std::uint8_t { Runs = 0, Graph = 1, Timeline = 2 };

inline constexpr std::string_view kForkedNote = "Forked to new stream.";
inline constexpr std::string_view kGraphError = "pipeline config not loadable: {}";
inline constexpr std::string_view kGraphBadName = "invalid pipeline name";
inline constexpr std::string_view kForkLoadFailed = "failed to load project: {}";
inline constexpr std::string_view kForkRunFailed = "pipeline completed with errors on stream {}";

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

// The road from fork tasks (any thread) to the event loop: messages wait in
// order, and each send makes the wake descriptor readable until drained.
class ForkChannel {
 public:
  ForkChannel();
  ~ForkChannel();
  ForkChannel(const ForkChannel&) = delete;
  ForkChannel& operator=(const ForkChannel&) = delete;

  void send(ForkMessage msg);
  // Every waiting message, oldest first; empties the wake descriptor too.
  std::deque<ForkMessage> drain();
  // Readable while messages wait; -1 when no pipe could be made (the loop
  // then finds messages on its next tick).
  int wake_fd() const { return pipe_[0]; }

 private:
  std::mutex mu_;  // guards queue_ and the writing end of the pipe
  std::deque<ForkMessage> queue_;
  int pipe_[2] = {-1, -1};
};

// Starts the fork of `stream_id` at `step_id` for the project at `root` in
// the background; its one report goes to the channel.
using ForkLauncher = std::function<void(const std::filesystem::path& root, const std::string& stream_id,
                                        const std::string& step_id, std::shared_ptr<ForkChannel> channel)>;

// The fork task: loads the project, builds the engine synchronously (no
// approval channel, no tool servers, connectors or outputs), forks, and
// reports the new stream id or an error text. Writes nothing to the terminal.
ForkMessage fork_resume_task(const std::filesystem::path& root, const std::string& stream_id,
                             const std::string& step_id, std::stop_token stop);

// True when a pipeline name read from the store may be used as a file name
// under pipelines/: no "/" or NUL, and not "." or "..".
bool safe_pipeline_name(std::string_view name);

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
  // Fork results waiting for the loop.
  std::shared_ptr<ForkChannel> fork_channel = std::make_shared<ForkChannel>();
  // How a confirmed fork is started (tests replace it); by default
  // fork_resume_task runs as one of `fork_tasks`.
  ForkLauncher fork_launcher;
  std::vector<core::Task> fork_tasks;

  Result reload_runs();
  // Reloads everything about the selected run: events, graph, cursors.
  Result load_pipeline_graph();
  static std::expected<std::vector<events::Event>, std::string> load_run_events(events::EventStore& store,
                                                                                const std::string& stream_id);
  void open_fork_dialog();
  void toggle_expanded();
  void focus_node_events();
  void start_fork_resume(const std::filesystem::path& root, const std::string& stream_id, const std::string& step_id);
  // Asks every fork task to stop and waits for them together at most `limit`;
  // one that overruns is left to end by itself.
  void stop_fork_tasks(std::chrono::milliseconds limit);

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
