/*
 * Holds the state changes behind the observe screen: keys, ticks and fork reports come in, and the
 * run list, events, graph and popup are updated from the event store. A run is chosen in
 * run_summaries, and load_pipeline_graph then loads its events and graph, so a change of selection
 * or a reload of the list is normally followed by that call. A confirmed fork runs in a background
 * task that touches none of this state; its report travels through ForkChannel to on_fork_message,
 * while on_fork_tick shows the log as it grows.
 */
#include "cli/observe/app.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "cli/dotenv.hpp"
#include "config/workspace.hpp"
#include "handlers/resume_pipeline.hpp"

namespace velk::cli::observe {
namespace {

namespace fs = std::filesystem;

// Seconds decide first and nanoseconds only break a tie, so 5 s + 900 ns is earlier than 6 s + 100
// ns. Equal times are not earlier.
bool earlier(const core::Timestamp& a, const core::Timestamp& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos < b.nanos);
}

// index ± 1 clamped into the list; 0 over an empty list.
std::size_t moved(std::size_t index, std::size_t len, bool up) {
  if (len == 0) return 0;
  // The min also pulls back an index left over from a longer list: 9 moved up in a list of 3
  // becomes 2.
  if (up) return index == 0 ? 0 : std::min(index - 1, len - 1);
  return std::min(index + 1, len - 1);
}

}  // namespace

ForkChannel::ForkChannel() {
  // Non-blocking ends let send return at once on a full pipe and let drain stop at an empty one.
  // Close-on-exec keeps child processes from holding the descriptors open.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

ForkChannel::~ForkChannel() {
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

// The message is queued and the byte written under one lock, so a loop woken by the byte finds the
// message when it drains.
void ForkChannel::send(ForkMessage msg) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(msg));
  if (pipe_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(pipe_[1], &b, 1);  // a full pipe is awake already
  }
}

std::deque<ForkMessage> ForkChannel::drain() {
  std::lock_guard lock(mu_);
  if (pipe_[0] >= 0) {
    char buf[64];
    // Three sends leave three bytes, which one read takes; the next read fails on the empty pipe
    // and ends the loop. Without the non-blocking flag that read would hang with the lock held.
    while (::read(pipe_[0], buf, sizeof buf) > 0) {
    }
  }
  std::deque<ForkMessage> out;
  out.swap(queue_);
  return out;
}

bool safe_pipeline_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos && name != "." &&
         name != "..";
}

ForkMessage fork_resume_task(const fs::path& root, const std::string& stream_id, const std::string& step_id,
                             std::stop_token stop) {
  // Stamps each outcome with the stream and step it was asked for, which on_fork_message needs to
  // match the report to the open popup.
  auto report = [&](std::expected<std::string, std::string> result) {
    return ForkMessage{std::move(result), stream_id, step_id};
  };
  auto ws = config::Workspace::load(root);
  if (!ws) return report(std::unexpected(fmt::format(fmt::runtime(kForkLoadFailed), ws.error().message())));
  // The synchronous build: no approval channel (approvals are denied), no
  // tool servers, connectors or outputs.
  runtime::RuntimeBuilder builder(std::move(*ws), root);
  builder.loaded_env_files(loaded_dotenv_files());
  auto rt = builder.build();
  if (!rt) return report(std::unexpected(std::move(rt.error())));
  auto outcome = handlers::resume_pipeline(**rt, handlers::ResumeRequest{stream_id, step_id}, stop, nullptr);
  if (!outcome) return report(std::unexpected(std::move(outcome.error())));
  // A fork that ran but did not succeed is reported as an error, even though its new stream
  // exists; the text carries that stream's id.
  if (!outcome->result.success)
    return report(std::unexpected(fmt::format(fmt::runtime(kForkRunFailed), outcome->new_stream_id)));
  return report(std::move(outcome->new_stream_id));
}

