#include "policy/set_values.hpp"

#include <algorithm>
#include <cctype>

#include "policy/command_policy.hpp"

namespace velk::policy {
namespace {

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool literal_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("._/+,:@%-").find(c) != std::string_view::npos;
}

// One character of a command's text as the shell reads names in it: with
// quotes taken away and escapes resolved. `literal`: single-quoted or
// escaped, so never the start of an expansion.
struct ReadChar {
  char c;
  std::size_t at;  // its index in the text as written
  bool literal;
};

// The text as the shell reads the names in it: quotes dropped, a backslash
// dropped wherever it stands (inside double quotes too, which only finds
// more names, as eval or read would find them), a backslash and line break
// dropped together. None when a quote is left open.
std::optional<std::vector<ReadChar>> as_names_read(std::string_view text) {
  std::vector<ReadChar> out;
  enum class Quote { None, Single, Double } quote = Quote::None;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (quote == Quote::Single) {
      if (c == '\'') quote = Quote::None;
      else out.push_back({c, k, true});
      continue;
    }
    if (c == '\\') {
      if (k + 1 < text.size() && text[k + 1] != '\n') out.push_back({text[k + 1], k + 1, true});
      ++k;
      continue;
    }
    if (c == '\'' && quote == Quote::None) {
      quote = Quote::Single;
    } else if (c == '"') {
      quote = quote == Quote::Double ? Quote::None : Quote::Double;
    } else {
      out.push_back({c, k, false});
    }
  }
  if (quote != Quote::None) return std::nullopt;
  return out;
}

// Words that may give a name a value, or change how the shell splits a
// value or evaluates a name, in any of their spellings: the builtins that
// assign a name they are given (also glued to an option, as in
// `printf -vx` or `read -ax`), run a text, or change the shell's options;
// IFS itself. Found as whole names in the text as the shell reads it.
constexpr std::string_view kChangers[] = {
    "IFS",    "read",   "mapfile", "readarray", "printf",  "declare", "typeset", "local", "export",
    "readonly", "unset", "getopts", "let",      "eval",    "source",  "for",     "select", "set",
    "shopt",  "enable", "wait",    "compgen",   "coproc",  "trap",    "alias",   "fc",     "history"};

bool blank_or_operator(char c) { return std::string_view(" \t\n;&|()<>{}").find(c) != std::string_view::npos; }

// Whether the word of `read` spanning [from, to) stands alone.
bool whole_word(const std::vector<ReadChar>& read, std::size_t from, std::size_t to) {
  return (from == 0 || blank_or_operator(read[from - 1].c)) && (to == read.size() || blank_or_operator(read[to].c));
}

}  // namespace

