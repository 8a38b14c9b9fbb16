/*
 * Draws the state of ObserveApp into a grid of cells and turns two such grids into the escape
 * sequences that update the terminal. draw splits the screen into three panes and a help bar and
 * lays the fork popup over them. The panes build styled lines or list items, which paragraph and
 * list place through Buffer::put. diff then compares the finished grid with the previous one.
 * Width is counted as one column per UTF-8 character throughout, so measuring, cutting and placing
 * text agree only while they share that rule.
 */
#include "cli/observe/ui.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "cli/describe.hpp"
#include "cli/text.hpp"

namespace velk::cli::observe {
namespace {

// An invalid lead or a stray continuation byte counts as one character, so the loops built on this
// move forward on any input.
std::size_t char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// The column count of a text, in the same measure as Buffer::put. A character cut off at the end
// still counts as one.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += char_len(static_cast<unsigned char>(s[i]))) ++n;
  return n;
}

// The first `n` characters of `s`.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += char_len(static_cast<unsigned char>(s[i]));
  // A cut last character can push i past the end, hence the min.
  return s.substr(0, std::min(i, s.size()));
}

std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t total = chars(s);
  if (n >= total) return s;
  // Skips the characters in front instead of walking back from the end: with 30 characters and n
  // of 12, the first 18 are stepped over.
  std::size_t skip = total - n, i = 0;
  for (; skip > 0; --skip) i += char_len(static_cast<unsigned char>(s[i]));
  return s.substr(i);
}

std::string repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

std::string local_time(const core::Timestamp& t, const char* fmt_text) {
  std::time_t secs = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return "??";
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, fmt_text, &tm);
  return std::string(buf, n);
}

constexpr Style fg(Colour c) { return Style{c}; }
const Style kGrey = fg(Colour::DarkGrey);
// Takes the style by value, so bold(kGrey) leaves the shared kGrey as it is.
Style bold(Style s) { s.bold = true; return s; }

Colour summary_colour(SummaryColour c) {
  switch (c) {
    case SummaryColour::None: return Colour::Default;
    case SummaryColour::Green: return Colour::Green;
    case SummaryColour::Red: return Colour::Red;
    case SummaryColour::Yellow: return Colour::Yellow;
    case SummaryColour::Cyan: return Colour::Cyan;
    case SummaryColour::Magenta: return Colour::Magenta;
    // The default also takes in values not listed above, so an unexpected colour still draws as
    // grey.
    default: return Colour::DarkGrey;
  }
}

Colour status_colour(StepStatus s) {
  switch (s) {
    case StepStatus::Pending: return Colour::DarkGrey;
    case StepStatus::Running: return Colour::Yellow;
    case StepStatus::Ok: return Colour::Green;
    default: return Colour::Red;
  }
}

Colour run_colour(RunStatus s) {
  switch (s) {
    case RunStatus::Running: return Colour::Yellow;
    case RunStatus::Ok: return Colour::Green;
    default: return Colour::Red;
  }
}

