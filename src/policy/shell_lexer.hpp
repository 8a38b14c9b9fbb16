// A quote-aware reading of one shell command line, enough to judge it: where
// the simple commands end, which texts the shell will run as commands of their
// own, and whether a variable is expanded.
#pragma once

#include <map>
#include <optional>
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
  // The operator that ended it: ";", "&", "&&", "|", "||", or "" at the end.
  std::string separator = {};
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

// Rules: single quotes are literal; inside double quotes a single quote (also
// after a '$') is literal while $(, backquotes, $NAME, ${ and backslash stay
// active; a backslash outside quotes escapes the next character; $'...'
// outside double quotes honours backslash escapes;
// quotes are tracked inside (...) and $(...); <( and >( open like $(.
// With `lines_separate`, an unquoted line break ends a segment as ';' does
// (for texts read line by line, such as a here-document's).
LexedCommand lex_shell(std::string_view text, bool lines_separate = false);

// The lexical unit that starts at `i`: a quoted string ('...', "...",
// $'...'), an escaped character, a substitution ($(...), `...`, <(...),
// >(...)), a parameter expansion (${...}), a parenthesised group, or else one
// character. This is the one scanner of quotes: the segments above and the
// words of shell_words.hpp take their extents from it.
struct ShellUnit {
  std::size_t end = 0;  // the index just past the unit; an unterminated unit runs to the end
  bool closed = true;   // the unit, and every unit inside it, found its closing character
};
ShellUnit shell_unit_at(std::string_view text, std::size_t i);

// shell_unit_at(text, i).end.
std::size_t end_of_shell_unit(std::string_view text, std::size_t i);

// A shell function definition: "NAME () BODY" or "function NAME [()] BODY",
// with any blanks around the parentheses and line breaks before the body.
struct ShellFunction {
  // The name as written (bash takes names with punctuation such as ':' or '.').
  std::string name;
  // The inside of its compound command: of a "{ ...; }" group up to the '}'
  // that closes it, of a "( ... )" group; a body written as another compound
  // command (if, for, while, case, [[ ...) runs to the end of the text.
  // A group left open runs to the end too.
  std::string body;
};

// Every function definition in `text`, at any depth: in groups, in bodies,
// inside substitutions and inside quoted words (a text another program may
// run as shell). Read with the units of shell_unit_at. None when there are
// more than `limit` or they nest deeper than this reading follows.
std::optional<std::vector<ShellFunction>> shell_function_definitions(std::string_view text, std::size_t limit);

}  // namespace velk::policy

namespace velk::policy {

// Where a spliced value lands in a command line, which decides how it must be
// written to be read back as exactly itself.
enum class ShellPlace {
  Word,          // unquoted: a word of its own or part of one
  DoubleQuoted,  // inside "..."
  SingleQuoted,  // inside '...'
  AnsiQuoted,    // inside $'...'
  Comment,       // after a "#" that starts a word, up to the line's end
};

// True when `value` is not empty, holds only characters never special to the
// shell (ASCII letters and digits and _ - . / : = @ % + ,) and does not start
// with "~" (so it cannot expand as a home directory).
bool is_shell_safe(std::string_view value);

// `value` written for `place` so that the shell reads it as one piece of text
// equal to `value`, whatever it holds:
// - Word: a shell-safe value as it is, any other as one single-quoted word
//   ("'" written as '\''), the empty value as '';
// - DoubleQuoted: a shell-safe value as it is, any other by closing the
//   double quotes around a single-quoted word ("..."'a b'"...");
// - SingleQuoted: "'" written as '\'';
// - AnsiQuoted: "\" and "'" escaped with a backslash;
// - Comment: line breaks turned into spaces, so the comment cannot end early.
std::string quote_shell_value(std::string_view value, ShellPlace place);

// Renders a shell command template in one pass: every "${args.NAME}" whose
// NAME is in `args` is replaced by that value written for the place where the
// placeholder stands (quotes, $(...), backquotes and comments of the template
// are followed); placeholders of other names stay as written. A value is never
// searched for placeholders and can never change the command's structure.
std::string render_shell_template(std::string_view tmpl, const std::map<std::string, std::string>& args);

}  // namespace velk::policy
