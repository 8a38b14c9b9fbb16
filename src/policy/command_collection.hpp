// The work list of a check: every simple command the shell would run for
// one command text, each with its one reading (words, parts, program), and
// the texts that may run as commands elsewhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_reading.hpp"
#include "policy/policy_glob.hpp"

namespace velk::policy {

// How thoroughly a piece of a command is judged: a command the shell runs
// by every rule and list; a later command of a launcher, and a text some
// other program may run, by the refusing rules only (deny list, built-in
// rules), an undecided built-in rule needing a person.
enum class Judged { Whole, LaterCommand, Refusal };

struct Piece {
  std::string text;
  CommandReading reading;
  Judged judged;
  // 0 for the top-level simple commands, in the order the shell runs them;
  // more for the texts opened from them.
  int depth = 0;
  // Its standard input is the output of the simple command before it (a
  // "|" ended that one): `piped_from` indexes it in the pieces, none when
  // that command is not among them.
  bool piped = false;
  std::optional<std::size_t> piped_from;
  // Its output goes on into a pipe ("|" or "|&" ended it).
  bool pipes_on = false;
  // It holds a $NAME or ${...} expansion of its own.
  bool variable = false;
  // A command read again with the program a hash of the text gives its
  // name (or a text opened from one): the command the shell runs there.
  bool rehashed = false;
};

// One of the segments of the command's top level, in the order written
// (a segment written twice is there twice, both with the one piece).
struct RootSegment {
  std::size_t piece;
  std::string separator;  // what ends it ("", ";", "&&", "|", "\n", ...)
};

struct Collected {
  std::vector<Piece> pieces;
  bool uncertain = false;  // something the lexer could not read with certainty, or left unopened
  // The same for what the shell runs (the pieces judged whole) alone: what
  // `uncertain` is when nothing is collected for refusals.
  bool whole_uncertain = false;
  std::vector<RootSegment> roots;
  // The lexer could not read the top level with certainty.
  bool root_malformed = false;
  // A command the shell runs holds an expansion whose value may change what
  // it does (any but those of a command that only prints).
  bool variable = false;
  // A command the shell runs assigns PATH: the programs after it are
  // looked up along another list of folders.
  bool path_changed = false;
  bool fork_bomb = false;
};

// The top-level segments, and, opened up on a work stack, the texts of
// substitutions, ( ... ) groups, shell command strings, function bodies and
// the texts the shell keeps to run later; every text is read once, by
// `read_command`. Anything the lexer cannot read with certainty, and any
// text left unopened at the depth limit, can at best need approval. With
// `programs` (the first words of the deny patterns), the texts judged for
// refusals only are collected as well: later commands of a launcher, quoted
// texts and here-documents another program may run (also from every place
// in them where a rule's program may start a command), and the start of a
// command an alias or callback will complete. The pieces judged whole, and
// every flag but `uncertain` and `fork_bomb`, are the same with or without
// `programs`: one reading serves the rules and every read of a judgment.
Collected collect(std::string_view command, const std::vector<CompiledGlob>* programs);

// The reading as collect(command, nullptr) gives it, from one collected
// with the refusing rules' texts: the pieces judged whole, in their order.
Collected only_whole(Collected&& c);

// Whether `text` hashes a program name (hash -p, the BASH_CMDS table) or
// reads the table in a way that cannot be followed: a text sourced before a
// command then changes what that command's names run.
bool sets_hashed_programs(std::string_view text);

// Whether `segment` is a function definition (up to its body's first
// command, as a segment holds it) whose words before the body hold no
// expansion or redirection: its expansions are the body's, judged as texts
// of their own.
bool defines_function(std::string_view segment);

// Whether piece `i` only prints: a program that opens no file and runs
// nothing (echo, printf without -v, test, [, true, false, :), whose output
// goes only to the command's own output (no pipe onward, no redirection to a
// file), with no expansion in its program word, the words before it or its
// redirections. Its words read nothing and change nothing, whatever they hold.
bool only_prints(const Collected& c, std::size_t i);

// Whether piece `i` only sets variables (NAME=value words alone, or after
// `export`) that change nothing of what or where a later command runs
// (PATH is followed, see path_changed; a prompt string may only gain a
// plain beginning before its own value): an expansion in a value is then
// known where the value is used.
bool only_assigns(const Collected& c, std::size_t i);

}  // namespace velk::policy