// The lines of `s` (outside text made printable), "\r\n" read as "\n".
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::string safe = printable(s);
  std::size_t start = 0;
  // The "<=" lets an empty text, or one ending in a newline, yield a final empty line. The result
  // therefore has at least one entry, which callers that take front() without a check depend on.
  while (start <= safe.size()) {
    std::size_t nl = safe.find('\n', start);
    std::string line = safe.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// A bordered box with a title; returns the inner area.
Rect block(Buffer& buf, const Rect& r, std::string_view title, const Style& border) {
  // An area without width or height draws nothing and returns an empty inner area, which list and
  // paragraph in turn skip. Nothing here clips r to the buffer, so the caller must pass an area
  // that lies inside it.
  if (r.w <= 0 || r.h <= 0) return {r.x, r.y, 0, 0};
  for (int x = r.x; x < r.x + r.w; ++x) {
    buf.at(x, r.y) = Cell{"─", border};
    buf.at(x, r.y + r.h - 1) = Cell{"─", border};
  }
  for (int y = r.y; y < r.y + r.h; ++y) {
    buf.at(r.x, y) = Cell{"│", border};
    buf.at(r.x + r.w - 1, y) = Cell{"│", border};
  }
  // The corners go on after the edges because they overwrite cells that both edges have filled,
  // and the title comes last, cut so that it leaves both corners standing.
  buf.at(r.x, r.y) = Cell{"┌", border};
  buf.at(r.x + r.w - 1, r.y) = Cell{"┐", border};
  buf.at(r.x, r.y + r.h - 1) = Cell{"└", border};
  buf.at(r.x + r.w - 1, r.y + r.h - 1) = Cell{"┘", border};
  if (r.w > 2) buf.put(r.x + 1, r.y, title, border, r.w - 2);
  return Rect{r.x + 1, r.y + 1, std::max(0, r.w - 2), std::max(0, r.h - 2)};
}

// Lines wrapped at the area's width, character by character; cut at the bottom.
void paragraph(Buffer& buf, const Rect& r, const std::vector<Line>& lines) {
  if (r.w <= 0) return;
  int y = r.y;
  for (const Line& line : lines) {
    if (y >= r.y + r.h) return;
    int x = r.x;
    for (const Span& span : line) {
      std::string_view s = span.text;
      for (std::size_t i = 0; i < s.size();) {
        std::size_t n = std::min(char_len(static_cast<unsigned char>(s[i])), s.size() - i);
        if (x >= r.x + r.w) {
          x = r.x;
          if (++y >= r.y + r.h) return;
        }
        buf.put(x, y, s.substr(i, n), span.style, 1);
        ++x;
        i += n;
      }
    }
    ++y;
  }
}

// The rows `lines` take in a paragraph `width` columns wide.
int wrapped_height(const std::vector<Line>& lines, int width) {
  if (width <= 0) return 0;
  int rows = 0;
  for (const Line& line : lines) {
    int n = 0;
    for (const Span& span : line) n += static_cast<int>(chars(span.text));
    // Rounds up: 25 characters in 10 columns take (25 + 9) / 10 = 3 rows, and 20 take 2. An empty
    // line still counts as one.
    rows += std::max(1, (n + width - 1) / width);
  }
  return rows;
}

// A list of items of one or more lines; the selected item carries the
// highlight and the symbol, and the list scrolls to keep it visible.
void list(Buffer& buf, const Rect& r, const std::vector<std::vector<Line>>& items, std::optional<std::size_t> selected) {
  if (r.w <= 0 || r.h <= 0) return;
  // Room for the "» " marker, kept on the unselected items as well so that the texts line up.
  const int indent = selected ? 2 : 0;
  std::size_t offset = 0;
  if (selected && *selected < items.size()) {
    // Scroll down until the selected item's last line is inside the area.
    auto height_from = [&](std::size_t from, std::size_t to) {
      int h = 0;
      for (std::size_t i = from; i <= to; ++i) h += static_cast<int>(items[i].size());
      return h;
    };
    while (offset < *selected && height_from(offset, *selected) > r.h) ++offset;
  }
  int y = r.y;
  Style hl{Colour::Default, Colour::Highlight, true};
  for (std::size_t i = offset; i < items.size() && y < r.y + r.h; ++i) {
    const bool sel = selected && *selected == i;
    for (std::size_t l = 0; l < items[i].size() && y < r.y + r.h; ++l, ++y) {
      int x = r.x;
      if (sel) {
        // The whole row is filled first, so the highlight reaches the right edge even where the
        // text ends earlier.
        for (int cx = r.x; cx < r.x + r.w; ++cx) buf.at(cx, y) = Cell{" ", hl};
        if (l == 0) buf.put(x, y, "» ", hl, r.w);
      }
      x += indent;
      const Line& line = items[i][l];
      for (std::size_t k = 0; k < line.size(); ++k) {
        const Span& span = line[k];
        Style st = span.style;
        if (sel) {
          st.bg = Colour::Highlight;
          st.bold = true;
        }
        const int room = r.x + r.w - x;
        const int len = static_cast<int>(chars(span.text));
        if (len > room) {  // the line does not fit: cut it, marked with "…"
          if (room > 0) {
            // One column is kept for the mark: with 10 columns left and 14 characters, the first 9
            // are drawn and "…" takes the tenth.
            buf.put(x, y, first_chars(span.text, static_cast<std::size_t>(room - 1)), st, room - 1);
            buf.put(r.x + r.w - 1, y, "…", st, 1);
          } else if (r.w > 0) {
            buf.put(r.x + r.w - 1, y, "…", buf.at(r.x + r.w - 1, y).style, 1);
          }
          break;
        }
        bool rest_blank = true;  // trailing padding that does not fit is no loss
        for (std::size_t m = k + 1; m < line.size() && rest_blank; ++m)
          rest_blank = line[m].text.find_first_not_of(' ') == std::string::npos;
        x += buf.put(x, y, span.text, st, room);
        if (x >= r.x + r.w && k + 1 < line.size() && !rest_blank) {
          buf.put(r.x + r.w - 1, y, "…", st, 1);
          break;
        }
      }
    }
  }
}

std::string fork_origin(const RunFork& f) {
  std::string parent = f.parent_stream_id;
  // A long id keeps both ends: 10 characters, "…" and 12 more make 23, so a shortened id stays
  // within the limit of 24.
  if (chars(parent) > 24) parent = fmt::format("{}…{}", first_chars(parent, 10), last_chars(parent, 12));
  return fmt::format("  ↩ from {}:{}", printable(parent), printable(f.fork_at_step));
}

void draw_runs(Buffer& buf, const Rect& r, const ObserveApp& app, const Style& border) {
  std::string title = fmt::format("Runs ({})", app.run_summaries.size());
  if (app.follow) title += " · follow";
  Rect inner = block(buf, r, title, border);
  std::vector<std::vector<Line>> items;
  for (const auto& run : app.run_summaries) {
    std::vector<Line> item;
    std::string when = local_time(run.started_at, "%m-%d %H:%M");
    std::string dur = run.duration ? format_duration(*run.duration) : "—";
    item.push_back(Line{{fmt::format("{} ", run_status_icon(run.status)), fg(run_colour(run.status))},
                        {printable(run.pipeline), bold(Style{})},
                        {"  ", Style{}},
                        {fmt::format("{} · {}", when, dur), kGrey}});
    // Only the first line of the prompt is shown, so an item is two lines high, or three for a
    // fork, whatever the prompt holds.
    item.push_back(Line{{"  " + split_lines(cut_to_bytes(run.prompt, 80)).front(), kGrey}});
    if (run.fork) item.push_back(Line{{fork_origin(*run.fork), fg(Colour::Magenta)}});
    items.push_back(std::move(item));
  }
  std::optional<std::size_t> sel;
  if (!app.run_summaries.empty()) sel = app.selected_run;
  list(buf, inner, items, sel);
}

// Appends one box per level, each line W columns wide, with a connector between boxes. A node is
// marked only while the graph pane has the focus, though draw_graph describes the selected node
// below the boxes in either case.
void graph_boxes(std::vector<Line>& lines, const PipelineGraph& g, int W, const ObserveApp& app) {
  const GraphNode* marked = nullptr;
  if (app.focus == Pane::Graph && app.selected_node < g.nodes.size()) marked = &g.nodes[app.selected_node];
  for (std::size_t L = 0; L < g.level_counts.size(); ++L) {
    std::vector<const GraphNode*> nodes;
    for (const auto& n : g.nodes)
      if (n.level == L) nodes.push_back(&n);
    if (L > 0) lines.push_back(Line{{std::string(static_cast<std::size_t>((W - 2) / 2 + 1), ' ') + "│", kGrey}});
    std::string header = fmt::format(" Level {}{} ", L + 1, nodes.size() >= 2 ? " (parallel)" : "");
    if (static_cast<int>(chars(header)) > W - 3)
      header = std::string(first_chars(header, static_cast<std::size_t>(std::max(0, W - 5)))) + "… ";
    // The two characters on the left, the header, the fill and the corner add up to W. For W = 30
    // the header " Level 1 " has 9, so the fill is 18. A header that was cut has W - 3 characters
    // and leaves a fill of 0.
    int fill = W - 3 - static_cast<int>(chars(header));
    lines.push_back(Line{{fmt::format("╭─{}{}╮", header, repeat("─", fill)), kGrey}});
    for (const GraphNode* n : nodes) {
      const bool is_marked = marked && n->id == marked->id;
      std::string label = printable(n->label);
      // The frame takes 4 columns and the marker, the icon and their spaces 4 more, which leaves W
      // - 8. With W = 30 a label of 25 characters is cut to 21 plus "…", which is 22, and the
      // padding below becomes 0.
      if (static_cast<int>(chars(label)) > W - 8)
        label = std::string(first_chars(label, static_cast<std::size_t>(std::max(0, W - 9)))) + "…";
      std::string text = fmt::format("{} {} {}", is_marked ? "▸" : " ", step_status_icon(n->status), label);
      int pad = W - 4 - static_cast<int>(chars(text));
      Style st = fg(status_colour(n->status));
      if (is_marked) {
        st.bold = true;
        st.reversed = true;
      }
      lines.push_back(Line{{"│ ", kGrey}, {text, st}, {std::string(static_cast<std::size_t>(std::max(0, pad)), ' '), Style{}},
                           {" │", kGrey}});
    }
    lines.push_back(Line{{fmt::format("╰{}╯", repeat("─", W - 2)), kGrey}});
  }
}

void draw_graph(Buffer& buf, const Rect& r, const ObserveApp& app, const Style& border) {
  std::string title = "Pipeline";
  if (app.selected_run < app.run_summaries.size())
    title = fmt::format("Pipeline: {}", printable(app.run_summaries[app.selected_run].pipeline));
  Rect inner = block(buf, r, title, border);
  std::vector<Line> lines;
  // An error does not replace the graph: whatever graph the app holds is still drawn beneath it.
  if (app.graph_error) {
    for (auto& l : split_lines(*app.graph_error)) lines.push_back(Line{{l, fg(Colour::Yellow)}});
    lines.push_back(Line{});
  }
  if (!app.graph) {
    lines.push_back(Line{{"no pipeline selected", kGrey}});
  } else {
    const PipelineGraph& g = *app.graph;
    if (g.nodes.empty()) {
      lines.push_back(Line{{"(empty pipeline)", kGrey}});
    } else {
      // Boxes as wide as the pane (at most 60 columns), so none wraps.
      int W = std::clamp(std::max(0, r.w - 2), kMinBoxWidth, 60);
      graph_boxes(lines, g, W, app);
    }
    lines.push_back(Line{});
    // selected_node is checked here, so an index past the end of the nodes just leaves out the
    // details.
    if (app.selected_node < g.nodes.size()) {
      const GraphNode& n = g.nodes[app.selected_node];
      lines.push_back(Line{{"node: ", kGrey}, {printable(n.id), bold(Style{})}});
      if (!n.label.empty()) lines.push_back(Line{{"agent: ", kGrey}, {printable(n.label), Style{}}});
      lines.push_back(Line{{"status: ", kGrey}, {std::string(step_status_name(n.status)), Style{}}});
    }
  }
  paragraph(buf, inner, lines);
}

void draw_timeline(Buffer& buf, const Rect& r, const ObserveApp& app, const Style& border) {
  Rect inner = block(buf, r, fmt::format("Events ({})", app.run_events.size()), border);
  std::vector<std::vector<Line>> items;
  for (std::size_t i = 0; i < app.run_events.size(); ++i) {
    const auto& e = app.run_events[i];
    EventSummary s = describe_event(e);
    Style colour = fg(summary_colour(s.colour));
    std::string indent(static_cast<std::size_t>(s.depth) * 2, ' ');
    std::vector<Line> item;
    item.push_back(Line{{fmt::format("{}{} ", indent, s.icon), colour},
                        {local_time(e.timestamp, "%H:%M:%S") + " ", kGrey},
                        {printable(s.label), bold(colour)}});
    // expanded holds positions in run_events, not event ids, so the entries stay right only while
    // the events keep their places. An open event shows its detail in place of its short text.
    const bool open = std::find(app.expanded.begin(), app.expanded.end(), i) != app.expanded.end();
    for (auto& l : split_lines(open ? s.detail : s.text))
      if (!l.empty()) item.push_back(Line{{indent + "  " + l, kGrey}});
    items.push_back(std::move(item));
  }
  std::optional<std::size_t> sel;
  if (!app.run_events.empty()) sel = app.selected_event;
  list(buf, inner, items, sel);
}

void draw_popup(Buffer& buf, const ForkDialog& d) {
  const bool running = std::holds_alternative<ForkRunning>(d.phase);
  // The running popup starts larger because it also carries the live log.
  Rect r = running ? centered_rect(80, 65, buf.area()) : centered_rect(70, 40, buf.area());
  std::string title, footer;
  std::size_t log_from = 0;  // where the live-log lines start in `lines`, when there are any
  Colour colour;
  std::vector<Line> lines;
  Style italic_grey = kGrey;
  italic_grey.italic = true;
  if (std::holds_alternative<ForkConfirm>(d.phase)) {
    title = "Fork-resume";
    colour = Colour::Cyan;
    footer = "[Enter] confirm   [Esc] cancel";
    // Shortened as `velk runs` shows it, so that the text names the run.
    lines.push_back(Line{{"Fork ", Style{}}, {truncate_middle(printable(d.stream_id), kRunIdWidth), kGrey}});
    lines.push_back(Line{{"from step ", Style{}}, {printable(d.step_id), bold(fg(Colour::Yellow))}, {"?", Style{}}});
    lines.push_back(Line{});
    lines.push_back(Line{{"Steps upstream of the fork are frozen (events copied);", kGrey}});
    lines.push_back(Line{{"this step + DAG-descendants re-run against current configs.", kGrey}});
    lines.push_back(Line{});
    lines.push_back(Line{{"No approval handler is attached — steps tagged", kGrey}});
    lines.push_back(Line{{"RequiresHumanApproval will be denied (fail-closed).", kGrey}});
  } else if (running) {
    title = "Fork-resume — running";
    colour = Colour::Yellow;
    footer = "(working — Esc to dismiss popup; fork keeps running)";
    lines.push_back(Line{{fmt::format("Forking from {}", printable(d.step_id)), Style{}}});
    lines.push_back(Line{{"Re-executing downstream steps… this may take a while.", kGrey}});
    lines.push_back(Line{});
    if (d.log.empty()) {
      lines.push_back(Line{{"(waiting for new stream to appear…)", italic_grey}});
    } else {
      lines.push_back(Line{{"— live log —", kGrey}});
      log_from = lines.size();
      // Starts at the newest 14 events: with 20 in the log, from is 6.
      std::size_t from = d.log.size() > 14 ? d.log.size() - 14 : 0;
      for (std::size_t i = from; i < d.log.size(); ++i) {
        EventSummary s = describe_event(d.log[i]);
        Style c = fg(summary_colour(s.colour));
        lines.push_back(Line{{fmt::format("{} ", s.icon), c},
                             {local_time(d.log[i].timestamp, "%H:%M:%S") + " ", kGrey},
                             {printable(s.label), bold(c)},
                             {"  ", Style{}},
                             {split_lines(cut_to_bytes(s.text, 80)).front(), kGrey}});
      }
    }
  } else if (auto* done = std::get_if<ForkDone>(&d.phase)) {
    title = "Fork-resume — done";
    colour = Colour::Green;
    footer = "[Enter] open new run   [Esc] dismiss";
    lines.push_back(Line{{done->note, fg(Colour::Green)}});
    lines.push_back(Line{});
    lines.push_back(Line{{printable(cut_to_bytes(done->new_stream, 60)), kGrey}});
  } else {
    title = "Fork-resume — failed";
    colour = Colour::Red;
    footer = "[Enter/Esc] dismiss";
    // ForkFailed is the remaining phase. A phase added to the variant needs its own branch above,
    // or std::get throws here.
    for (auto& l : split_lines(std::get<ForkFailed>(d.phase).error)) lines.push_back(Line{{l, fg(Colour::Red)}});
  }
  const std::vector<Line> tail = {Line{}, Line{{footer, italic_grey}}};
  // A small screen: the popup grows (up to the whole height) to show its
  // lines; the live log then keeps its newest lines, and the footer always
  // keeps the bottom rows.
  auto needed = [&] { return wrapped_height(lines, r.w - 2) + static_cast<int>(tail.size()) + 2; };
  // On an 80 by 24 screen the confirm popup starts at 9 rows, while its eight text lines, two tail
  // rows and two border rows need at least 12, so it grows and is centred again.
  if (needed() > r.h) {
    r.h = std::min(buf.height(), needed());
    r.y = (buf.height() - r.h) / 2;
  }
  // Each erase removes the oldest log line still shown, since log_from is where the log begins. At
  // least one stays, and the other phases keep log_from at 0 and skip the loop.
  while (log_from > 0 && lines.size() > log_from + 1 && needed() > r.h)
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(log_from));
  // Wipes the panes under the popup; otherwise their text would show through wherever the popup
  // writes nothing.
  buf.clear(r);
  Rect inner = block(buf, r, title, bold(fg(colour)));
  // The tail's rows are set aside before the text gets its share, so text that is too long is cut
  // instead of pushing the footer out. When there is space to spare, the tail follows directly
  // after the text.
  const int tail_h = std::min(inner.h, static_cast<int>(tail.size()));
  paragraph(buf, Rect{inner.x, inner.y, inner.w, inner.h - tail_h}, lines);
  const int used = std::min(inner.h - tail_h, wrapped_height(lines, inner.w));
  paragraph(buf, Rect{inner.x, inner.y + used, inner.w, inner.h - used}, tail);
}

}  // namespace

