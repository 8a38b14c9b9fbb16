// The observe screen's pure parts: graph layout, key handling on the state,
// frames drawn at a fixed size, and key decoding.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "cli/observe/graph.hpp"
#include "cli/observe/mod.hpp"
#include "cli/observe/ui.hpp"

namespace velk::cli::observe {
namespace {

// The last argument is the agent's name, which becomes the step's label in the graph: "writer"
// unless a test passes another.
config::PipelineStep agent(std::string id, std::vector<std::string> deps, std::string name = "writer") {
  return config::PipelineStep{std::move(id), std::move(deps), config::AgentStep{std::move(name), "task"}};
}

// Events share the stream "s", so a test varies only the node id, which ties an event to a step.
events::Event started(std::string id) {
  return events::Event::create("s", events::WorkflowNodeStarted{.node_id = std::move(id), .description = ""}, "t");
}
events::Event completed(std::string id, bool ok) {
  return events::Event::create("s", events::WorkflowNodeCompleted{.node_id = std::move(id), .success = ok}, "t");
}

// The result follows the order in which the steps were listed, not the order of levels, so steps
// listed backwards give {2, 1, 0}.
std::vector<std::uint32_t> levels_of(const PipelineGraph& g) {
  std::vector<std::uint32_t> r;
  for (const auto& n : g.nodes) r.push_back(n.level);
  return r;
}

// A step sits one level below its deepest dependency, and level_counts is indexed by level. In the
// diamond, d needs b and c at level 1 and so lands on 2, which gives the counts {1, 2, 1}.
TEST(ObserveGraph, LevelsAndCounts) {
  struct Case {
    const char* name;
    std::vector<config::PipelineStep> steps;
    std::vector<std::uint32_t> levels;
    std::vector<std::uint32_t> counts;
  };
  // An unknown dependency counts as one at level 0, so x gets level 1 and level 0 stays empty. The
  // cycle's numbers are those of three passes in list order: a and b become 1 and 2, then 3 and 4,
  // then 5 and 6. With no steps there is still one level, holding zero nodes.
  std::vector<Case> cases = {
      {"diamond", {agent("a", {}), agent("b", {"a"}), agent("c", {"a"}), agent("d", {"b", "c"})}, {0, 1, 1, 2}, {1, 2, 1}},
      {"listed backwards", {agent("c", {"b"}), agent("b", {"a"}), agent("a", {})}, {2, 1, 0}, {1, 1, 1}},
      {"unknown dependency", {agent("x", {"ghost"})}, {1}, {0, 1}},
      {"cycle stops at the pass limit", {agent("a", {"b"}), agent("b", {"a"})}, {5, 6}, {0, 0, 0, 0, 0, 1, 1}},
      {"no steps", {}, {}, {0}},
  };
  for (const auto& c : cases) {
    PipelineGraph g = layout_graph(c.steps, {});
    EXPECT_EQ(levels_of(g), c.levels) << c.name;
    EXPECT_EQ(g.level_counts, c.counts) << c.name;
  }
}

TEST(ObserveGraph, LabelsAndStatuses) {
  std::vector<config::PipelineStep> steps = {agent("run", {}), agent("fail", {}), agent("again", {}), agent("idle", {}),
                                             config::PipelineStep{"t", {}, config::ToolStep{"fetch", {}}}};
  // The latest event of a step decides its status: "again" has completed once but is running after
  // its second start. "other" names no step and adds no node, while "idle" and "t" have no events
  // and stay pending.
  std::vector<events::Event> evs = {started("run"),  started("fail"),  completed("fail", false), started("again"),
                                    completed("again", true), started("again"), started("other")};
  PipelineGraph g = layout_graph(steps, evs);
  std::vector<StepStatus> got;
  for (const auto& n : g.nodes) got.push_back(n.status);
  EXPECT_EQ(got, (std::vector<StepStatus>{StepStatus::Running, StepStatus::Failed, StepStatus::Running,
                                          StepStatus::Pending, StepStatus::Pending}));
  EXPECT_EQ(g.nodes[0].label, "writer");
  // A tool step's label carries the prefix "tool:", unlike an agent step's, which is the bare
  // name.
  EXPECT_EQ(g.nodes[4].label, "tool:fetch");
}

// A state with a graph and events but no store (the keys used here never read it).
ObserveApp sample_app() {
  ObserveApp app;
  std::vector<config::PipelineStep> steps = {agent("a", {}), agent("b", {"a"})};
  // The positions matter to the tests: 0 and 1 belong to node a, and the first start of node b is
  // event 2. The graph is laid out from the same list, so statuses and timeline agree.
  app.run_events = {started("a"), completed("a", true), started("b")};
  app.graph = layout_graph(steps, app.run_events);
  return app;
}

// The panes cycle as Runs, Graph, Timeline, and BackTab from Runs wraps to the Timeline. The
// checks build on each other: that wrap leaves the focus where the event cursor is tested next.
TEST(ObserveKeys, FocusQuitAndCursors) {
  ObserveApp app = sample_app();
  // The result holds for keys that change nothing too, such as the plain "c" further down, so
  // quitting is read from the quit flag and not from this result.
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::Tab)));
  EXPECT_EQ(app.focus, Pane::Graph);
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::BackTab)));
  EXPECT_EQ(app.focus, Pane::Runs);
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::BackTab)));
  EXPECT_EQ(app.focus, Pane::Timeline);

  // Cursors clamp at both ends.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(app.handle_key(Key::chr(U'j')));
  // Five presses over three events stop at index 2, the last one.
  EXPECT_EQ(app.selected_event, 2u);
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::Up)));
  EXPECT_EQ(app.selected_event, 1u);

  // Enter toggles; the expanded order is the order of expanding.
  app.selected_event = 2; app.toggle_expanded();
  app.selected_event = 0; app.toggle_expanded();
  app.selected_event = 1; app.toggle_expanded();
  EXPECT_EQ(app.expanded, (std::vector<std::size_t>{2, 0, 1}));
  app.selected_event = 0;
  // Enter on an event that is already expanded takes it out of the list. The remaining ones keep
  // their order, so {2, 0, 1} becomes {2, 1}.
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::Enter)));
  EXPECT_EQ(app.expanded, (std::vector<std::size_t>{2, 1}));

  // Graph: Enter jumps to the node's first start in the timeline.
  app.focus = Pane::Graph;
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::Down)));
  EXPECT_EQ(app.selected_node, 1u);
  // The event cursor stands at 0 from the step before, so finding it at 2 afterwards shows that
  // Enter moved it to the start of node b.
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::Enter)));
  EXPECT_EQ(app.focus, Pane::Timeline);
  EXPECT_EQ(app.selected_event, 2u);

  // Ctrl+c quits; a plain "c" does not.
  ASSERT_TRUE(app.handle_key(Key::chr(U'c')));
  EXPECT_FALSE(app.quit);
  ASSERT_TRUE(app.handle_key(Key::ctrl_chr(U'c')));
  EXPECT_TRUE(app.quit);
}