// Keeps the selection on the same stream, not the same index: if a new run is now listed ahead of
// the selected one, the index moves from 0 to 1. A stream that is gone leaves index 0, and a
// failed load leaves list and selection as they were.
Result ObserveApp::reload_runs() {
  std::optional<std::string> remembered;
  if (selected_run < run_summaries.size()) remembered = run_summaries[selected_run].stream_id;
  auto runs = load_run_summaries(*event_store, std::nullopt);
  if (!runs) return std::unexpected(runs.error());
  run_summaries = std::move(*runs);
  selected_run = 0;
  if (remembered) select_stream(*remembered);
  return {};
}

// selected_run is left alone when nothing matches, which is why reload_runs sets it to 0
// beforehand.
bool ObserveApp::select_stream(const std::string& stream_id) {
  for (std::size_t i = 0; i < run_summaries.size(); ++i) {
    if (run_summaries[i].stream_id == stream_id) {
      selected_run = i;
      return true;
    }
  }
  return false;
}

Result ObserveApp::load_pipeline_graph() {
  if (selected_run >= run_summaries.size()) {
    run_events.clear();
    graph.reset();
    return {};
  }
  RunSummary run = run_summaries[selected_run];
  auto evs = load_run_events(*event_store, run.stream_id);
  if (!evs) return std::unexpected(evs.error());
  run_events = std::move(*evs);
  selected_event = 0;
  // `expanded` holds indexes into run_events, so they mean nothing once the events are replaced.
  expanded.clear();

  // The pipeline name comes from the store: it names a file only when it
  // cannot lead out of pipelines/.
  graph_error.reset();
  std::expected<config::PipelineConfig, std::string> cfg = std::unexpected(std::string(kGraphBadName));
  if (safe_pipeline_name(run.pipeline)) {
    fs::path file = project_root / "pipelines" / (run.pipeline + ".yml");
    std::error_code ec;
    [[maybe_unused]] auto st = fs::status(file, ec);
    // status sets `ec` when the .yml file is missing or cannot be reached, and only then is .yaml
    // tried; with both present, .yml is used.
    if (ec) file = project_root / "pipelines" / (run.pipeline + ".yaml");
    auto loaded = config::load_pipeline_file(file, config::TemplateVars{});
    if (loaded) cfg = std::move(*loaded);
    else cfg = std::unexpected(loaded.error().message());
  }
  if (cfg) {
    graph = layout_graph(cfg->steps, run_events);
  } else {
    // Without a usable config the graph is rebuilt from the events as a plain chain in order of
    // first start. Starts of a, b, a, c give a, then b depending on a, then c depending on b; the
    // repeat is dropped by `seen`. The real dependencies are not known here, so graph_error is
    // kept beside the graph.
    graph_error = fmt::format(fmt::runtime(kGraphError), cfg.error());
    std::vector<config::PipelineStep> steps;
    std::unordered_set<std::string> seen;
    for (const auto& e : run_events) {
      const auto* s = e.kind.get_if<events::WorkflowNodeStarted>();
      if (!s || !seen.insert(s->node_id).second) continue;
      config::PipelineStep step{s->node_id, {}, config::AgentStep{}};
      if (!steps.empty()) step.depends_on.push_back(steps.back().id);
      steps.push_back(std::move(step));
    }
    graph = layout_graph(steps, run_events);
  }
  selected_node = 0;
  // In follow mode the cursor goes to the newest event, replacing the 0 set above. An empty list
  // needs its own case, since size() - 1 would wrap around.
  if (follow) selected_event = run_events.empty() ? 0 : run_events.size() - 1;
  return {};
}

// Does nothing unless both a run and a graph node are selected. The opening time is kept so that
// on_fork_tick can tell this fork from earlier ones at the same step.
void ObserveApp::open_fork_dialog() {
  if (selected_run >= run_summaries.size() || !graph || selected_node >= graph->nodes.size()) return;
  fork_dialog = ForkDialog{run_summaries[selected_run].stream_id, graph->nodes[selected_node].id, {}, std::nullopt,
                           ForkConfirm{}, core::Timestamp::now()};
}

