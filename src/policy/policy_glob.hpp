// The glob patterns of the policy's lists, compiled once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace velk::policy {

// A compiled glob together with the text it was compiled from.
struct CompiledGlob {
  std::string source;
  std::shared_ptr<const re2::RE2> re;
  bool matches(std::string_view text) const;
};

// Compiles a command glob (`*` any run, `?` one character, no line breaks)
// into an anchored, case-insensitive expression; absent when it does not compile.
std::optional<CompiledGlob> compile_policy_glob(std::string_view pattern);

// The patterns that compile, in order.
std::vector<CompiledGlob> compile_list(const std::vector<std::string>& patterns);

bool any_match(const std::vector<CompiledGlob>& list, std::string_view text);

}  // namespace velk::policy
