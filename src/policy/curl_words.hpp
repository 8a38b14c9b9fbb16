// What curl reads in its words past the shell: the texts its URL globs make
// and the words of the config texts it is given.
#pragma once

#include <cstddef>
#include <vector>

#include "policy/shell_words.hpp"

namespace velk::policy {

// Adds to `words` what curl reads in them past the shell: the texts its
// URL globs make of each word that is no "scheme://" URL (an upload's name:
// curl -T '.e{n}v'; a word past the bound, as one of unknown value), and
// the words of each config text in `carried`, read the same way. The URLs
// are read by file_url_paths.
// `glob_bytes` is what the globs may still make (see curl_glob_texts).
void curl_read_words(std::vector<ShellWord>& words, const std::vector<ShellWord>& carried, std::size_t& glob_bytes);

}  // namespace velk::policy
