// The paths that `file:` URLs name, read as the programs that fetch URLs
// read them.
#pragma once

#include <vector>

#include "policy/shell_words.hpp"

namespace velk::policy {

// For every "file:" (any case) in `word`'s known text, the path the URL from
// there to the word's end names, as a word whose parts say what is literal:
// - an authority after "//" (empty, "localhost", a user or any host) is
//   passed over, the path starts at the "/" that follows;
// - a query ("?...") and a fragment ("#...") are cut off; the path with them
//   kept is given too, for readers that take them as names;
// - percent escapes are decoded into literal characters (%2e is ".");
// - the URL globs of the fetching programs stay globs: "{a,b}" as braces,
//   a letter range "[a-z]" as a bracket; a number range "[1-10]" as "*".
// Nothing for a word that holds no "file:". The words' text is the path.
std::vector<ShellWord> file_url_paths(const ShellWord& word);

}  // namespace velk::policy
