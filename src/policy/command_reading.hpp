// What one simple command runs, read past everything that only sets up or
// hands over to another command: leading variable assignments, reserved words
// that open a group or a condition, and prefix commands (sudo, env, nice,
// timeout, xargs, busybox, chrt, flock, su, ...), each read the way that
// program reads its options. The program is taken by its base name.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/shell_words.hpp"

namespace velk::policy {

struct CommandReading {
  SimpleCommand command;
  // Index in command.words of the program word; words.size() when there is none.
  std::size_t program_index = 0;
  // The program's base name, ASCII letters lowercased; "" when there is none.
  std::string program;
  // The program word's value is decided only when the shell runs ($X, $(...)).
  bool program_unknown = false;
  // An xargs in front supplies further arguments from its input.
  bool xargs_input = false;
  // The working directories the prefix commands in front set (env -C, sudo
  // -D, unshare -w/-R, chroot's new root), as written, in order; one whose
  // value a launcher in front appends when it runs is a word of unknown value.
  std::vector<ShellWord> directories;
  // Texts a launcher in front replaces in the words when it runs: xargs's
  // replace string (-I R, -i, --replace), parallel's replacement strings
  // (any "{", and its -I string); "{}" for the commands find runs is read
  // by find's own reading. A word holding one is known only then.
  std::vector<std::string> run_time_texts;
  // An xargs or parallel in front appends words to the command when it runs.
  bool appends_words = false;
  // A command find runs (-exec, -ok) moves to a place holding "{}": a
  // place known only when find runs it.
  bool place_at_run_time = false;
  // Commands whose program a launcher supplies when it runs: after xargs -I
  // R, a program word holding R; find's -exec command whose program word
  // holds "{}". Each from that program word on, as written.
  std::vector<std::string> supplied_program;
  // The commands a launcher runs with its replace string filled in (xargs
  // -I R, -i, --replace; "{}" of find's -exec, also inside a word), written
  // with each replace string as an expansion: its value is known only when
  // the launcher runs.
  std::vector<std::string> filled;
  // Texts run as commands of their own: ( ... ) groups, the command string
  // of a shell started with -c, the string of `env -S`, the commands of
  // find's -exec, function bodies (a definition in any form), trap actions,
  // PROMPT_COMMAND and FCEDIT values, the editor of fc -e, the joined words
  // of eval, and the substitutions of prompt strings (PS0..PS4).
  std::vector<std::string> inner;
  // Texts the shell keeps and runs later as the start of a command whose
  // further words come only then: alias values (the words after the alias),
  // mapfile/readarray -C callbacks (the index and the line read).
  std::vector<std::string> command_starts;
  // Texts some other program may run as commands: quoted words that hold
  // shell syntax (a blank, an operator, a substitution), here-string and
  // here-document texts. Only refusals are drawn from them.
  std::vector<std::string> texts;
  // A shell that takes its commands from where nobody can judge them:
  // standard input (a pipe, a here-string or here-document, -s, no script,
  // a prefix command such as su or unshare given no command), a -c string
  // whose value is decided only when it runs, or a prefix command whose
  // options could not be read; at, batch or ssh running the commands of
  // their standard input. Also a text the shell keeps to run later
  // (a trap action, an alias value, a -C callback, a prompt or
  // PROMPT_COMMAND value) whose value is decided only when it runs, and a
  // BASH_ENV or ENV that names a file a later shell reads.
  bool shell_unjudged = false;
  // A prompt only an interactive shell shows (PS0, PS1, PS2) is set to a
  // value known only when the shell runs.
  bool prompt_unjudged = false;
  // The words from the program on, de-quoted and joined by single blanks,
  // the program by its base name, then each redirection as "<fd><op> <target>".
  std::string normalized;
};

CommandReading read_command(std::string_view segment);

struct PrefixSkip {
  // Index of the program word; words.size() when none. With a split string,
  // the index of the first word after env's options.
  std::size_t program = 0;
  bool xargs_input = false;  // an xargs was passed on the way
  // The command line given to `env -S` / `--split-string`, which env splits
  // and runs with the words that follow; none when there is no such option.
  std::optional<std::string> split_string;
  // Command lines a prefix command hands to a shell: the value of `su -c`,
  // `flock FILE -c`, `script -c`, the joined words of `watch` and `sg`, the
  // command of `parallel` with its arguments.
  std::vector<std::string> command_lines;
  // The values of the prefix commands' working-directory options (env -C,
  // sudo -D, unshare -w/-R) and chroot's new root, in order.
  std::vector<ShellWord> directories;
  // The replace strings of xargs -I, -i and --replace.
  std::vector<std::string> replace_strings;
  // parallel's replacement strings ("{", its -I, -i and --replace string).
  std::vector<std::string> run_time_texts;
  bool appends_words = false;  // an xargs or parallel was passed on the way
  // A prefix command starts a shell reading its input, runs a program whose
  // reading is unknown (su -s), or has an option this reading does not know.
  bool unjudged = false;
};

// Finds the program word in `words` from `from` on, past assignments, group
// words and prefix commands with their options.
PrefixSkip skip_command_prefixes(const std::vector<ShellWord>& words, std::size_t from);

// A chdir subcommand of the program at `program` (cmake -E chdir DIR CMD
// ...): CMD runs in DIR. `directory` indexes DIR, `command` CMD's first
// word (words.size() when none); `unknown` when the shell decides whether
// the words are that subcommand (then the place is unknown too).
struct ChdirLaunch {
  std::size_t directory = 0;
  std::size_t command = 0;
  bool unknown = false;
};
std::optional<ChdirLaunch> chdir_launch(const std::vector<ShellWord>& words, std::size_t program);

// The last path component of `word`, ASCII letters lowercased.
std::string program_base_name(std::string_view word);

// True for the base names of the shells whose -c option runs a command line.
bool is_shell_program(std::string_view base_name);

// A long option of a program, named without its leading "--".
struct LongOption {
  std::string_view name;
  bool value = false;  // takes a value: after '=', or else the next word
};

// The option `key` (without "--" and "=value") names, as GNU getopt reads
// it: an exact name, or the beginning of exactly one name. None when it is
// unknown or ambiguous (the program then refuses to run).
const LongOption* find_long_option(std::string_view key, std::span<const LongOption> options);

// PS1="(venv) ${PS1:-}": an assignment to the prompt string `name` that puts
// a plain beginning (no expansion, quote or escape a prompt reads) before
// the prompt's own value, itself judged when it was set.
bool prompt_gains_plain_beginning(const ShellWord& w, std::string_view name);

}  // namespace velk::policy
