// The body of a here-document as the shell hands it to the command.
#pragma once

#include <string_view>

#include "policy/shell_words.hpp"

namespace velk::policy {

// The body of the here-documents that follow the first line of `segment`,
// as one word: as written when `literal` (a quoted delimiter), else with
// the expansions the shell makes in it as unknown parts.
ShellWord here_document_text(std::string_view segment, bool literal);

}  // namespace velk::policy
