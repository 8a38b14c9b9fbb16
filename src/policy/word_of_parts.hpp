// A word built from its parts, for texts the judge reads past the shell
// (a config text, a here-document's body, what printf writes, a URL's path).
#pragma once

#include <vector>

#include "policy/shell_words.hpp"

namespace velk::policy {

// A word made of `parts`: its text and raw form their characters joined.
ShellWord word_of_parts(std::vector<WordPart> parts);

}  // namespace velk::policy
