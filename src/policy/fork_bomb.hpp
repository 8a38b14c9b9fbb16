// The search for a fork bomb: a function that runs itself alongside itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace velk::policy {

// The bytes the search may read in one check: nested definitions make it
// read a body once per enclosing definition.
inline constexpr std::size_t kForkBombBudget = std::size_t{1} << 20;

// Whether a search came to an answer within its budget.
enum class Found { No, Yes, Unknown };

// The fork bomb in any spelling: the textbook form once white space is
// removed, or a function that runs itself, directly or through other
// functions defined in the text, in the background or in a pipeline
// ("x(){ x & x; }", ":(){ :& :; }", "b(){ b|b& }", "g(){ f|f& }; f(){ g; }").
// The definitions are the lexer's (shell_function_definitions), the calls in
// their bodies are read with the command reading the rules use. Each byte
// read is taken from `budget`; Unknown when it ran out first, or when the
// definitions are too many or nest too deep to follow.
Found fork_bomb(std::string_view text, std::size_t& budget);

}  // namespace velk::policy
