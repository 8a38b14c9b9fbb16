/*
 * Translates globs into RE2 expressions once, so that later matches only run the compiled
 * expression against the whole text.
 */
#include "policy/policy_glob.hpp"

#include <re2/re2.h>

namespace velk::policy {

// A CompiledGlob that holds no expression matches nothing.
bool CompiledGlob::matches(std::string_view text) const { return re && RE2::FullMatch(text, *re); }

std::optional<CompiledGlob> compile_policy_glob(std::string_view pattern) {
  std::string expr = "(?i)^";
  for (char c : pattern) {
    switch (c) {
      case '*': expr += ".*"; break;
      case '?': expr += "."; break;
      // Escaped, these stand for themselves, so brackets form no class and a backslash escapes
      // nothing: a.b* becomes (?i)^a\.b.*$.
      case '$': case '(': case ')': case '+': case '.': case '[': case '\\':
      case ']': case '^': case '{': case '|': case '}':
        expr.push_back('\\');
        expr.push_back(c);
        break;
      default: expr.push_back(c);
    }
  }
  expr += "$";
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, opts);
  if (!re->ok()) return std::nullopt;
  return CompiledGlob{std::string(pattern), std::move(re)};
}

std::vector<CompiledGlob> compile_list(const std::vector<std::string>& patterns) {
  std::vector<CompiledGlob> out;
  for (const std::string& p : patterns) {
    // Entries after a pattern that does not compile move up, so source, not position, tells which
    // pattern an entry came from.
    if (auto g = compile_policy_glob(p)) out.push_back(std::move(*g));
  }
  return out;
}

// An empty list matches nothing.
bool any_match(const std::vector<CompiledGlob>& list, std::string_view text) {
  for (const CompiledGlob& g : list) {
    if (g.matches(text)) return true;
  }
  return false;
}

}  // namespace velk::policy