std::string help_bar(bool follow, int width) {
  struct Item {
    std::string text;
    int drop_rank;  // lower goes first when the bar is too wide
  };
  std::vector<Item> items = {{"q quit", 7},       {"Tab cycle", 3},
                             {"↑↓ nav", 4},       {"Enter expand/focus", 2},
                             {fmt::format("f follow={}", follow ? "on" : "off"), 5},
                             {"r refresh", 1},    {"R fork-resume", 6}};
  auto joined = [&] {
    std::string out;
    for (const auto& it : items) out += (out.empty() ? "" : "  ") + it.text;
    return out;
  };
  std::string bar = joined();
  // Drops the lowest rank and measures again until the bar fits. With follow on, the full bar is
  // 84 columns; at a width of 80, "r refresh" goes and 73 remain. "q quit" has the highest rank
  // and is the last to go. If even that does not fit, the bar is empty.
  while (static_cast<int>(chars(bar)) > width && !items.empty()) {
    auto lowest = std::min_element(items.begin(), items.end(),
                                   [](const Item& a, const Item& b) { return a.drop_rank < b.drop_rank; });
    items.erase(lowest);
    bar = joined();
  }
  return bar;
}

// Clips to the grid and returns the columns advanced, by which list moves its x. Characters left
// of column 0 are counted but not stored, so text that starts outside keeps its position; text
// past the right edge or beyond max is dropped.
int Buffer::put(int x, int y, std::string_view s, const Style& st, int max) {
  if (y < 0 || y >= h_) return 0;
  int n = 0;
  for (std::size_t i = 0; i < s.size() && n < max && x + n < w_;) {
    std::size_t len = std::min(char_len(static_cast<unsigned char>(s[i])), s.size() - i);
    std::string ch(s.substr(i, len));
    // These would move the terminal's cursor when the cell is printed and break the position that
    // diff keeps track of.
    if (ch == "\t" || ch == "\n" || ch == "\r") ch = " ";
    if (x + n >= 0) at(x + n, y) = Cell{std::move(ch), st};
    ++n;
    i += len;
  }
  return n;
}

