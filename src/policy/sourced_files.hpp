// The files a command reads as shell text with `source` or `.`: each is
// judged by its text, in place of its `.`, where the judge can read it; and
// whether what a command runs in the shell leaves the shell's own words
// (its builtins and keywords) as they were.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_collection.hpp"

namespace velk::policy {

struct SourcedFile {
  // The file as written: a known word naming a path with a "/" (a bare
  // name is searched along PATH first).
  std::string word;
  // The command makes it first as a virtual environment's activation script
  // (`python3 -m venv D && . D/bin/activate`, nothing else before): its text
  // is the standard one, which puts D/bin first on PATH.
  bool made_as_venv = false;
};

// The `source F` and `. F` commands the shell runs for `command` whose file
// word is known and given no further words. The form taking `read` uses a
// judgment's one reading of the command (see collect), reading nothing again.
std::vector<SourcedFile> sourced_files(std::string_view command);
std::vector<SourcedFile> sourced_files(const Collected& read);

// Whether a command the shell runs for `text` assigns PATH.
bool sets_path(std::string_view text);

// A file's text as the shell reads it line by line, on one line: comment
// lines dropped, and each line break that ends a command written as "; "
// (the patterns of the lists match no line break). None when the text holds
// what a line-by-line reading does not follow: a here-document, a line
// continued by a backslash, a text the lexer cannot read whole.
std::optional<std::string> joined_lines(std::string_view text);

// How a command reads with the files it sources put in place.
struct SourcedInPlace {
  // The command with each `. F` or `source F` that stands as a simple
  // command of its own at its top level (after reserved words only), and
  // whose text the reader gave, replaced by that text as a group
  // ("{ :; TEXT\n}"): its moves, definitions and PATH carry on into the rest
  // of the reading. Every other `.` stays as written.
  std::string text;
  // A file read in place may not be what the shell sources: another piece
  // of the same text (outside the file's own text) may write a file, or a
  // file named relative to the shell's directory is read while a piece of
  // the text may move the shell. The command then needs a person.
  bool unread = false;
  // A file was named relative to where the shell stands (at any level).
  bool relative = false;
};

// Gives a sourced file's text, as written in the command (a path with a
// "/"), its own sourced files put in place; none when the judge does not
// read it (missing, too long, too deep, past the files one judgment reads).
using SourcedReader = std::function<std::optional<SourcedInPlace>(const std::string& word)>;

// The command with the files it sources put in place (see SourcedInPlace).
// The form taking `collected` (the command's reading, see collect) reads
// its top-level segments from there.
SourcedInPlace with_sourced_texts(std::string_view command, const SourcedReader& read);
SourcedInPlace with_sourced_texts(const Collected& collected, std::string_view command, const SourcedReader& read);

// Bash's reserved words and builtins.
bool is_shell_word(std::string_view name);

// Whether every simple command `command` runs in the shell, as the judge
// reads it, leaves the shell's own words alone: none loads or disables a
// builtin (enable), defines a function or alias named as a builtin or
// keyword, runs text the judge has not read (a `.` or `source` left in the
// text, but of the files in `known_sources`; eval of a value decided when it
// runs; fc; a trap action, callback or alias value not known), replaces the
// shell (exec of a program), or has a program decided only when it runs;
// and the text reads with certainty. What the shell says of itself after
// a command that does not is not evidence of it.
// The form taking `read` takes the command's reading of what the shell runs
// (collect(command, nullptr), or only_whole of one with the refusing texts).
bool leaves_session_words(std::string_view command, const std::vector<std::string>& known_sources = {});
bool leaves_session_words(const Collected& read, std::string_view command,
                          const std::vector<std::string>& known_sources = {});

}  // namespace velk::policy
