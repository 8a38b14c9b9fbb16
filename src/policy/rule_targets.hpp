// The places of the built-in rules: their operands read as the paths they
// are (written with "//", "/./" and "..", through symbolic links, or through
// a process's directory, a target is judged by the place it names), the
// places a command moves its working directory to, and what a glob expands
// to on the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_reading.hpp"
#include "policy/path_lookup.hpp"

namespace velk::policy {

// The names of an absolute path with "//", "." and ".." resolved
// lexically: "/", "//", "/." and "/home/.." have none.
std::vector<std::string_view> absolute_segments(std::string_view path);

// `path` written with its lexically resolved names when it is absolute;
// a relative path as it is.
std::string lexical_path(std::string_view path);

// True when `path` names the root: "/" in any spelling ("//", "/.", "/..",
// "/./") or a glob under it that takes every name ("/*", "//*", "/./**").
bool is_root_target(std::string_view path);

// A relative path that climbs out of the working directory and then takes
// every name ("..", "../..", "../*", "../../.*"): from a shallow enough
// directory it is the root, and only the shell knows where it stands. With
// `cwd_may_be_root` (the command itself moves to a place that may be the
// root), the working directory itself and every name in it (".", "*", "./*")
// too.
bool climbs_to_root(std::string_view path, bool cwd_may_be_root = false);

// Where a rule's target leads: the components before its first glob
// component, or before a plain name that ends it (the entry itself, a link
// included), resolved by `lookup` (lexically without one), the rest
// appended as written.
PathFound target_place(std::string_view path, const PathLookup* lookup);

// What the disk may spend on the globs of one command: past any bound a
// glob is of unknown value.
struct GlobBudget {
  std::size_t names = 4096;     // names taken from listings
  std::size_t bytes = 1 << 20;  // bytes of the paths made
  std::size_t listings = 256;   // directories listed
};

// The paths the shell's pathname expansion makes of the glob `pattern`
// (quoted characters escaped with "\\"), standing in `base` ("" for the
// working directory): each component with glob characters matched against
// the names of the directories before it, wherever in the word it stands
// (so "of=/d?v/sda" matches "of=/dev/sda" below a folder "of="), in byte
// order. Empty when nothing matches (the shell keeps the word as written);
// none when a directory cannot be listed or the budget runs out.
std::optional<std::vector<std::string>> expand_disk_glob(std::string_view pattern, std::string_view base,
                                                         const PathLookup& lookup, GlobBudget& budget);

// A place a command moves its working directory to: by cd, pushd or popd,
// by a program's own (tar -C, git -C, make -C, ninja -C, patch -d, cpio -D),
// or by a launcher's working-directory option (env -C, sudo -D, unshare
// -w/-R, chroot's new root, nsenter -w/-r/--wdns, bwrap --chdir,
// systemd-run --working-directory, tmux -c).
struct DirectoryMove {
  std::string path;      // as written, de-quoted; empty when unknown
  // Only the running shell knows it: an expansion, a home directory, the
  // previous directory, the directory stack, a CDPATH search, a launcher
  // that keeps its target's directory.
  bool unknown = false;
  // The path as a glob the shell expands (quoted characters escaped with
  // "\\"); empty when it holds none.
  std::string pattern;
};

// The moves of one simple command, in order. With `cdpath` (the command
// sets CDPATH), a relative cd operand not written with "./" or "../" is
// searched there, so unknown.
std::vector<DirectoryMove> directory_moves(const CommandReading& r, bool cdpath);

// The moves of `r` once the shell has expanded its glob words standing in
// `base` ("" for the working directory): a glob anywhere in a word, also in
// the value of "--opt=VALUE" or in the option itself, becomes the names it
// matches, and the words are read again. A word whose names the disk cannot
// tell, where it may be a working-directory option, is a move to a place
// unknown; so is every such glob word with `names_made` (another command
// of the text may make names it matches). None when no glob word matches
// anything.
std::optional<std::vector<DirectoryMove>> expanded_directory_moves(const CommandReading& r, bool cdpath,
                                                                   std::string_view base, const PathLookup& lookup,
                                                                   GlobBudget& budget, bool names_made = false);

// A move to a place that is, or may be, the root: "/", "..", an unknown
// place, or a path that leads to the root.
bool moves_to_root(const DirectoryMove& move, const PathLookup* lookup);

// True when `word`'s last path component, read as a glob the way the shell
// reads it (quoted characters literal, any case), matches the program name
// `base`: a program word with glob characters may run that program.
bool glob_may_name(const ShellWord& word, std::string_view base);

// `word` as an fnmatch pattern: its quoted characters escaped with "\\".
std::string glob_pattern(const ShellWord& word);

// A word of the literal `text`, as a glob's expansion gives it.
ShellWord quoted_word(std::string text);

// The names the last component of a program word with glob characters
// expands to in its directory, when that directory is written without
// globs and the disk can list it.
std::optional<std::vector<std::string>> program_glob_names(const ShellWord& word, const PathLookup* lookup);

}  // namespace velk::policy
