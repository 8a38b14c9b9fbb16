// What the word reader knows of a word's value before the shell runs, and
// the words its braces give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
