// The operands of the built-in rules read as the paths they are: written
// with "//", "/./" and "..", through symbolic links, or through a process's
// directory, a target is judged by the place it names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/path_lookup.hpp"

namespace velk::policy {

// The names of an absolute path with "//", "." and ".." resolved
// lexically: "/", "//", "/." and "/home/.." have none.
std::vector<std::string_view> absolute_segments(std::string_view path);

// `path` written with its lexically resolved names when it is absolute;
// a relative path as it is.
std::string lexical_path(std::string_view path);

// True when `path` names the root: "/" in any spelling ("//", "/.", "/..",
// "/./") or a glob under it that takes every name ("/*", "//*", "/./**").
bool is_root_target(std::string_view path);

// A relative path that climbs out of the working directory and then takes
// every name ("..", "../..", "../*", "../../.*"): from a shallow enough
// directory it is the root, and only the shell knows where it stands. With
// `cwd_may_be_root` (the command itself moves to a place that may be the
// root), the working directory itself and every name in it (".", "*", "./*")
// too.
bool climbs_to_root(std::string_view path, bool cwd_may_be_root = false);

// Where a rule's target leads: the components before its first glob
// component, or before a plain name that ends it (the entry itself, a link
// included), resolved by `lookup` (lexically without one), the rest
// appended as written.
PathFound target_place(std::string_view path, const PathLookup* lookup);

// What the disk may spend on the globs of one command: past any bound a
// glob is of unknown value.
struct GlobBudget {
  std::size_t names = 4096;     // names taken from listings
  std::size_t bytes = 1 << 20;  // bytes of the paths made
  std::size_t listings = 256;   // directories listed
};

// The paths the shell's pathname expansion makes of the glob `pattern`
// (quoted characters escaped with "\\"), standing in `base` ("" for the
// working directory): each component with glob characters matched against
// the names of the directories before it, wherever in the word it stands
// (so "of=/d?v/sda" matches "of=/dev/sda" below a folder "of="), in byte
// order. Empty when nothing matches (the shell keeps the word as written);
// none when a directory cannot be listed or the budget runs out.
std::optional<std::vector<std::string>> expand_disk_glob(std::string_view pattern, std::string_view base,
                                                         const PathLookup& lookup, GlobBudget& budget);

}  // namespace velk::policy
