// What printf and echo write, read as bash's builtins print it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "policy/shell_words.hpp"

namespace velk::policy {

// What printf and echo of one command may print, in all; past it what they
// print is unknown.
inline constexpr std::size_t kPrintedBudget = 1 << 16;

// What `printf` or `echo` writes of `args` (the words after the program), as
// one word: printf's format with its backslash escapes ("\x2e", "\056") and
// "%%" read, each conversion filled with the next argument (the format used
// again while arguments are left, within a bound); echo's words joined by
// blanks, read with -e's escapes. From a part known only when the shell runs
// on, the rest is one unknown part. None for any other program, or for
// options the builtin would refuse. `budget` is what may still be printed
// for the command (kPrintedBudget at its start), reduced by what this prints;
// what is past it, or padded wider than it, is an unknown part.
std::optional<ShellWord> printed_text(std::string_view program, const std::vector<ShellWord>& args,
                                      std::size_t& budget);

}  // namespace velk::policy
