// What the judge knows of each program it reads, in one table that the
// rules, the protected reads and the collection all consult: whether it
// makes names or links on disk, whether it launches another program and
// where that one runs, whether it reads names from its input or a list
// file, its options and what each of them does (makes links, names a list
// of names, moves the directory it or the program it launches works in),
// and the one reader of those options. A program not in the table is
// unknown: it may do anything a program can, make links included.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/shell_words.hpp"

namespace velk::policy {

// What a program may leave on disk.
enum class Makes : unsigned char {
  Nothing,         // never makes a name (ls, cat, rm, chmod, ...)
  Names,           // files or directories, never a link (mkdir, touch, tee, ...)
  LinksByOptions,  // links with some options only: those whose role is MakesLinks (cp -s/-a, tar -x)
  Links,           // links, or moves names that may be links (ln, mv, rsync, unzip)
};

// Whether it launches other programs, and whether the judge reads them.
enum class Launches : unsigned char {
  No,
  Read,    // the command it runs is among its words, judged as a command of its own (env, find -exec, xargs)
  Unread,  // it runs what files or its input say (a build's recipes): they may make any name, links included
};

// Where a program it launches runs.
enum class NextRunsIn : unsigned char {
  Here,              // where the launcher stands (or launches nothing)
  DirectoryOption,   // where its own directory option says (env -C, sudo -D, nsenter -w, bwrap --chdir)
  ChdirSubcommand,   // where the operand of a chdir subcommand says (cmake -E chdir DIR CMD ...)
  EachMatchParent,   // in each match's parent directory, decided as it runs (find -execdir, -okdir)
};

// What one option of a program does, as far as the judge cares.
enum class OptionRole : unsigned char {
  None,
  // Its value is the directory the program works in, or where the program
  // it launches runs (tar -C, git -C, env --chdir, nsenter --wd). Given no
  // value where the value is optional, a place only the program knows.
  Directory,
  // With it the program makes links, or copies links as links (tar -x, cp -a).
  MakesLinks,
  // Its value is a file of names the program reads ("-": its input); given
  // no value where the value is optional, its input.
  NamesFrom,
  // Its value is the one character that separates the names it reads.
  NamesDelimiter,
};

enum class Takes : unsigned char {
  Nothing,
  Value,          // glued, after "=", or else the next word
  OptionalValue,  // glued or after "=" only
};

struct ProgramOption {
  char short_name = 0;         // 0 when none
  std::string_view long_name;  // "" when none; without its leading "--"
  Takes takes = Takes::Nothing;
  OptionRole role = OptionRole::None;
};

// How a program's words hold its options.
enum class OptionStyle : unsigned char {
  Gnu,         // short clusters and long options anywhere among the operands, up to "--"
  UpToOperand, // options end at the first operand (a launcher's command, git's subcommand)
  OldStyle,    // as Gnu, and a first word without "-" is a bundle of short options (tar xf)
  SingleDash,  // every option a whole word of one "-", its value the next word (find's -files0-from)
};

struct ProgramFacts {
  std::string_view name;
  Makes makes = Makes::Nothing;
  Launches launches = Launches::No;
  NextRunsIn next_runs_in = NextRunsIn::Here;
  // Takes names of files from its input or a list file (xargs, tar -T, ...).
  bool reads_names = false;
  // Reads names from its input whatever its options say (cpio, pax, xargs
  // without -a).
  bool names_from_input = false;
  // Takes a list of names from a word "@FILE" (7z, rar: also -i@FILE, -x@FILE).
  bool names_at_lists = false;
  OptionStyle style = OptionStyle::Gnu;
  // Its options, long ones with every name it has, so that an abbreviation
  // is read as the program reads it. Empty: the judge reads none.
  std::span<const ProgramOption> options = {};

  bool has_option_role(OptionRole role) const;
};

// The facts of the program `base_name` (as program_base_name gives it);
// nullptr for a program the judge does not know.
const ProgramFacts* program_facts(std::string_view base_name);

// The option the key of a long option (without "--" and "=value") names,
// as GNU getopt reads it: an exact name, else every name it begins. Empty
// when the key is empty or names none; more than one when it is ambiguous.
std::vector<const ProgramOption*> long_option_candidates(std::string_view key,
                                                         std::span<const ProgramOption> options);

// One option as a program reads it from its words.
struct OptionRead {
  // What it may be: one option, or, for an ambiguous abbreviation (which
  // the program refuses, or a name the table lacks may make it another),
  // every option it begins. Empty for a word decided only when the shell
  // runs, where any option may hide.
  std::vector<const ProgramOption*> options;
  std::size_t word = 0;  // the option's word
  // Its value: glued to the option (`glued`: the text after the option or
  // "=", in `value_text`), or the next word (`value_word` indexes it).
  bool has_value = false;
  bool glued = false;
  std::string value_text;
  std::size_t value_word = 0;

  bool unknown() const { return options.empty(); }
  bool may_have(OptionRole role) const;
};

// The options of `facts`' program among `words` from `from` on, in order,
// each read as the program reads it: clusters of short options (one that
// takes a value ends the cluster, the rest of the word or the next word
// its value), long options by any unambiguous beginning of their name,
// "--opt=value" and "--opt value", the old style's first-word bundle whose
// values follow in order, up to "--" (and, for UpToOperand, the first
// operand). A word decided only when the shell runs that may hold options
// is read as an unknown option.
std::vector<OptionRead> read_program_options(const ProgramFacts& facts, const std::vector<ShellWord>& words,
                                             std::size_t from);

// The value of `o` as a word: the next word, or the glued text as a word
// of that word's parts.
ShellWord option_value_word(const OptionRead& o, const std::vector<ShellWord>& words);

// The variables whose value changes what or where a later command runs,
// or how its words are read, in one list: an assignment of one to a value
// decided when the shell runs is no plain assignment, and a shell whose
// value of one changed since it started is one the judge cannot follow.
struct SteeringVariable {
  std::string_view name;
  bool family = false;  // every variable whose name begins so (LD_, LC_)
  // The shell's state report compares its value with the shell's start
  // (not those the shell moves itself, PWD, nor those the judge follows
  // itself, CDPATH).
  bool compared = false;
};
std::span<const SteeringVariable> steering_variables();
bool is_steering_variable(std::string_view name);

}  // namespace velk::policy
