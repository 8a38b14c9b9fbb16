// A small terminal renderer (a grid of styled cells, boxes, lists, wrapped
// paragraphs, and the ANSI output of what changed between two frames) and
// the observe screen drawn with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/observe/app.hpp"

namespace velk::cli::observe {

enum class Colour : std::uint8_t { Default, Red, Green, Yellow, Magenta, Cyan, DarkGrey, Highlight };

struct Style {
  Colour fg = Colour::Default;
  Colour bg = Colour::Default;  // Highlight is the RGB (40, 55, 90)
  bool bold = false;
  bool italic = false;
  bool reversed = false;
  bool operator==(const Style&) const = default;
};

struct Cell {
  std::string ch = " ";  // one character
  Style style;
  bool operator==(const Cell&) const = default;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

class Buffer {
 public:
  Buffer(int w, int h) : w_(w), h_(h), cells_(static_cast<std::size_t>(w > 0 && h > 0 ? w * h : 0)) {}
  int width() const { return w_; }
  int height() const { return h_; }
  Rect area() const { return {0, 0, w_, h_}; }
  Cell& at(int x, int y) { return cells_[static_cast<std::size_t>(y * w_ + x)]; }
  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y * w_ + x)]; }
  // Writes `s` from (x, y), at most `max` cells; returns the cells written.
  int put(int x, int y, std::string_view s, const Style& st, int max);
  void clear(const Rect& r);
  // The characters of row y, trailing blanks dropped (for tests).
  std::string row_text(int y) const;

 private:
  int w_, h_;
  std::vector<Cell> cells_;
};

// The ANSI bytes that turn the terminal showing `prev` into `next` (all of
// `next` when the sizes differ or there is no previous frame).
std::string diff(const Buffer* prev, const Buffer& next);

// The middle `percent_x` × `percent_y` of `area`.
Rect centered_rect(int percent_x, int percent_y, const Rect& area);

// The narrowest graph box; a narrower pane wraps the box lines.
inline constexpr int kMinBoxWidth = 10;

// The key help line, without the items that do not fit `width` columns (the
// least needed go first; "q quit" stays longest).
std::string help_bar(bool follow, int width);

// One frame of the observe screen into `buf`; reads the state only.
void draw(Buffer& buf, const ObserveApp& app);

}  // namespace velk::cli::observe
