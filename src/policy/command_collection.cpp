#include "policy/command_collection.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/utf8.hpp"
#include "policy/builtin_rules.hpp"
#include "policy/fork_bomb.hpp"
#include "policy/shell_lexer.hpp"

namespace velk::policy {
namespace {

constexpr int kMaxDepth = 10;


// A shell at words[k] given -c among the options that follow it.
bool shell_with_command(const std::vector<ShellWord>& words, std::size_t k) {
  for (std::size_t j = k + 1; j < words.size() && !words[j].unknown(); ++j) {
    const std::string& t = words[j].text;
    if (t == "--" || t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
    if (t[1] != '-' && t.find('c', 1) != std::string::npos) return true;
  }
  return false;
}

// A word with glob characters that may expand to the name of a rule's
// program or of a deny pattern's first word. A name made of "*" alone
// ("*", "dir/*") is every name there, as everyday arguments are
// ("cp * out/"), and starts no command.
bool may_name_rule_program(const ShellWord& w, const std::vector<CompiledGlob>& programs) {
  if (!w.glob) return false;
  const std::size_t slash = w.text.rfind('/');
  const std::string_view base = std::string_view(w.text).substr(slash == std::string::npos ? 0 : slash + 1);
  if (base.find_first_not_of('*') == std::string_view::npos) return false;
  for (std::string_view p : rule_program_names()) {
    if (glob_may_name(w, p)) return true;
  }
  for (const CompiledGlob& g : programs) {
    if (g.source.find_first_of("*?") == std::string::npos && glob_may_name(w, g.source)) return true;
  }
  return false;
}

// More later commands in one simple command than this leave it to a person.
constexpr std::size_t kMaxLaterCommands = 32;

// Every launcher hands the words after it to the program it starts, so a
// word after the first that names the program of a built-in rule (or the
// program of a deny pattern) starts a command of its own: the words from
// there on. None when there are too many to judge.
std::optional<std::vector<std::string>> later_commands(const CommandReading& r,
                                                       const std::vector<CompiledGlob>& programs) {
  std::vector<std::string> out;
  const auto& words = r.command.words;
  for (std::size_t k = 1; k < words.size(); ++k) {
    if (k == r.program_index) continue;
    const std::string base = words[k].unknown() ? std::string() : program_base_name(words[k].text);
    // A word whose value is decided when the shell runs may name any program.
    bool starts = words[k].unknown() || is_rule_program(base) || may_name_rule_program(words[k], programs) ||
                  (is_shell_program(base) && shell_with_command(words, k));
    for (std::size_t g = 0; !starts && g < programs.size(); ++g) {
      starts = programs[g].matches(words[k].text) || programs[g].matches(base);
    }
    if (!starts) continue;
    if (out.size() + 2 > kMaxLaterCommands) return std::nullopt;
    std::string rest;
    for (std::size_t j = k + 1; j < words.size(); ++j) rest += " " + words[j].raw;
    out.push_back(words[k].raw + rest);
    // {rm,-rf,/} becomes several words: read them with the braces and commas
    // taken for blanks (close enough to find a rule's words).
    if (words[k].brace_expansion) {
      std::string spread = words[k].text;
      for (char& c : spread) {
        if (c == '{' || c == '}' || c == ',') c = ' ';
      }
      out.push_back(spread + rest);
    }
  }
  return out;
}


bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '/' || c == '+';
}

// Boundaries in one text past this many leave it to a person.
constexpr std::size_t kMaxTokenStarts = 256;

// A text another program may run is read in that program's syntax, which
// this reading does not know: every place where a token starts after any
// other character (a quote, a brace, "!", "(") and that token names the
// program of a built-in rule or a deny pattern starts a command there. Each
// such command is taken to the end of its line, and also up to the first
// quote, bracket or operator. None when there are too many to judge.
std::optional<std::vector<std::string>> commands_at_token_starts(std::string_view text,
                                                                 const std::vector<CompiledGlob>& programs) {
  std::vector<std::string> out;
  std::size_t found = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_token_char(text[i]) || (i > 0 && is_token_char(text[i - 1]))) continue;
    std::size_t end = i;
    while (end < text.size() && is_token_char(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    const std::string base = program_base_name(token);
    bool starts = is_rule_program(base);
    for (std::size_t g = 0; !starts && g < programs.size(); ++g) {
      starts = programs[g].matches(token) || programs[g].matches(base);
    }
    if (!starts) continue;
    if (++found > kMaxTokenStarts) return std::nullopt;
    std::size_t line_end = text.find('\n', i);
    if (line_end == std::string_view::npos) line_end = text.size();
    out.emplace_back(text.substr(i, line_end - i));
    const std::size_t stop = text.find_first_of("\"'`;|&(){}[]<>\n", end);
    if (stop != std::string_view::npos && stop < line_end) out.emplace_back(text.substr(i, stop - i));
  }
  return out;
}

}  // namespace

Collected collect(std::string_view written, const std::vector<CompiledGlob>* programs) {
  // The shell drops NUL bytes from what it reads ("r\0m" runs rm): the
  // command is read as the shell will read it.
  std::string without_nul(written);
  std::erase(without_nul, '\0');
  const std::string_view command = without_nul;
  Collected c;
  std::unordered_set<std::string> seen_whole;
  std::unordered_set<std::string> seen_refusal;
  // True when `text` was already judged as thoroughly as `judged` asks; marks it.
  auto seen = [&](const std::string& text, Judged judged) {
    if (judged == Judged::Whole) return !seen_whole.insert(text).second;
    return seen_whole.contains(text) || !seen_refusal.insert(text).second;
  };
  struct Entry {
    std::string text;
    int depth;
    Judged judged;
  };
  std::vector<Entry> stack;
  stack.push_back({std::string(core::trim_unicode_space(command)), 0, Judged::Whole});
  std::size_t bomb_budget = kForkBombBudget;
  while (!stack.empty()) {
    Entry e = std::move(stack.back());
    stack.pop_back();
    const bool whole = e.judged == Judged::Whole;
    if (!c.fork_bomb) {
      const Found bomb = fork_bomb(e.text, bomb_budget);
      c.fork_bomb = bomb == Found::Yes;
      c.uncertain = c.uncertain || bomb == Found::Unknown;
    }
    // A text another program runs is read line by line.
    LexedCommand lexed = lex_shell(e.text, e.judged == Judged::Refusal);
    if (whole) {
      c.uncertain = c.uncertain || lexed.malformed;
      c.variable = c.variable || lexed.has_variable;
    }
    if (e.depth >= kMaxDepth) {
      if (!core::trim_unicode_space(e.text).empty() && !seen(e.text, e.judged)) {
        CommandReading reading = read_command(core::trim_unicode_space(e.text));
        c.pieces.push_back({e.text, std::move(reading), e.judged, e.depth});
      }
      for (const ShellSegment& s : lexed.segments) {
        const CommandReading r = read_command(s.text);
        if (!s.substitutions.empty() || !r.inner.empty() ||
            !r.command_starts.empty() || (programs && !r.texts.empty())) {
          c.uncertain = true;
        }
      }
      continue;
    }
    for (ShellSegment& s : lexed.segments) {
      if (seen(s.text, e.judged)) continue;
      CommandReading reading = read_command(s.text);
      if (whole) c.uncertain = c.uncertain || reading.command.malformed;
      const Judged inner = whole ? Judged::Whole : Judged::Refusal;
      std::vector<std::pair<std::string, Judged>> next;
      for (std::string& t : s.substitutions) next.emplace_back(std::move(t), inner);
      for (const std::string& t : reading.inner) next.emplace_back(t, inner);
      for (const std::string& t : reading.command_starts) {
        next.emplace_back(t, inner);
        // The words that will follow are unknown now: "$@" stands for them.
        if (programs) next.emplace_back(t + " \"$@\"", Judged::Refusal);
      }
      if (programs) {
        for (const std::string& t : reading.texts) {
          next.emplace_back(t, Judged::Refusal);
          if (auto starts = commands_at_token_starts(t, *programs)) {
            for (std::string& command : *starts) next.emplace_back(std::move(command), Judged::Refusal);
          } else {
            c.uncertain = true;
          }
        }
        if (e.judged != Judged::LaterCommand) {
          // The later commands of a later command are among its own.
          if (auto later = later_commands(reading, *programs)) {
            for (std::string& t : *later) next.emplace_back(std::move(t), Judged::LaterCommand);
          } else {
            c.uncertain = true;
          }
        }
      }
      c.pieces.push_back({s.text, std::move(reading), e.judged, e.depth});
      for (auto& [t, judged] : next) {
        if (seen_whole.contains(t) || (judged != Judged::Whole && seen_refusal.contains(t))) continue;
        stack.push_back({std::move(t), e.depth + 1, judged});
      }
    }
  }
  return c;
}


}  // namespace velk::policy