std::optional<std::vector<std::string>> with_values_set_first(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
  const std::size_t name_start = i;
  if (i >= command.size() || !std::islower(static_cast<unsigned char>(command[i]))) return std::nullopt;
  while (i < command.size() && name_char(command[i]) && !std::isupper(static_cast<unsigned char>(command[i]))) ++i;
  const std::string_view name = command.substr(name_start, i - name_start);
  if (i >= command.size() || command[i] != '=') return std::nullopt;
  const std::size_t value_start = ++i;
  while (i < command.size() && literal_char(command[i])) ++i;
  const std::string_view value = command.substr(value_start, i - value_start);
  if (value.empty()) return std::nullopt;
  while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
  // Only a separator after which the rest surely runs with the value set
  // (an assignment that fails, to a read-only name, ends the whole line).
  if (command.substr(i).starts_with("&&") && !command.substr(i).starts_with("&&&")) {
    i += 2;
  } else if (i < command.size() && (command[i] == '\n' || command[i] == ';') && !command.substr(i).starts_with(";;") &&
             !command.substr(i).starts_with(";&")) {
    i += 1;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = command.substr(i);
  // Texts whose quoting this walk does not follow: substitutions (quotes
  // start again inside them), $'…', here-documents, escaped dollars.
  for (std::string_view hard : {"$(", "`", "<(", ">(", "$'", "<<", "\\$"}) {
    if (rest.find(hard) != std::string_view::npos) return std::nullopt;
  }
  // The rest as the shell reads names in it. Every mention of the name,
  // however spelled (`a\\b`, `"ab"`, `a'b'`), must be a plain use of its
  // value; nothing may assign a name it is given, run a text, evaluate a
  // name as arithmetic or change how the value splits.
  const auto read = as_names_read(rest);
  if (!read) return std::nullopt;
  std::vector<std::pair<std::size_t, std::size_t>> uses;
  // A use: $x or ${x}, written plainly (no quote or escape inside it).
  auto plain = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      if ((*read)[k].literal || (k > from && (*read)[k].at != (*read)[k - 1].at + 1)) return false;
    }
    return true;
  };
  for (std::size_t k = 0; k < read->size();) {
    if (!name_char((*read)[k].c)) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < read->size() && name_char((*read)[end].c)) ++end;
    std::string word;
    for (std::size_t j = k; j < end; ++j) word.push_back((*read)[j].c);
    if (word == name) {
      const char after = end < read->size() ? (*read)[end].c : '\0';
      if (k >= 1 && (*read)[k - 1].c == '$' && plain(k - 1, end) && !(k >= 2 && (*read)[k - 2].c == '$') &&
          after != '=' && after != '+' && after != '[') {
        uses.emplace_back((*read)[k - 1].at, name.size() + 1);
      } else if (k >= 2 && (*read)[k - 1].c == '{' && (*read)[k - 2].c == '$' && after == '}' &&
                 plain(k - 2, end + 1)) {
        uses.emplace_back((*read)[k - 2].at, name.size() + 3);
      } else {
        return std::nullopt;
      }
    } else if (std::find(std::begin(kChangers), std::end(kChangers), word) != std::end(kChangers)) {
      return std::nullopt;
    }
    // Any other assignment: the name may be a reference to this one, made
    // by an earlier command (declare -n).
    if ((k == 0 || blank_or_operator((*read)[k - 1].c)) && end < read->size() &&
        ((*read)[end].c == '=' || ((*read)[end].c == '+' && end + 1 < read->size() && (*read)[end + 1].c == '='))) {
      return std::nullopt;
    }
    k = end;
  }
  if (uses.empty()) return std::nullopt;
  std::size_t next_use = 0;
  for (std::size_t k = 0; k < read->size(); ++k) {
    const ReadChar& r = (*read)[k];
    if (next_use < uses.size() && r.at == uses[next_use].first) ++next_use;
    // Any other expansion: its value, decided when the shell runs, may
    // name the variable (read $v) or evaluate one (a name holding "x=1").
    else if (r.c == '$' && !r.literal) return std::nullopt;
    // [[ ]] and (( )) evaluate names as arithmetic, and so does a subscript
    // (a[i]=…, test -v 'a[i]'); a source (.) runs a file; a tilde before a
    // use reads the value as a user's name.
    if (r.c == '[' && (k + 1 < read->size() && (*read)[k + 1].c == '[')) return std::nullopt;
    if (r.c == '[' && k > 0 && name_char((*read)[k - 1].c)) return std::nullopt;
    if (r.c == '(' && k + 1 < read->size() && (*read)[k + 1].c == '(') return std::nullopt;
    if (r.c == '~' && !r.literal) return std::nullopt;
    if (r.c == '.' && whole_word(*read, k, k + 1)) return std::nullopt;
    if (r.c == '-' && k + 2 <= read->size() && k + 1 < read->size() &&
        ((*read)[k + 1].c == 'v' || (*read)[k + 1].c == 'R') && whole_word(*read, k, k + 2)) {
      return std::nullopt;
    }
  }
  // A replaced text longer than the judge reads (a long value used many
  // times) is not built: the command is judged as written.
  std::size_t replaced = i + rest.size();
  for (const auto& use : uses) {
    replaced = replaced - use.second + value.size();
    if (replaced > kMaxJudgedCommandBytes) return std::nullopt;
  }
  std::string lower(value), upper(value), capital;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  capital = lower;
  capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
  std::vector<std::string> out, values;
  for (const std::string& v : {std::string(value), lower, upper, capital}) {
    if (std::find(values.begin(), values.end(), v) != values.end()) continue;
    values.push_back(v);
    std::string text(command.substr(0, i));
    std::size_t from = 0;
    for (const auto& [at, len] : uses) {
      text.append(rest.substr(from, at - from));
      text.append(v);
      from = at + len;
    }
    text.append(rest.substr(from));
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace velk::policy