// While the popup is open it receives the keys before the panes do, so keys that otherwise quit
// the browser have another effect or none.
TEST(ObserveKeys, ForkPopupOwnsTheKeys) {
  ObserveApp app = sample_app();
  // The only run is also the selected one, and the popup takes its stream id from it. The step id
  // comes from the graph cursor, which starts on node a.
  app.run_summaries.push_back(RunSummary{.stream_id = "run-1", .pipeline = "p"});
  // R only opens the popup from the graph pane.
  ASSERT_TRUE(app.handle_key(Key::chr(U'R')));
  EXPECT_FALSE(app.fork_dialog);
  app.focus = Pane::Graph;
  ASSERT_TRUE(app.handle_key(Key::chr(U'R')));
  // This has to be an assert, because the next lines look inside the dialog.
  ASSERT_TRUE(app.fork_dialog);
  EXPECT_EQ(app.fork_dialog->stream_id, "run-1");
  EXPECT_EQ(app.fork_dialog->step_id, "a");
  // Ctrl+c does nothing; q closes the question without quitting.
  ASSERT_TRUE(app.handle_key(Key::ctrl_chr(U'c')));
  EXPECT_TRUE(app.fork_dialog);
  ASSERT_TRUE(app.handle_key(Key::chr(U'q')));
  EXPECT_FALSE(app.fork_dialog);
  EXPECT_FALSE(app.quit);

  // Enter starts the fork of the popup's run and node in the background; the
  // popup shows it running.
  std::vector<std::pair<std::string, std::string>> launched;
  app.fork_launcher = [&](const std::filesystem::path&, const std::string& stream, const std::string& step,
                          std::shared_ptr<ForkChannel> channel) {
    launched.emplace_back(stream, step);
    channel->send(ForkMessage{std::string("new-run"), stream, step});
  };
  app.open_fork_dialog();
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::Enter)));
  EXPECT_TRUE(std::holds_alternative<ForkRunning>(app.fork_dialog->phase));
  EXPECT_EQ(launched, (std::vector<std::pair<std::string, std::string>>{{"run-1", "a"}}));
  ASSERT_TRUE(app.handle_key(Key::chr(U'q')));  // only Esc closes a running popup
  EXPECT_TRUE(app.fork_dialog);
  // The report waits in the channel, whose descriptor wakes the loop.
  struct pollfd pfd{app.fork_channel->wake_fd(), POLLIN, 0};
  // A time-out of zero only asks whether the descriptor is readable now, without waiting.
  EXPECT_EQ(::poll(&pfd, 1, 0), 1);
  auto msgs = app.fork_channel->drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs.front().result, (std::expected<std::string, std::string>("new-run")));
  // Draining must also clear the wake-up. A descriptor left readable would make a loop that polls
  // it spin without any message to take.
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
}

