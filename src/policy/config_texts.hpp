// Config texts as curl's -K reads them: one option a line, the words it
// reads from each.
#pragma once

#include <vector>

#include "policy/shell_words.hpp"

namespace velk::policy {

// The words of a config text as curl's -K reads it, line by line: the
// option's name (a value may be glued to it: "-d@x") and its value, after
// blanks, "=" or ":", bare up to a blank or in double quotes with backslash
// escapes; a line starting with "#" is a comment. A part whose value is
// known only when the shell runs stays in the word it stands in.
std::vector<ShellWord> curl_config_words(const std::vector<WordPart>& text);

}  // namespace velk::policy
