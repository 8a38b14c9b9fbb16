// A quote-aware reading of one shell command line, enough to judge it: where
// the simple commands end, which texts the shell will run as commands of their
// own, and whether a variable is expanded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::policy {

struct ShellSegment {
  // The segment's text, trimmed; never empty.
  std::string text;
  // Texts of the command and process substitutions ($(...), `...`, <(...),
  // >(...)) found in the segment outside single quotes, in order of appearance.
  std::vector<std::string> substitutions;
};

struct LexedCommand {
  // Top-level simple commands, split at ; & && | || outside quotes,
  // parentheses and substitutions. A line break is no separator, and the '&'
  // or '|' of a redirection (2>&1, &>file, >|file) is none either.
  std::vector<ShellSegment> segments;
  // A $NAME, $digit, $_ or ${ expansion outside single quotes and outside
  // substitutions (whose texts are read on their own).
  bool has_variable = false;
  // An unterminated quote, substitution or parenthesis, or a stray ')'.
  bool malformed = false;
};

// Rules: single quotes are literal; inside double quotes a single quote is
// literal while $(, backquotes, $NAME, ${ and backslash stay active; a backslash
// outside quotes escapes the next character; $'...' honours backslash escapes;
// quotes are tracked inside (...) and $(...); <( and >( open like $(.
LexedCommand lex_shell(std::string_view text);

// The index just past the lexical unit that starts at `i`: a quoted string,
// an escaped character, a substitution ($(...), `...`, <(...), >(...)), a
// parenthesised group, or else one character. Unterminated units run to the end.
std::size_t end_of_shell_unit(std::string_view text, std::size_t i);

}  // namespace velk::policy