// Order is promised per sender only: reports of different threads may interleave in any way.
TEST(ObserveFork, ChannelCarriesReportsFromOtherThreadsInOrder) {
  ForkChannel channel;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&channel, t] {
      // The error text carries the sequence number and the stream id names the thread, so the
      // receiver can check each sender's order by itself.
      for (int i = 0; i < 100; ++i) channel.send(ForkMessage{std::unexpected(std::to_string(i)), std::to_string(t), ""});
    });
  // Joining first guarantees that all 4 x 100 reports are in the channel, so a single drain must
  // return the 400.
  for (auto& s : senders) s.join();
  auto msgs = channel.drain();
  ASSERT_EQ(msgs.size(), 400u);
  std::map<std::string, int> next;
  // The map starts an unseen sender at 0, and each report must then carry the next number of its
  // own sender.
  for (const auto& m : msgs) EXPECT_EQ(m.result.error(), std::to_string(next[m.stream_id]++));
  EXPECT_TRUE(channel.drain().empty());
}

// A name is refused when it contains a slash or a NUL, or is exactly "." or "..". Dots elsewhere
// in a name are accepted, as in "..x" and "x..".
TEST(ObserveFork, StoredPipelineNamesUsedAsFileNamesOnlyWhenSafe) {
  for (const char* bad : {"../../outside/evil", "a/b", "/etc/passwd", ".", ".."})
    EXPECT_FALSE(safe_pipeline_name(bad)) << bad;
  // The explicit length keeps the NUL and the "y"; built from the bare literal, the string would
  // end at "x" and pass.
  EXPECT_FALSE(safe_pipeline_name(std::string("x\0y", 3)));
  for (const char* good : {"research", "..x", "a.b", "x..", "tab\tname"}) EXPECT_TRUE(safe_pipeline_name(good)) << good;
}

