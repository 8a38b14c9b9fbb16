// URL globs as curl expands them: "{a,b}" lists, "[a-z]" and "[1-10]"
// ranges, in a URL and in the name of an upload.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace velk::policy
