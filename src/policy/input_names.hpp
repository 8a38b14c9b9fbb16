// The names a command hands the programs that read names from their input
// (xargs, parallel, tar -T and the like), as the judge can tell them from
// the command's own text and the disk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_collection.hpp"
#include "policy/printed_text.hpp"
#include "policy/shell_words.hpp"

namespace velk::policy {

// What the programs of a command that take names from their input (xargs,
// parallel, tar -T/--files-from, cpio, pax, rsync --files-from, zip -@,
// --files0-from, xz --files, 7z @list) are given there: the names a
// here-string, a here-document, a process substitution or a pipe from
// printf, echo or cat gives them, and the files they read names from.
struct InputNames {
  // Names known now, each as a word of its own.
  std::vector<ShellWord> names;
  // Files whose text is names, as written; read where the shell stands.
  std::vector<ShellWord> lists;
  // Some program reads names from what the judge cannot read now: the
  // output of another program, a descriptor, a list whose name or text the
  // shell decides, the input of the group or shell it runs in.
  bool unknown = false;
  // What printf and echo may still print for the whole command's names, as
  // for the rest of the judge: past it a text is of unknown value.
  std::size_t printed_budget = kPrintedBudget;
};
InputNames input_names(std::string_view command);
// The same of a command already read: collect(command, nullptr).
InputNames input_names(const Collected& read);

// The names a program reading `text` as a list may take from it: the
// text's lines, its NUL-separated names, its blank-separated words with
// quotes and backslashes read as xargs reads them, and each part between
// `delimiter`s. At most `limit`; none when there would be more.
std::optional<std::vector<std::string>> list_names(std::string_view text, std::size_t limit,
                                                   std::optional<char> delimiter = std::nullopt);

}  // namespace velk::policy
