// What the word reader knows of a word's value before the shell runs, and
// the words its braces give.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "policy/shell_lexer.hpp"
#include "policy/shell_words.hpp"

using velk::policy::WordPart;
using Kind = velk::policy::WordPart::Kind;

namespace {

std::vector<WordPart> parts_of(const std::string& word) {
  auto c = velk::policy::split_simple_command(word);
  return c.words.empty() ? std::vector<WordPart>{} : c.words.front().parts;
}

// Parts written as text: plain as is, quoted in [], unknown in <>.
std::string shape(const std::vector<WordPart>& parts) {
  std::string out;
  for (const WordPart& p : parts) {
    if (p.kind == Kind::Plain) out += p.text;
    if (p.kind == Kind::Quoted) out += "[" + p.text + "]";
    if (p.kind == Kind::Unknown) out += "<" + p.text + ">";
  }
  return out;
}

}  // namespace

TEST(ShellWordParts, KnownAndUnknownPieces) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/proc/self/cwd/.env", "/proc/self/cwd/.env"},
      {"'.e'nv", "[.e]nv"},
      {"\"$HOME\"/.env", "<$HOME>/.env"},
      {".e$(echo nv)", ".e<$(echo nv)>"},
      {"a\\*b", "a[*]b"},
      {"$'\\x2e'env", "[.]env"},
      {"\"a$'b'\"", "[a$'b']"},
      {"x`id`${Y}$$", "x<`id`><${Y}><$$>"},
      {"~/f*", "~/f*"},
      {"a$", "a$"},
  };
  for (const auto& [word, want] : rows) EXPECT_EQ(shape(parts_of(word)), want) << word;
}

TEST(ShellWordParts, BracesExpandOnlyUnquoted) {
  auto words = [](const std::string& word) {
    std::vector<std::string> out;
    auto fields = velk::policy::expand_braces(parts_of(word), 100);
    if (!fields) return std::vector<std::string>{"<too many>"};
    for (const auto& f : *fields) out.push_back(shape(f));
    return out;
  };
  EXPECT_EQ(words(".e{n,x}v"), (std::vector<std::string>{".env", ".exv"}));
  EXPECT_EQ(words("{a,b{1..3}}"), (std::vector<std::string>{"a", "b1", "b2", "b3"}));
  EXPECT_EQ(words("x{08..10}"), (std::vector<std::string>{"x08", "x09", "x10"}));
  EXPECT_EQ(words("'{a,b}'"), (std::vector<std::string>{"[{a,b}]"}));
  EXPECT_EQ(words("{$X,'q'}/f"), (std::vector<std::string>{"<$X>/f", "[q]/f"}));
  EXPECT_EQ(words("{a}"), (std::vector<std::string>{"{a}"}));
  EXPECT_EQ(words("x{1..500}"), (std::vector<std::string>{"<too many>"}));
}

// Segments and words take their quotes from one scanner: a separator inside
// a quoted string or a ${...} expansion ends neither, and every segment is
// read as whole words (a seeded mix of quotes, expansions and separators).
TEST(ShellWordParts, SegmentsAndWordsAgreeOnQuotes) {
  const auto one = velk::policy::lex_shell("echo ${x:-a;b} \"c;${y:-'d|e'}\" $'f\\';g' `h;i`");
  ASSERT_EQ(one.segments.size(), 1u);
  EXPECT_FALSE(one.malformed);
  const auto words = velk::policy::split_simple_command(one.segments.front().text).words;
  ASSERT_EQ(words.size(), 5u);
  EXPECT_EQ(shape(words[1].parts), "<${x:-a;b}>");
  EXPECT_EQ(shape(words[3].parts), "[f';g]");
  const std::vector<std::string> pieces = {"a", "'b;c'", "\"d|e\"", "${f:-g;h}", "$'i\\'j;'", "\\;", "`k;l`",
                                           "$(m;n)", " ", ";", "|", "&&", "\"${o:-\"p;q\"}\""};
  std::mt19937 rng(20261219);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int k = static_cast<int>(rng() % 8); k >= 0; --k) text += pieces[rng() % pieces.size()];
    for (const auto& segment : velk::policy::lex_shell(text).segments) {
      // Every byte of a segment belongs to a word or is a blank between them.
      std::size_t raw = 0;
      const auto command = velk::policy::split_simple_command(segment.text);
      for (const auto& w : command.words) raw += w.raw.size();
      std::size_t blanks = 0;
      for (char c : segment.text) blanks += c == ' ';
      EXPECT_GE(raw + blanks, segment.text.size()) << text;
      EXPECT_FALSE(command.malformed) << text;
    }
  }
}
