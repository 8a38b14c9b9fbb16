// The words and redirections of one simple command as the shell will see
// them: quotes removed, escapes resolved, and for every word what the shell
// may still change in it when it runs (expansions, globs, braces, a tilde).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::policy {

// One piece of a word, by what is known of its value before the shell runs.
struct WordPart {
  enum class Kind {
    Plain,    // unquoted characters: * ? [ may glob, { , } may expand, a leading ~ is a home directory
    Quoted,   // characters taken as they are: quoted, escaped, or decoded from $'...'
    Unknown,  // an expansion decided only when the shell runs: $NAME, ${...}, $(...), `...`, <(...), >(...)
  };
  Kind kind = Kind::Plain;
  // Plain and Quoted: the characters; Unknown: the expansion as written.
  std::string text;
  bool operator==(const WordPart&) const = default;
};

struct ShellWord {
  // The word after quote removal: quoted parts and escapes give their literal
  // characters, $'...' its decoded text; expansions are kept as written.
  std::string text;
  // The word as written.
  std::string raw;
  bool quoted = false;           // some part was quoted or escaped
  bool expands = false;          // a $NAME, ${...}, $(...), `...` or <(...) outside single quotes
  bool glob = false;             // an unquoted *, ? or [
  bool brace = false;            // an unquoted { or }
  bool brace_expansion = false;  // an unquoted {a,b} or {a..b}
  bool tilde = false;            // begins with an unquoted ~
  // The word's pieces in order, adjacent Plain or Quoted characters together.
  std::vector<WordPart> parts;

  // The shell decides the word's value (or its number of words) only when it runs.
  bool unknown() const { return expands || brace_expansion; }
};

struct ShellRedirection {
  std::string fd;  // the descriptor written before the operator: "", "2", "{name}"
  std::string op;  // < > >> >| <> << <<- <<< <& >& &> &>>
  ShellWord target;

  // Output to a file: > >> >| <> &> &>>, and >& whose target is not a
  // descriptor number or "-" (then it names a file).
  bool writes_file() const;
  // Standard input from somewhere other than the terminal: <, <<, <<-, <<<,
  // <& and <> on descriptor 0.
  bool feeds_stdin() const;
};

struct SimpleCommand {
  std::vector<ShellWord> words;  // redirections left out
  std::vector<ShellRedirection> redirections;
  // Bodies of ( ... ) groups met in the command (subshells, function bodies
  // written with parentheses): texts the shell runs as commands of their own.
  std::vector<std::string> groups;
  // An unterminated quote or a redirection without a target.
  bool malformed = false;
};

// Splits one segment (as cut by `lex_shell`) into words and redirections.
// Here-document bodies that follow a line with << are skipped. Never fails.
SimpleCommand split_simple_command(std::string_view segment);

// The words brace expansion makes of `parts` ({a,b} and {x..y[..step]} of
// numbers or single letters, written with unquoted braces), in the shell's
// order, each as its parts; `parts` alone when it holds no such expression.
// None when they would be more than `limit` words, the word is longer
// than 4096 bytes, or expanding it would hold more than 1 MiB at once.
std::optional<std::vector<std::vector<WordPart>>> expand_braces(const std::vector<WordPart>& parts,
                                                                std::size_t limit);

}  // namespace velk::policy
