// How curl reads the words it is given, past the shell: its URL globs
// ("{a,b}" lists, "[a-z]" and "[1-10]" ranges, in a URL and in the name of
// an upload) and the option lines of a config text (-K).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/shell_words.hpp"

namespace velk::policy {

// The texts curl's globbing makes of `text`, in its order: a list "{a,b}"
// (one element too, "{n}"), a letter range "[a-z]" or a number range
// "[1-10]", "[01-10]" (zero-padded), each with an optional ":step"; a
// backslash before a bracket or brace keeps it. `text` alone when it holds
// no glob, or a malformed one (curl then refuses the URL). None when they
// would be more than `limit`, or take more than `bytes` (their bytes, and a
// word's upkeep for each); else `bytes` is reduced by what they take. The
// callers share one `bytes` for a whole command (kGlobBudget), so that what
// a command's globs make is bounded in all.
std::optional<std::vector<std::string>> curl_glob_texts(std::string_view text, std::size_t limit,
                                                        std::size_t& bytes);
// What the curl globs of one command may make, in all.
inline constexpr std::size_t kGlobBudget = 1 << 20;
// What printf and echo of one command may print, in all; past it what they
// print is unknown.
inline constexpr std::size_t kPrintedBudget = 1 << 16;

// The words of a config text as curl's -K reads it, line by line: the
// option's name (a value may be glued to it: "-d@x") and its value, after
// blanks, "=" or ":", bare up to a blank or in double quotes with backslash
// escapes; a line starting with "#" is a comment. A part whose value is
// known only when the shell runs stays in the word it stands in.
std::vector<ShellWord> curl_config_words(const std::vector<WordPart>& text);

// The body of the here-documents that follow the first line of `segment`,
// as one word: as written when `literal` (a quoted delimiter), else with
// the expansions the shell makes in it as unknown parts.
ShellWord here_document_text(std::string_view segment, bool literal);

// Adds to `words` what curl reads in them past the shell: the texts its
// URL globs make of each word that is no "scheme://" URL (an upload's name:
// curl -T '.e{n}v'; a word past the bound, as one of unknown value), and
// the words of each config text in `carried`, read the same way. The URLs
// are read by file_url_paths.
// `glob_bytes` is what the globs may still make (see curl_glob_texts).
void curl_read_words(std::vector<ShellWord>& words, const std::vector<ShellWord>& carried, std::size_t& glob_bytes);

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

// A word made of `parts`: its text and raw form their characters joined.
ShellWord word_of_parts(std::vector<WordPart> parts);

}  // namespace velk::policy
