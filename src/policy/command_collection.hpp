// The work list of a check: every simple command the shell would run for
// one command text, each with its one reading (words, parts, program), and
// the texts that may run as commands elsewhere.
#pragma once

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
};

struct Collected {
  std::vector<Piece> pieces;
  bool uncertain = false;  // something the lexer could not read with certainty, or left unopened
  bool variable = false;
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
// command an alias or callback will complete.
Collected collect(std::string_view command, const std::vector<CompiledGlob>* programs);

}  // namespace velk::policy
