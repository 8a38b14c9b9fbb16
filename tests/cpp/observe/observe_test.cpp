// The observe screen's pure parts: graph layout, key handling on the state,
// frames drawn at a fixed size, and key decoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cli/observe/graph.hpp"
#include "cli/observe/mod.hpp"
#include "cli/observe/ui.hpp"

namespace velk::cli::observe {
namespace {

config::PipelineStep agent(std::string id, std::vector<std::string> deps, std::string name = "writer") {
  return config::PipelineStep{std::move(id), std::move(deps), config::AgentStep{std::move(name), "task"}};
}

events::Event started(std::string id) {
  return events::Event::create("s", events::WorkflowNodeStarted{.node_id = std::move(id), .description = ""}, "t");
}
events::Event completed(std::string id, bool ok) {
  return events::Event::create("s", events::WorkflowNodeCompleted{.node_id = std::move(id), .success = ok}, "t");
}

std::vector<std::uint32_t> levels_of(const PipelineGraph& g) {
  std::vector<std::uint32_t> r;
  for (const auto& n : g.nodes) r.push_back(n.level);
  return r;
}

TEST(ObserveGraph, LevelsAndCounts) {
  struct Case {
    const char* name;
    std::vector<config::PipelineStep> steps;
    std::vector<std::uint32_t> levels;
    std::vector<std::uint32_t> counts;
  };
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
  std::vector<events::Event> evs = {started("run"),  started("fail"),  completed("fail", false), started("again"),
                                    completed("again", true), started("again"), started("other")};
  PipelineGraph g = layout_graph(steps, evs);
  std::vector<StepStatus> got;
  for (const auto& n : g.nodes) got.push_back(n.status);
  EXPECT_EQ(got, (std::vector<StepStatus>{StepStatus::Running, StepStatus::Failed, StepStatus::Running,
                                          StepStatus::Pending, StepStatus::Pending}));
  EXPECT_EQ(g.nodes[0].label, "writer");
  EXPECT_EQ(g.nodes[4].label, "tool:fetch");
}

// A state with a graph and events but no store (the keys used here never read it).
ObserveApp sample_app() {
  ObserveApp app;
  std::vector<config::PipelineStep> steps = {agent("a", {}), agent("b", {"a"})};
  app.run_events = {started("a"), completed("a", true), started("b")};
  app.graph = layout_graph(steps, app.run_events);
  return app;
}

TEST(ObserveKeys, FocusQuitAndCursors) {
  ObserveApp app = sample_app();
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::Tab)));
  EXPECT_EQ(app.focus, Pane::Graph);
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::BackTab)));
  EXPECT_EQ(app.focus, Pane::Runs);
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::BackTab)));
  EXPECT_EQ(app.focus, Pane::Timeline);

  // Cursors clamp at both ends.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(app.handle_key(Key::chr(U'j')));
  EXPECT_EQ(app.selected_event, 2u);
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::Up)));
  EXPECT_EQ(app.selected_event, 1u);

  // Enter toggles; the expanded order is the order of expanding.
  app.selected_event = 2; app.toggle_expanded();
  app.selected_event = 0; app.toggle_expanded();
  app.selected_event = 1; app.toggle_expanded();
  EXPECT_EQ(app.expanded, (std::vector<std::size_t>{2, 0, 1}));
  app.selected_event = 0;
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::Enter)));
  EXPECT_EQ(app.expanded, (std::vector<std::size_t>{2, 1}));

  // Graph: Enter jumps to the node's first start in the timeline.
  app.focus = Pane::Graph;
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::Down)));
  EXPECT_EQ(app.selected_node, 1u);
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::Enter)));
  EXPECT_EQ(app.focus, Pane::Timeline);
  EXPECT_EQ(app.selected_event, 2u);

  // Ctrl+c quits; a plain "c" does not.
  ASSERT_TRUE(app.handle_key(Key::chr(U'c')));
  EXPECT_FALSE(app.quit);
  ASSERT_TRUE(app.handle_key(Key::ctrl_chr(U'c')));
  EXPECT_TRUE(app.quit);
}

