// The paths that `file:` URLs name, read as the programs that fetch URLs
// read them.
#pragma once

#include <vector>

#include "policy/shell_words.hpp"

namespace velk::policy {

// For every "file:" (any case) in `word`, the path the URL from there to the
// word's end names, as a word whose parts say what is literal:
// - the word is first expanded as curl expands a URL ("{a,b}", "{n}",
//   "[a-z]", "[1-10]"; see url_globs.hpp);
// - an authority after "//" (empty, "localhost", a user or any host) is
//   passed over, the path starts at the "/" that follows;
// - a query ("?...") and a fragment ("#...") are cut off; the path with them
//   kept is given too, for readers that take them as names;
// - percent escapes are decoded into literal characters (%2e is ".").
// A part of the word whose value is known only when the shell runs ends the
// path with that unknown part: the URL is judged by its known beginning. A
// word whose known text ends in the beginning of "file:" ("fi$(...)") or
// expands past the bound gives a path that begins unknown. Nothing for a
// word that holds no "file:". The words' text is the path. `glob_bytes` is
// what the globs may still make (see curl_glob_texts); past it the word
// expands past the bound.
std::vector<ShellWord> file_url_paths(const ShellWord& word, std::size_t& glob_bytes);

}  // namespace velk::policy
