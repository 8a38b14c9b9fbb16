#include "policy/fork_bomb.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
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

// The body of a function definition whose compound command opens at `open`
// ('{' or '('): up to the bracket that closes it, or to the end.
std::string_view function_body(std::string_view text, std::size_t open) {
  if (text[open] == '(') {
    const std::size_t end = end_of_shell_unit(text, open);
    const bool closed = end > open + 1 && text[end - 1] == ')';
    return text.substr(open + 1, (closed ? end - 1 : end) - open - 1);
  }
  int depth = 0;
  for (std::size_t k = open; k < text.size();) {
    const char c = text[k];
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) return text.substr(open + 1, k - open - 1);
    // Quotes and substitutions are passed over whole: a brace in them is text.
    k = (c == '{' || c == '}') ? k + 1 : std::max(end_of_shell_unit(text, k), k + 1);
  }
  return text.substr(open + 1);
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
    std::vector<std::string> inner = r.inner;
    inner.insert(inner.end(), s.substitutions.begin(), s.substitutions.end());
    for (const std::string& t : inner) {
      const Found f = calls_concurrently(t, calls, runs_alongside, depth + 1, budget);
      if (f != Found::No) return f;
    }
  }
  return Found::No;
}

}  // namespace

Found fork_bomb(std::string_view text, std::size_t& budget) {
  if (without_white(text).find(":(){:|:&};:") != std::string::npos) return Found::Yes;
  // NAME () BODY, function NAME [()] BODY; the body opens with '{' or '('.
  static const RE2 definition(
      R"((?:^|[\s;&|(){}])(?:function\s+([^\s(){};&|<>'"\\$`]+)\s*(?:\(\s*\))?|([^\s(){};&|<>'"\\$`]+)\s*\(\s*\))\s*[{(])");
  re2::StringPiece input(text.data(), text.size());
  std::string keyword_name, name;
  std::vector<std::pair<std::string, std::string_view>> defined;
  while (RE2::FindAndConsume(&input, definition, &keyword_name, &name)) {
    const std::size_t open = static_cast<std::size_t>(input.data() - text.data()) - 1;
    defined.emplace_back(keyword_name.empty() ? name : keyword_name, function_body(text, open));
    if (defined.size() > 64) return Found::Unknown;
  }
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