// Pins the zone, since the run list prints times: a run whose start is left at its default must
// show as 01-01 00:00 on any machine. The setting belongs to the process and outlasts the object.
struct TzUtc {
  TzUtc() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// The rows are a copy of the buffer's text, so they must be taken again after each draw.
std::vector<std::string> rows(const Buffer& b) {
  std::vector<std::string> r;
  for (int y = 0; y < b.height(); ++y) r.push_back(b.row_text(y));
  return r;
}

TEST(ObserveScreen, GraphBoxesFollowThePaneWidth) {
  TzUtc tz;
  ObserveApp app;
  std::vector<config::PipelineStep> steps = {agent("a", {}, "planner"), agent("b", {"a"}), agent("c", {"a"}),
                                             agent("d", {"a"})};
  app.graph = layout_graph(steps, std::vector<events::Event>{started("a")});
  app.focus = Pane::Graph;
  app.run_summaries.push_back(RunSummary{.stream_id = "s", .pipeline = "research"});
  // 100 columns: the graph pane is 32 wide, inner 30, so boxes are 30 wide.
  Buffer buf(100, 24);
  draw(buf, app);
  auto r = rows(buf);
  const int gx = 28;  // graph pane starts after 28 % of 100
  // Cells are joined one by one because the frame characters take several bytes, and a substring
  // of a row's text would not match columns. The buffer is read at each call, so the same lambda
  // serves after a redraw.
  auto pane = [&](int y) {
    std::string s;
    for (int x = gx; x < gx + 32; ++x) s += buf.at(x, y).ch;
    return s;
  };
  EXPECT_EQ(pane(0), "┌Pipeline: research────────────┐");
  EXPECT_EQ(pane(1), "│╭─ Level 1 ──────────────────╮│");
  EXPECT_EQ(pane(2), "││ ▸ ◷ planner                ││");
  EXPECT_EQ(pane(3), "│╰────────────────────────────╯│");
  // The connector stands at half the inner width: column 15 of 30 here, and column 7 of 14 in the
  // narrow pane below.
  EXPECT_EQ(pane(4), "│               │              │");
  EXPECT_EQ(pane(5), "│╭─ Level 2 (parallel) ───────╮│");
  EXPECT_EQ(pane(6), "││   · writer                 ││");
  // Level 2 holds b, c and d, so its box covers rows 5 to 9. Row 10 is the gap before the details
  // of the selected node.
  EXPECT_EQ(pane(10), "│                              │");
  EXPECT_EQ(pane(11), "│node: a                       │");
  EXPECT_EQ(pane(12), "│agent: planner                │");
  EXPECT_EQ(pane(13), "│status: Running               │");
  // Column 3 of the pane is the cell of the marker, past the pane border, the box border and a
  // space.
  EXPECT_TRUE(buf.at(gx + 3, 2).style.reversed);
  EXPECT_EQ(r.back(), "q quit  Tab cycle  ↑↓ nav  Enter expand/focus  f follow=off  r refresh  R fork-resume");

  // Without the focus there is no marker, but the details stay.
  app.focus = Pane::Runs;
  draw(buf, app);
  EXPECT_EQ(pane(2), "││   ◷ planner                ││");
  EXPECT_EQ(pane(11), "│node: a                       │");

  // A narrow pane gets narrower boxes: nothing wraps, the header and the
  // labels are cut with "…".
  Buffer narrow(50, 24);  // graph pane 16 wide, inner 14
  app.focus = Pane::Graph;
  draw(narrow, app);
  // 28 % of 50 columns is 14, so the pane covers x 14 to 29 and its inside x 15 to 28.
  auto inner = [&](int y) {
    std::string s;
    for (int x = 15; x < 29; ++x) s += narrow.at(x, y).ch;
    return s;
  };
  EXPECT_EQ(inner(1), "╭─ Level 1 ──╮");
  // Frame, marker and status leave six columns for the label. "planner" has seven letters and
  // becomes five plus the ellipsis, while "writer" fits exactly.
  EXPECT_EQ(inner(2), "│ ▸ ◷ plann… │");
  EXPECT_EQ(inner(3), "╰────────────╯");
  EXPECT_EQ(inner(4), "       │      ");
  EXPECT_EQ(inner(5), "╭─ Level 2 … ╮");
  EXPECT_EQ(inner(6), "│   · writer │");
}

TEST(ObserveScreen, EightyByTwentyFourKeepsBoxesFooterAndPopupWhole) {
  TzUtc tz;
  ObserveApp app = sample_app();
  app.run_summaries.push_back(RunSummary{.stream_id = "pipeline-research-" + std::string(36, 'f'),
                                         .pipeline = "research-with-a-long-name",
                                         .prompt = "topic=a rather long prompt that cannot fit the pane"});
  app.focus = Pane::Graph;
  Buffer buf(80, 24);
  draw(buf, app);
  auto r = rows(buf);
  // Every box line sits whole inside the graph pane (x 22..46, inner 23..45).
  for (int y = 1; y < 22; ++y) {
    // Only the inside of the pane is collected. A box line that wrapped would show here as a line
    // with one corner but not the other.
    std::string line;
    for (int x = 23; x < 46; ++x) line += buf.at(x, y).ch;
    if (line.find("╭") != std::string::npos) {
      EXPECT_TRUE(line.rfind("╭", 0) == 0 && line.ends_with("╮")) << line;
    }
    if (line.find("╰") != std::string::npos) {
      EXPECT_TRUE(line.rfind("╰", 0) == 0 && line.ends_with("╯")) << line;
    }
    EXPECT_NE(buf.at(23, y).ch, "╮") << y;  // no corner alone on a line
  }
  // The help bar drops whole items.
  EXPECT_EQ(r.back(), "q quit  Tab cycle  ↑↓ nav  Enter expand/focus  f follow=off  R fork-resume");
  // These items take 34 columns, and adding the navigation hint would need 42. At width 3 not even
  // "q quit" fits, so the bar is empty.
  EXPECT_EQ(help_bar(true, 40), "q quit  f follow=on  R fork-resume");
  EXPECT_EQ(help_bar(false, 3), "");
  // A cut run line ends with "…".
  EXPECT_EQ(buf.at(20, 1).ch, "…");

  // The popup grows to show its question and keeps its footer.
  app.open_fork_dialog();
  draw(buf, app);
  r = rows(buf);
  // `r` is captured by reference, so the lambda searches whatever rows were read last.
  auto has = [&](std::string_view text) {
    return std::any_of(r.begin(), r.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("[Enter] confirm   [Esc] cancel"));
  EXPECT_TRUE(has("RequiresHumanApproval will be denied (fail-closed)."));

  // A running popup with a long live log keeps the newest lines and the footer.
  app.fork_dialog->phase = ForkRunning{};
  // Thirty entries cannot fit in 24 rows, so the popup has to drop some, and the last one added
  // must be among those shown.
  for (int i = 0; i < 30; ++i) app.fork_dialog->log.push_back(started("node" + std::to_string(i)));
  draw(buf, app);
  r = rows(buf);
  EXPECT_TRUE(has("(working — Esc to dismiss popup; fork keeps running)"));
  EXPECT_TRUE(has("node29"));
}

TEST(ObserveScreen, RunListAndEmptyState) {
  TzUtc tz;
  ObserveApp app;
  Buffer empty(100, 10);
  draw(empty, app);
  EXPECT_NE(empty.row_text(1).find("no pipeline selected"), std::string::npos);
  // A search backwards from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(empty.row_text(0).rfind("┌Runs (0)─", 0), 0u);

  auto run = [](std::string parent) {
    RunSummary r{.stream_id = "x", .pipeline = "p", .prompt = "topic=\x1b[2J", .fork = RunFork{std::move(parent), "w"}};
    r.status = RunStatus::Ok;
    r.duration = std::chrono::milliseconds(1500);
    return r;
  };
  // A parent id of 24 characters is shown whole. One of 25 is cut to its first 10 and last 12
  // around an ellipsis, which here leaves just the b's and the c's.
  app.run_summaries = {run(std::string(24, 'a')), run(std::string(13, 'b') + std::string(12, 'c'))};
  app.follow = true;
  Buffer buf(200, 12);  // runs pane 56 wide
  draw(buf, app);
  auto line = [&](int y) {
    std::string s;
    for (int x = 1; x < 55; ++x) s += buf.at(x, y).ch;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  EXPECT_EQ(buf.row_text(0).rfind("┌Runs (2) · follow──", 0), 0u);
  EXPECT_EQ(line(1), "» ✓ p  01-01 00:00 · 1.500s");
  EXPECT_EQ(line(2), "    topic=\\x1b[2J");  // controls shown as escapes
  EXPECT_EQ(line(3), "    ↩ from " + std::string(24, 'a') + ":w");
  EXPECT_EQ(line(6), "    ↩ from bbbbbbbbbb…cccccccccccc:w");
  EXPECT_EQ(buf.at(1, 1).style.bg, Colour::Highlight);
}

TEST(ObserveScreen, TimelineRowsExpandToDetail) {
  TzUtc tz;
  ObserveApp app;
  app.run_events = {started("a"), events::Event::create("s", events::WorkflowCompleted{.success = true}, "t")};
  app.focus = Pane::Timeline;
  Buffer buf(200, 12);
  draw(buf, app);
  // At 200 columns the runs pane takes 56 and the graph pane 64; the extra 1 steps over the
  // timeline's left border.
  const int tx = 56 + 64 + 1;
  auto line = [&](int y) {
    std::string s;
    for (int x = tx; x < 199; ++x) s += buf.at(x, y).ch;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  const auto closed_row2 = line(2);
  app.expanded = {0};
  draw(buf, app);
  // Expanding shows more (or other) lines under the first row.
  EXPECT_EQ(line(1).rfind("» ", 0), 0u);
  EXPECT_TRUE(line(2) != closed_row2 || line(3).rfind("  ", 0) == 0);
}

TEST(ObserveScreen, DiffSendsOnlyChangedCells) {
  Buffer a(10, 2), b(10, 2);
  b.put(3, 1, "hi", Style{Colour::Red}, 10);
  // With no earlier frame the output starts with a style reset and a clear, since nothing is known
  // about what the screen shows.
  std::string full = diff(nullptr, b);
  EXPECT_EQ(full.rfind("\x1b[0m\x1b[2J", 0), 0u);
  // Terminal positions count from 1 and name the row first, so the cell at x 3, y 1 is addressed
  // as 2;4. The two neighbouring cells share one move and one style.
  EXPECT_EQ(diff(&a, b), "\x1b[2;4H\x1b[0;31mhi\x1b[0m");
  EXPECT_EQ(diff(&b, b), "");
  // 70 % of 100 by 40 % of 50 is 70 x 20, and half of what remains on each axis gives the offset
  // 15, 15.
  EXPECT_EQ(centered_rect(70, 40, Rect{0, 0, 100, 50}), (Rect{15, 15, 70, 20}));
}

TEST(ObserveInput, DecodesKeys) {
  // The byte 0x03 is what a terminal sends for Ctrl+c. An escape followed directly by a character
  // is one key, not Esc and then the character.
  auto k = decode_keys("q\x1b[A\x1b[B\x1b[Z\r\t\x03\x1b" "é");
  ASSERT_EQ(k.size(), 8u);
  EXPECT_EQ(k[0].ch, U'q');
  EXPECT_EQ(k[1].code, KeyCode::Up);
  EXPECT_EQ(k[2].code, KeyCode::Down);
  EXPECT_EQ(k[3].code, KeyCode::BackTab);
  EXPECT_EQ(k[4].code, KeyCode::Enter);
  EXPECT_EQ(k[5].code, KeyCode::Tab);
  EXPECT_TRUE(k[6].ctrl);
  EXPECT_EQ(k[6].ch, U'c');
  EXPECT_EQ(k[7].code, KeyCode::Other);  // Alt+é
  // The input is taken as complete here, so a lone escape is the Esc key at once; a KeyDecoder
  // holds the same byte back until it is flushed.
  auto esc = decode_keys("\x1b");
  ASSERT_EQ(esc.size(), 1u);
  EXPECT_EQ(esc[0].code, KeyCode::Esc);
}

std::vector<KeyCode> codes(const std::vector<Key>& keys) {
  std::vector<KeyCode> out;
  for (const auto& k : keys) out.push_back(k.code);
  return out;
}

TEST(ObserveInput, SequencesSplitAcrossReadsAreHeldBack) {
  using K = KeyCode;
  struct Case {
    std::vector<std::string> reads;
    std::vector<K> keys;  // after every read and a final flush
  };
  // A read may end in the middle of an escape sequence or of a UTF-8 character. Complete keys come
  // out at once, as "j" does, and the unfinished tail waits for the next read. Only the flush
  // settles a tail that never completes: "\x1b[" becomes Other, and two escapes become two Esc
  // keys.
  const std::vector<Case> cases = {
      {{"\x1b", "[B"}, {K::Down}},
      {{"j\x1b", "[", "A"}, {K::Char, K::Up}},
      {{"\x1b[1;", "5C"}, {K::Right}},
      {{"\x1bO", "M"}, {K::Enter}},
      {{"\xc3", "\xa9"}, {K::Char}},         // é cut in two
      {{"\x1b\xc3", "\xa9"}, {K::Other}},   // Alt+é cut in two
      {{"\x1b"}, {K::Esc}},                    // nothing followed: Esc once flushed
      {{"\x1b["}, {K::Other}},
      {{"\x1b\x1b"}, {K::Esc, K::Esc}},
  };
  for (const auto& c : cases) {
    // The decoder keeps bytes between reads, so each case needs its own.
    KeyDecoder d;
    std::vector<Key> keys;
    for (const auto& r : c.reads) {
      auto got = d.feed(r);
      keys.insert(keys.end(), got.begin(), got.end());
    }
    auto rest = d.flush();
    keys.insert(keys.end(), rest.begin(), rest.end());
    EXPECT_EQ(codes(keys), c.keys) << testing::PrintToString(c.reads);
    EXPECT_FALSE(d.pending());
  }
  KeyDecoder d;
  // A lone escape yields no key yet but is reported as pending, which tells the caller that a
  // flush may be needed.
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.pending());
  auto up = d.feed("[A");
  ASSERT_EQ(codes(up), std::vector<K>{K::Up});
  EXPECT_FALSE(d.pending());
  auto e = d.feed("\xc3\xa9");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].ch, U'é');
}

}  // namespace
}  // namespace velk::cli::observe
