/*
 * Splits a config text into option names and values, keeping what only the shell can decide as
 * unknown parts of its word. curl_config_words first flattens the parts into units, so one index
 * scans across part borders, then takes a line per pass: name, separators, value, the rest
 * dropped. Characters gather in parts until end_word makes a word of them.
 */
#include "policy/config_texts.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "policy/word_of_parts.hpp"

namespace velk::policy {
namespace {

// Config words read from one text, at most.
constexpr std::size_t kMaxConfigWords = 4096;

}  // namespace

std::vector<ShellWord> curl_config_words(const std::vector<WordPart>& text) {
  // The text as units: one character, or an expansion whole.
  struct Unit {
    char c = 0;
    const WordPart* unknown = nullptr;
  };
  std::vector<Unit> units;
  for (const WordPart& p : text) {
    if (p.kind == WordPart::Kind::Unknown) {
      units.push_back({0, &p});
    } else {
      for (char c : p.text) units.push_back({c, nullptr});
    }
  }
  const std::size_t n = units.size();
  // False for an expansion and past the end, so an expansion is never taken for a separator, quote
  // or comment sign.
  auto is = [&](std::size_t k, std::string_view chars) {
    return k < n && !units[k].unknown && chars.find(units[k].c) != std::string_view::npos;
  };
  std::vector<ShellWord> out;
  std::vector<WordPart> parts;
  // Characters curl reads are literal to it; an expansion stays unknown.
  auto add = [&](const Unit& u, char c) {
    if (u.unknown) {
      parts.push_back(*u.unknown);
    } else if (!parts.empty() && parts.back().kind == WordPart::Kind::Quoted) {
      parts.back().text.push_back(c);
    } else {
      parts.push_back({WordPart::Kind::Quoted, std::string(1, c)});
    }
  };
  auto end_word = [&] {
    if (!parts.empty()) out.push_back(word_of_parts(std::move(parts)));
    parts.clear();
  };
  std::size_t i = 0;
  // The bound is tested once a line and a line adds up to two words, so the result can exceed it
  // by one.
  while (i < n && out.size() < kMaxConfigWords) {
    while (is(i, " \t\r")) ++i;
    if (is(i, "#")) {
      while (i < n && !is(i, "\n")) ++i;
    } else {
      while (i < n && !is(i, " \t\r\n=:")) {
        add(units[i], units[i].c);
        ++i;
      }
      end_word();
      while (is(i, " \t\r=:")) ++i;
      if (is(i, "\"")) {
        for (++i; i < n && !is(i, "\"\n"); ++i) {
          char c = units[i].c;
          // A backslash before an expansion is dropped and the expansion kept whole; one that ends
          // the line stays as a character.
          if (is(i, "\\") && i + 1 < n && !is(i + 1, "\n")) {
            ++i;
            c = units[i].c;
            if (!units[i].unknown) {
              c = c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 'v' ? '\v' : c;
            }
          }
          add(units[i], c);
        }
      } else {
        // Only blanks end a bare value: user=a:b gives "user" and "a:b".
        while (i < n && !is(i, " \t\r\n")) {
          add(units[i], units[i].c);
          ++i;
        }
      }
      end_word();
      while (i < n && !is(i, "\n")) ++i;
    }
    ++i;
  }
  return out;
}

}  // namespace velk::policy
