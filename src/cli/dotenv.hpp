// The `.env` reader and the loading of `.env` files into the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::cli {

// The pairs of a `.env` text up to its first fault.
//
// Syntax, one pair a line: `KEY=VALUE`, optionally preceded by `export `.
// Blank lines and lines starting with `#` are skipped. KEY is
// [A-Za-z_][A-Za-z0-9_.]*, blanks around it and around "=" are ignored.
// VALUE is one of:
//   - unquoted: trimmed; a " #" starts a comment; `$NAME` and `${NAME}` expand;
//   - 'single quoted': literal, may span lines;
//   - "double quoted": may span lines; \n \r \t \" \\ \$ escapes; `$NAME` and
//     `${NAME}` expand.
// Expansion looks at the pairs read before in the same text, then at the
// process environment; an unknown name expands to nothing. After a closing
// quote only blanks and a comment may follow.
// A line that breaks these rules, or text that is not valid UTF-8 there, ends
// the reading: `fault` is then set and `pairs` holds what came before.
struct DotenvParse {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<std::string> fault;  // what went wrong and on which line
};
DotenvParse parse_dotenv(std::string_view text);

// The candidate `.env` files: `dir`/.env when `dir` is given, then
// `cwd`/.env unless it names the same path (compared component by component,
// without touching the file system). `cwd` absent: left out.
std::vector<std::filesystem::path> dotenv_candidates(const std::optional<std::filesystem::path>& dir,
                                                     const std::optional<std::filesystem::path>& cwd);

// Loads each candidate in order into the process environment, setting only
// variables that are not set already (or whose value is not valid UTF-8).
// Missing, unreadable or malformed files are ignored silently; pairs before a
// fault stay set. A value holding a NUL byte counts as a fault.
// Returns the candidates that were read (as absolute paths), which are also
// added to `loaded_dotenv_files`.
std::vector<std::filesystem::path> load_dotenv_files(const std::vector<std::filesystem::path>& candidates);

// Every `.env` file read into this process's environment so far (absolute
// paths, each once): the files holding the secrets the environment now
// holds, which the runtimes the command line builds protect from reads.
std::vector<std::filesystem::path> loaded_dotenv_files();

}  // namespace velk::cli
