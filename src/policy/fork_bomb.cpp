#include "policy/fork_bomb.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy/command_reading.hpp"
#include "policy/shell_lexer.hpp"

namespace velk::policy {
namespace {

constexpr int kMaxDepth = 10;

bool is_ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::string without_white(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!is_ascii_space(c)) out.push_back(c);
  }
  return out;
}

// True when a command of `body` runs one of `names` (a name `calls` accepts)
// while its caller goes on: in the background ("name &"), on either side of
// a pipe, or anywhere inside a group, substitution or nested definition that
// runs so; with `concurrent` set, any call counts. Each byte read is taken
// from `budget`.
Found calls_concurrently(std::string_view body, const std::function<bool(std::string_view)>& calls,
                         bool concurrent, int depth, std::size_t& budget) {
  if (depth > kMaxDepth) return Found::No;
  if (body.size() > budget) return Found::Unknown;
  budget -= body.size();
  std::string_view before;
  LexedCommand lexed = lex_shell(body);
  for (const ShellSegment& s : lexed.segments) {
    const bool runs_alongside = concurrent || s.separator == "&" || s.separator == "|" || before == "|";
    before = s.separator;
    CommandReading r = read_command(s.text);
    const auto& words = r.command.words;
    if (runs_alongside && !r.program_unknown && r.program_index < words.size() &&
        calls(words[r.program_index].text)) {
      return Found::Yes;
    }
    for (const std::string& t : r.inner) {
      const Found f = calls_concurrently(t, calls, runs_alongside, depth + 1, budget);
      if (f != Found::No) return f;
    }
    // A process substitution (<(...), >(...)) runs alongside its command.
    for (const std::string& t : s.substitutions) {
      const bool process = s.text.find("<(" + t) != std::string::npos || s.text.find(">(" + t) != std::string::npos;
      const Found f = calls_concurrently(t, calls, runs_alongside || process, depth + 1, budget);
      if (f != Found::No) return f;
    }
  }
  return Found::No;
}

}  // namespace

Found fork_bomb(std::string_view text, std::size_t& budget) {
  if (without_white(text).find(":(){:|:&};:") != std::string::npos) return Found::Yes;
  // Each definition's name and body, from the lexer's reading of the text.
  std::optional<std::vector<ShellFunction>> definitions = shell_function_definitions(text, 64);
  if (!definitions) return Found::Unknown;
  std::vector<std::pair<std::string, std::string_view>> defined;
  for (const ShellFunction& f : *definitions) defined.emplace_back(f.name, f.body);
  // Which defined functions each body calls (in any way), then which it
  // reaches through them.
  const std::size_t n = defined.size();
  std::vector<std::vector<bool>> reaches(n, std::vector<bool>(n, false));
  for (std::size_t i = 0; i < n; ++i) {
    auto note = [&](std::string_view called) {
      for (std::size_t j = 0; j < n; ++j) {
        if (defined[j].first == called) reaches[i][j] = true;
      }
      return false;
    };
    if (calls_concurrently(defined[i].second, note, true, 0, budget) == Found::Unknown) return Found::Unknown;
  }
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n && reaches[i][k]; ++j) {
        if (reaches[k][j]) reaches[i][j] = true;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    // A concurrent call of itself, or of a function that leads back to it.
    auto leads_back = [&](std::string_view called) {
      if (called == defined[i].first) return true;
      for (std::size_t j = 0; j < n; ++j) {
        if (defined[j].first == called && reaches[j][i]) return true;
      }
      return false;
    };
    const Found f = calls_concurrently(defined[i].second, leads_back, false, 0, budget);
    if (f != Found::No) return f;
  }
  return Found::No;
}

}  // namespace velk::policy
