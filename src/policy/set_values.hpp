// Values a command sets before it uses them: `x=README.md; cat "$x"` reads
// README.md, and is judged as the command that names it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::policy {

// When the command's first simple command is an assignment of a plain
// literal to a lower-case name (`x=README.md` followed by ";", "&&" or a
// line break), and nothing after it can change what the name holds or how
// its value splits: the command with each use replaced by the value, once
// for each way a case attribute the shell may give the name (declare -l,
// -u, -c) changes it. None otherwise (the command is judged as written, the
// value unknown). The rest is read as the shell reads names, quotes and
// escapes taken away (`a\b`, `"x"`, `'x'` name x): every mention of the name
// must be a use of its value ($x or ${x}, written plainly), and it may hold
// no other expansion, no IFS, no builtin that assigns a name it is given,
// runs a text or sets options (read, printf, declare, eval, source, set,
// shopt, ...), no arithmetic ([[ ]], (( )), a subscript, test -v) and no
// tilde. A literal holds only characters that no shell reading changes
// (letters, digits and . _ / + , : @ % -), so the replaced text means what
// the expansion does, quoted or not. Also none when the replaced text would
// be longer than the judge reads.
std::optional<std::vector<std::string>> with_values_set_first(std::string_view command);

}  // namespace velk::policy
