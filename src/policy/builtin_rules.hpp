// The built-in rules that refuse the commands that destroy the host, read
// on the words of one simple command (its program by base name, past prefix
// commands) and on the places its targets lead to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_reading.hpp"
#include "policy/rule_targets.hpp"
#include "policy/rule_verdict.hpp"

namespace velk::policy {

// The rules on the words and redirections of one simple command: mkfs; rm,
// chmod (to a mode that gives everyone everything) and chown made recursive
// on the root; find acting on the tree under the root; dd writing a disk
// device from /dev/zero, a random device or its standard input; a
// redirection writing a disk device; the container rule; nsenter into the
// namespaces of PID 1 (by -t 1 or by its namespace files). A target counts
// by where it leads (see rule_targets.hpp).
RuleHit word_rules(const CommandReading& r, const RuleContext& context);

// The rules that test the lowercased text itself: the textbook fork bomb,
// "mkfs.", "> /dev/sda", nsenter with "-t 1".
std::optional<std::string_view> text_rules(std::string_view lower);

// For a command whose program is decided only when the shell runs: true
// when, were it the program of a word rule, that rule could fire on the
// words that follow (mkfs only with a device among them).
bool may_be_rule_program(const CommandReading& r);

// The programs of the built-in word rules and of the container rule, by
// base name, with the mkfs variants commonly installed.
const std::vector<std::string_view>& rule_program_names();
bool is_rule_program(std::string_view base);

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
// unknown. None when no glob word matches anything.
std::optional<std::vector<DirectoryMove>> expanded_directory_moves(const CommandReading& r, bool cdpath,
                                                                   std::string_view base, const PathLookup& lookup,
                                                                   GlobBudget& budget);

// A move to a place that is, or may be, the root: "/", "..", an unknown
// place, or a path that leads to the root.
bool moves_to_root(const DirectoryMove& move, const PathLookup* lookup);

// A program that makes or moves links (ln, link, mv, rsync, unzip; cp
// copying links or making them; tar and cpio extracting), or one decided
// only when it runs: a later command's targets may then lead elsewhere than
// the disk shows now.
bool makes_links(const CommandReading& r);

// True when `word`'s last path component, read as a glob the way the shell
// reads it (quoted characters literal, any case), matches the program name
// `base`: a program word with glob characters may run that program.
bool glob_may_name(const ShellWord& word, std::string_view base);

// `word` as an fnmatch pattern: its quoted characters escaped with "\\".
std::string glob_pattern(const ShellWord& word);

// A word of the literal `text`, as a glob's expansion gives it.
ShellWord quoted_word(std::string text);

}  // namespace velk::policy