void ObserveApp::toggle_expanded() {
  auto it = std::find(expanded.begin(), expanded.end(), selected_event);
  if (it != expanded.end()) expanded.erase(it);
  else expanded.push_back(selected_event);
}

// Jumps to the node's first start event. Cursor and focus stay put when the node has not started.
void ObserveApp::focus_node_events() {
  if (!graph || selected_node >= graph->nodes.size()) return;
  const std::string& id = graph->nodes[selected_node].id;
  for (std::size_t i = 0; i < run_events.size(); ++i) {
    const auto* s = run_events[i].kind.get_if<events::WorkflowNodeStarted>();
    if (s && s->node_id == id) {
      selected_event = i;
      focus = Pane::Timeline;
      return;
    }
  }
}

void ObserveApp::start_fork_resume(const fs::path& root, const std::string& stream_id, const std::string& step_id) {
  if (fork_launcher) {
    fork_launcher(root, stream_id, step_id, fork_channel);
    return;
  }
  // Finished tasks are dropped only when another fork starts, which keeps the list from growing
  // with each fork.
  std::erase_if(fork_tasks, [](const core::Task& t) { return t.finished(); });
  // The strings and the channel pointer are captured by value, because the task may outlive the
  // popup and the caller's arguments.
  fork_tasks.emplace_back([root, stream_id, step_id, channel = fork_channel](std::stop_token stop) {
    channel->send(fork_resume_task(root, stream_id, step_id, stop));
  });
}

void ObserveApp::stop_fork_tasks(std::chrono::milliseconds limit) {
  // All tasks are asked to stop before any is waited for, so they wind down side by side. They
  // share one deadline: with a limit of 2000 ms, a first task that takes 1500 leaves the second
  // 500, and after that the wait is 0.
  for (auto& t : fork_tasks) t.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& t : fork_tasks) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    t.join_for(std::max(left, std::chrono::milliseconds(0)));
  }
  fork_tasks.clear();
}

// An open popup takes every key, so nothing behind it moves or quits; the panes see keys only when
// there is no popup.
Result ObserveApp::handle_key(const Key& key) {
  if (fork_dialog) {
    ForkDialog& d = *fork_dialog;
    if (std::holds_alternative<ForkConfirm>(d.phase)) {
      if (key.code == KeyCode::Enter) {
        std::string stream = d.stream_id, step = d.step_id;
        // The phase changes before the task starts, because on_fork_message updates the popup only
        // while it is running.
        d.phase = ForkRunning{};
        start_fork_resume(project_root, stream, step);
      } else if (key.code == KeyCode::Esc || (key.code == KeyCode::Char && key.ch == U'q' && !key.ctrl)) {
        fork_dialog.reset();
      }
    } else if (std::holds_alternative<ForkRunning>(d.phase)) {
      // Esc closes only the popup. The fork goes on, and its report later just refreshes the run
      // list.
      if (key.code == KeyCode::Esc) fork_dialog.reset();
    } else if (auto* done = std::get_if<ForkDone>(&d.phase)) {
      if (key.code == KeyCode::Enter || key.code == KeyCode::Esc) {
        // `done` points into the popup, so the id is copied before reset destroys it.
        std::string stream = done->new_stream;
        fork_dialog.reset();
        select_stream(stream);
        return load_pipeline_graph();
      }
    } else if (key.code == KeyCode::Enter || key.code == KeyCode::Esc) {
      fork_dialog.reset();
    }
    return {};
  }

  // Letters pressed with Control are kept apart from plain ones, so Ctrl+R does not reload; Ctrl+C
  // is tested on its own below.
  const bool plain_char = key.code == KeyCode::Char && !key.ctrl;
  auto is = [&](char32_t c) { return plain_char && key.ch == c; };
  if (is(U'q') || key.code == KeyCode::Esc || (key.code == KeyCode::Char && key.ctrl && key.ch == U'c')) {
    quit = true;
    return {};
  }
  if (key.code == KeyCode::Tab) {
    focus = focus == Pane::Runs ? Pane::Graph : focus == Pane::Graph ? Pane::Timeline : Pane::Runs;
    return {};
  }
  if (key.code == KeyCode::BackTab) {
    focus = focus == Pane::Runs ? Pane::Timeline : focus == Pane::Graph ? Pane::Runs : Pane::Graph;
    return {};
  }
  const bool up = key.code == KeyCode::Up || is(U'k');
  const bool down = key.code == KeyCode::Down || is(U'j');
  if (up || down) {
    switch (focus) {
      case Pane::Runs:
        // Moving in the run list loads the newly selected run at once, while the other two panes
        // only move their cursor.
        selected_run = moved(selected_run, run_summaries.size(), up);
        return load_pipeline_graph();
      case Pane::Graph:
        selected_node = moved(selected_node, graph ? graph->nodes.size() : 0, up);
        return {};
      case Pane::Timeline:
        selected_event = moved(selected_event, run_events.size(), up);
        return {};
    }
  }
  if (key.code == KeyCode::Enter) {
    switch (focus) {
      case Pane::Runs: return load_pipeline_graph();
      case Pane::Graph: focus_node_events(); return {};
      case Pane::Timeline: toggle_expanded(); return {};
    }
  }
  if (is(U'f')) {
    follow = !follow;
    return {};
  }
  if (is(U'r')) {
    // The list comes first, because it settles which index the selected stream now has; the graph
    // is then loaded for that index.
    if (auto r = reload_runs(); !r) return r;
    return load_pipeline_graph();
  }
  if (is(U'R') && focus == Pane::Graph) open_fork_dialog();
  return {};
}

