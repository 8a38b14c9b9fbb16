#include "cli/text.hpp"

#include <gtest/gtest.h>

#include "core/read_error.hpp"

namespace velk::cli {
namespace {

using namespace std::chrono_literals;

TEST(CliText, FormatDuration) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {59999ms, "59.999s"},           {59999999999ns, "59.999s"}, {60s, "1:00"},
      {3599s, "59:59"},               {3600s, "1:00:00"},         {25h + 1min + 1s, "25:01:01"},
      {-1ns, "0.000s"},               {0ns, "0.000s"},            {1500us, "0.001s"},
      {-3600s, "0.000s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text) << d.count();
}

TEST(CliText, TruncateMiddleAndCuts) {
  const std::string id50(50, 'a');
  std::string s;
  for (int i = 0; i < 50; ++i) s += static_cast<char>('A' + i % 26);
  EXPECT_EQ(truncate_middle(s, 40), s.substr(0, 19) + "…" + s.substr(30));
  EXPECT_EQ(truncate_middle("short", 40), "short");
  const std::string uuid = "0123456789abcdef0123456789abcdef0123";  // 36 characters
  EXPECT_EQ(truncate_middle(uuid, 24), uuid.substr(0, 11) + "…" + uuid.substr(24));
  // Cuts never split a character: "é" is two bytes.
  EXPECT_EQ(truncate_middle("aaé" + std::string(10, 'b') + "éc", 6), "aa…éc");
  EXPECT_EQ(cut_to_bytes(std::string(78, 'x') + "€", 80), std::string(78, 'x'));
  EXPECT_EQ(cut_to_bytes(std::string(80, 'x'), 80), std::string(80, 'x'));

  const std::string fifty(50, 't');
  EXPECT_EQ(format_inputs("topic", fifty), "topic=" + std::string(40, 't') + "…");
  EXPECT_EQ(format_inputs("depth", "2"), "depth=2");
  // 40 characters of two bytes each are kept whole; the cut counts bytes.
  std::string wide;
  for (int i = 0; i < 41; ++i) wide += "é";
  EXPECT_EQ(format_inputs("k", wide.substr(0, 80)), "k=" + wide.substr(0, 80));
  EXPECT_EQ(format_inputs("k", wide), "k=" + wide.substr(0, 40) + "…");
}

TEST(CliText, PrintableEscapesControls) {
  EXPECT_EQ(printable("plain ünïcode\tand\nlines"), "plain ünïcode\tand\nlines");
  EXPECT_EQ(printable("\x1b[2Jx\r\a\x7f"), "\\x1b[2Jx\\x0d\\x07\\x7f");
  EXPECT_EQ(printable("\xc2\x9b" "31m"), "\\u{9b}31m");
  EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\x00b");
  EXPECT_EQ(printable("bad\xff"), "bad\xef\xbf\xbd");
}

TEST(CliText, BidirectionalControlsAreShownEscaped) {
  // Embeddings, overrides and isolates are escaped wherever controls are;
  // the direction marks only where a text is read character by character.
  struct Case {
    const char* utf8;
    const char* escaped;
    bool mark;
  };
  const Case cases[] = {
      {"\u202A", "\\u{202a}", false}, {"\u202B", "\\u{202b}", false}, {"\u202C", "\\u{202c}", false},
      {"\u202D", "\\u{202d}", false}, {"\u202E", "\\u{202e}", false}, {"\u2066", "\\u{2066}", false},
      {"\u2067", "\\u{2067}", false}, {"\u2068", "\\u{2068}", false}, {"\u2069", "\\u{2069}", false},
      {"\u200E", "\\u{200e}", true},  {"\u200F", "\\u{200f}", true},  {"\u061C", "\\u{61c}", true},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("rm -rf ") + c.utf8 + "/x";
    const std::string shown = std::string("rm -rf ") + c.escaped + "/x";
    EXPECT_EQ(printable_command(text), shown) << c.escaped;
    EXPECT_EQ(printable(text), c.mark ? text : shown) << c.escaped;
    EXPECT_EQ(core::debug_quoted(text), "\"" + (c.mark ? text : shown) + "\"") << c.escaped;
  }
  // Neighbours of the controls, and the marks' own neighbours, stay.
  for (const char* kept : {"\u2029", "\u202F", "\u2065", "\u206A", "\u200D", "\u2010", "\u061B", "\u061D", "א"})
    EXPECT_EQ(printable_command(kept), kept) << kept;
  // A control cut short by the end of the text is text that is not UTF-8.
  EXPECT_EQ(printable_command("a\xe2\x80"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace velk::cli
