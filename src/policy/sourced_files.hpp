// The files a command reads as shell text with `source` or `.`: each is
// judged by its text where the judge can read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// word is known and given no further words.
std::vector<SourcedFile> sourced_files(std::string_view command);

// Whether a command the shell runs for `text` assigns PATH.
bool sets_path(std::string_view text);

// A file's text as the shell reads it line by line, on one line: comment
// lines dropped, and each line break that ends a command written as "; "
// (the patterns of the lists match no line break). None when the text holds
// what a line-by-line reading does not follow: a here-document, a line
// continued by a backslash, a text the lexer cannot read whole.
std::optional<std::string> joined_lines(std::string_view text);

}  // namespace velk::policy