// The bounds are cut to the grid, so an area reaching outside it is fine.
void Buffer::clear(const Rect& r) {
  for (int y = std::max(0, r.y); y < std::min(h_, r.y + r.h); ++y)
    for (int x = std::max(0, r.x); x < std::min(w_, r.x + r.w); ++x) at(x, y) = Cell{};
}

std::string Buffer::row_text(int y) const {
  std::string s;
  for (int x = 0; x < w_; ++x) s += at(x, y).ch;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

namespace {

std::string sgr(const Style& s) {
  // Starting with a reset makes each sequence complete in itself: bold or a background left from
  // the previous style cannot linger. A default foreground therefore needs no code.
  std::string out = "\x1b[0";
  switch (s.fg) {
    case Colour::Red: out += ";31"; break;
    case Colour::Green: out += ";32"; break;
    case Colour::Yellow: out += ";33"; break;
    case Colour::Magenta: out += ";35"; break;
    case Colour::Cyan: out += ";36"; break;
    case Colour::DarkGrey: out += ";90"; break;
    default: break;
  }
  if (s.bg == Colour::Highlight) out += ";48;2;40;55;90";
  if (s.bold) out += ";1";
  if (s.italic) out += ";3";
  if (s.reversed) out += ";7";
  return out + "m";
}

}  // namespace

std::string diff(const Buffer* prev, const Buffer& next) {
  // Without a previous frame, or after a size change, no old cell can be compared: the screen is
  // cleared and every cell is sent. This also keeps prev from being read while it is null.
  const bool full = !prev || prev->width() != next.width() || prev->height() != next.height();
  std::string out;
  if (full) out += "\x1b[0m\x1b[2J";
  std::optional<Style> current;
  int cx = -1, cy = -1;
  for (int y = 0; y < next.height(); ++y) {
    for (int x = 0; x < next.width(); ++x) {
      const Cell& c = next.at(x, y);
      if (!full && prev->at(x, y) == c) continue;
      // cx and cy hold where the cursor stands after the last character sent, so neighbouring
      // changed cells share one move. Terminal positions count from 1: a change at x = 4, y = 2 is
      // addressed as row 3, column 5.
      if (cx != x || cy != y) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
      if (!current || *current != c.style) {
        out += sgr(c.style);
        current = c.style;
      }
      out += c.ch;
      cx = x + 1;
      cy = y;
    }
  }
  // Two equal frames give an empty string, so an idle redraw writes nothing. The closing reset
  // matches the next call, which starts with no known style and sends one with its first cell.
  if (!out.empty()) out += "\x1b[0m";
  return out;
}

// Integer division rounds down at each step. For 70 and 40 percent of 80 by 24, the left edge is
// 80 * 15 / 100 = 12, the width 56, the top 24 * 30 / 100 = 7 and the height 9.
Rect centered_rect(int percent_x, int percent_y, const Rect& area) {
  int top = area.h * ((100 - percent_y) / 2) / 100;
  int h = area.h * percent_y / 100;
  int left = area.w * ((100 - percent_x) / 2) / 100;
  int w = area.w * percent_x / 100;
  return Rect{area.x + left, area.y + top, w, h};
}

void draw(Buffer& buf, const ObserveApp& app) {
  buf.clear(buf.area());
  if (buf.width() <= 0 || buf.height() <= 0) return;
  // The bottom row is kept for the help bar. On a screen one row high the panes get no height and
  // draw nothing.
  const int main_h = std::max(0, buf.height() - 1);
  const int w = buf.width();
  const int w_runs = w * 28 / 100, w_graph = w * 32 / 100;
  const Rect runs{0, 0, w_runs, main_h};
  const Rect graph{w_runs, 0, w_graph, main_h};
  // The timeline takes what is left, so the columns lost to rounding are not left blank: a width
  // of 80 gives 22, 25 and 33.
  const Rect timeline{w_runs + w_graph, 0, w - w_runs - w_graph, main_h};
  auto border = [&](Pane p) { return app.focus == p ? bold(fg(Colour::Cyan)) : kGrey; };
  draw_runs(buf, runs, app, border(Pane::Runs));
  draw_graph(buf, graph, app, border(Pane::Graph));
  draw_timeline(buf, timeline, app, border(Pane::Timeline));
  buf.put(0, buf.height() - 1, help_bar(app.follow, w), kGrey, w);
  // Drawn last, because it overwrites the panes beneath it.
  if (app.fork_dialog) draw_popup(buf, app.fork_dialog->clone());
}

}  // namespace velk::cli::observe