TEST(ObserveKeys, ForkPopupOwnsTheKeys) {
  ObserveApp app = sample_app();
  app.run_summaries.push_back(RunSummary{.stream_id = "run-1", .pipeline = "p"});
  // R only opens the popup from the graph pane.
  ASSERT_TRUE(app.handle_key(Key::chr(U'R')));
  EXPECT_FALSE(app.fork_dialog);
  app.focus = Pane::Graph;
  ASSERT_TRUE(app.handle_key(Key::chr(U'R')));
  ASSERT_TRUE(app.fork_dialog);
  EXPECT_EQ(app.fork_dialog->stream_id, "run-1");
  EXPECT_EQ(app.fork_dialog->step_id, "a");
  // Ctrl+c does nothing; q closes the question without quitting.
  ASSERT_TRUE(app.handle_key(Key::ctrl_chr(U'c')));
  EXPECT_TRUE(app.fork_dialog);
  ASSERT_TRUE(app.handle_key(Key::chr(U'q')));
  EXPECT_FALSE(app.fork_dialog);
  EXPECT_FALSE(app.quit);

  // Enter starts the fork: the popup runs, and a result for another fork
  // leaves it alone while one for this fork completes it.
  app.open_fork_dialog();
  ASSERT_TRUE(app.handle_key(Key::of(KeyCode::Enter)));
  EXPECT_TRUE(std::holds_alternative<ForkRunning>(app.fork_dialog->phase));
  ASSERT_EQ(app.fork_inbox.size(), 1u);
  EXPECT_EQ(app.fork_inbox.front().stream_id, "run-1");
  EXPECT_EQ(app.fork_inbox.front().step_id, "a");
  ASSERT_TRUE(app.handle_key(Key::chr(U'q')));  // only Esc closes a running popup
  EXPECT_TRUE(app.fork_dialog);
}

struct TzUtc {
  TzUtc() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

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
  auto pane = [&](int y) {
    std::string s;
    for (int x = gx; x < gx + 32; ++x) s += buf.at(x, y).ch;
    return s;
  };
  EXPECT_EQ(pane(0), "┌Pipeline: research────────────┐");
  EXPECT_EQ(pane(1), "│╭─ Level 1 ──────────────────╮│");
  EXPECT_EQ(pane(2), "││ ▸ ◷ planner                ││");
  EXPECT_EQ(pane(3), "│╰────────────────────────────╯│");
  EXPECT_EQ(pane(4), "│               │              │");
  EXPECT_EQ(pane(5), "│╭─ Level 2 (parallel) ───────╮│");
  EXPECT_EQ(pane(6), "││   · writer                 ││");
  EXPECT_EQ(pane(10), "│                              │");
  EXPECT_EQ(pane(11), "│node: a                       │");
  EXPECT_EQ(pane(12), "│agent: planner                │");
  EXPECT_EQ(pane(13), "│status: Running               │");
  EXPECT_TRUE(buf.at(gx + 3, 2).style.reversed);
  EXPECT_EQ(r.back(), "q quit  Tab cycle  ↑↓ nav  Enter expand/focus  f follow=off  r refresh  R fork-resume");

  // Without the focus there is no marker, but the details stay.
  app.focus = Pane::Runs;
  draw(buf, app);
  EXPECT_EQ(pane(2), "││   ◷ planner                ││");
  EXPECT_EQ(pane(11), "│node: a                       │");

  // A narrow pane still gets 24-column boxes, whose lines wrap.
  Buffer narrow(50, 24);  // graph pane 16 wide, inner 14
  draw(narrow, app);
  std::string top, next;
  for (int x = 15; x < 29; ++x) top += narrow.at(x, 1).ch;
  for (int x = 15; x < 25; ++x) next += narrow.at(x, 2).ch;
  EXPECT_EQ(top, "╭─ Level 1 ───");
  EXPECT_EQ(next, "─────────╮");
}

TEST(ObserveScreen, RunListAndEmptyState) {
  TzUtc tz;
  ObserveApp app;
  Buffer empty(100, 10);
  draw(empty, app);
  EXPECT_NE(empty.row_text(1).find("no pipeline selected"), std::string::npos);
  EXPECT_EQ(empty.row_text(0).rfind("┌Runs (0)─", 0), 0u);

  auto run = [](std::string parent) {
    RunSummary r{.stream_id = "x", .pipeline = "p", .prompt = "topic=\x1b[2J", .fork = RunFork{std::move(parent), "w"}};
    r.status = RunStatus::Ok;
    r.duration = std::chrono::milliseconds(1500);
    return r;
  };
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
  std::string full = diff(nullptr, b);
  EXPECT_EQ(full.rfind("\x1b[0m\x1b[2J", 0), 0u);
  EXPECT_EQ(diff(&a, b), "\x1b[2;4H\x1b[0;31mhi\x1b[0m");
  EXPECT_EQ(diff(&b, b), "");
  EXPECT_EQ(centered_rect(70, 40, Rect{0, 0, 100, 50}), (Rect{15, 15, 70, 20}));
}

TEST(ObserveInput, DecodesKeys) {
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
  auto esc = decode_keys("\x1b");
  ASSERT_EQ(esc.size(), 1u);
  EXPECT_EQ(esc[0].code, KeyCode::Esc);
}

}  // namespace
}  // namespace velk::cli::observe
