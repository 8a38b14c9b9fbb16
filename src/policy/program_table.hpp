// What the judge knows of each program it reads, in one table that the
// rules, the protected reads and the collection all consult: whether it
// makes names or links on disk, whether it launches another program and
// where that one runs, whether it reads names from its input or a list
// file, and its own working-directory option. A program not in the table
// is unknown: it may do anything a program can, make links included.
#pragma once

#include <string_view>

namespace velk::policy {

// What a program may leave on disk.
enum class Makes : unsigned char {
  Nothing,         // never makes a name (ls, cat, rm, chmod, ...)
  Names,           // files or directories, never a link (mkdir, touch, tee, ...)
  LinksByOptions,  // links with some options only (cp -s/-a, tar and cpio extracting): see makes_links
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
  DirectoryOption,   // where its own directory option says (env -C, sudo -D: read by the prefix reading)
  ChdirSubcommand,   // where the operand of a chdir subcommand says (cmake -E chdir DIR CMD ...)
  EachMatchParent,   // in each match's parent directory, decided as it runs (find -execdir, -okdir)
};

// A program's own working-directory option, from which it takes its
// operands (tar -C, git -C, make -C, ninja -C, patch -d, cpio -D).
struct DirectoryOption {
  char short_name = 0;              // 0 when none
  std::string_view long_name;       // "" when none; abbreviations of it count
  std::string_view short_values;    // the other short options that take a value
  bool old_style = false;           // a first word without "-" is a bundle of options
  bool first_word_only = false;     // options end at the first operand (git's subcommand)
};

struct ProgramFacts {
  std::string_view name;
  Makes makes = Makes::Nothing;
  Launches launches = Launches::No;
  NextRunsIn next_runs_in = NextRunsIn::Here;
  // Takes names of files from its input or a list file (xargs, tar -T, ...).
  bool reads_names = false;
  // Its own working-directory option; short_name 0 and long_name "" when none.
  DirectoryOption directory{};

  bool has_directory_option() const { return directory.short_name != 0 || !directory.long_name.empty(); }
};

// The facts of the program `base_name` (as program_base_name gives it);
// nullptr for a program the judge does not know.
const ProgramFacts* program_facts(std::string_view base_name);

}  // namespace velk::policy