Result ObserveApp::on_follow_tick() {
  if (!follow) return {};
  if (auto r = reload_runs(); !r) return r;
  return load_pipeline_graph();
}

// Works in two stages: it looks for the stream the fork created, then reloads that stream's events
// on each tick. Once found, the id is remembered and the run list is not searched again.
Result ObserveApp::on_fork_tick() {
  if (!fork_dialog || !std::holds_alternative<ForkRunning>(fork_dialog->phase)) return {};
  if (!fork_dialog->new_stream) {
    auto runs = load_run_summaries(*event_store, std::nullopt);
    if (!runs) return std::unexpected(runs.error());
    for (const auto& run : *runs) {
      // A match needs the same parent, the same step and a start no earlier than the popup's
      // opening, so a previous fork of this step is passed over.
      if (run.fork && run.fork->parent_stream_id == fork_dialog->stream_id &&
          run.fork->fork_at_step == fork_dialog->step_id && !earlier(run.started_at, fork_dialog->opened_at)) {
        fork_dialog->new_stream = run.stream_id;
        break;
      }
    }
    if (!fork_dialog->new_stream) return {};
  }
  auto evs = load_run_events(*event_store, *fork_dialog->new_stream);
  if (!evs) return std::unexpected(evs.error());
  fork_dialog->log = std::move(*evs);
  return {};
}

Result ObserveApp::on_fork_message(const ForkMessage& msg) {
  // A report counts for the popup only if it is still running and shows the same stream and step;
  // other reports just refresh the list.
  const bool belongs = fork_dialog && std::holds_alternative<ForkRunning>(fork_dialog->phase) &&
                       fork_dialog->stream_id == msg.stream_id && fork_dialog->step_id == msg.step_id;
  // The list is reloaded before the popup turns to ForkDone, so that handle_key can find the new
  // stream when the user confirms.
  if (auto r = reload_runs(); !r) return r;
  if (belongs) {
    if (msg.result) fork_dialog->phase = ForkDone{*msg.result, std::string(kForkedNote)};
    else fork_dialog->phase = ForkFailed{msg.result.error()};
  }
  return {};
}

}  // namespace velk::cli::observe
