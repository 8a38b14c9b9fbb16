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

// A use of the name at `at` in `rest` ($x, ${x}): its start and length, or
// none when the mention is something else (an assignment, an operand, ${x:-…}).
std::optional<std::pair<std::size_t, std::size_t>> use_at(std::string_view rest, std::size_t at, std::size_t len) {
  const std::size_t end = at + len;
  // ($$x is the shell's process id and a letter.)
  if (at >= 1 && rest[at - 1] == '$') {
    if (at >= 2 && rest[at - 2] == '$') return std::nullopt;
    return std::pair{at - 1, len + 1};
  }
  if (at >= 2 && rest[at - 1] == '{' && rest[at - 2] == '$' && end < rest.size() && rest[end] == '}') {
    return std::pair{at - 2, len + 3};
  }
  return std::nullopt;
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
  std::vector<std::pair<std::size_t, std::size_t>> uses;
  enum class Quote { None, Single, Double } quote = Quote::None;
  for (std::size_t k = 0; k < rest.size(); ++k) {
    const char c = rest[k];
    if (quote == Quote::Single) {
      if (c == '\'') quote = Quote::None;
      else if (rest.substr(k).starts_with(name)) return std::nullopt;
      continue;
    }
    if (c == '\\') {
      ++k;
      continue;
    }
    if (quote == Quote::None && c == '\'') {
      quote = Quote::Single;
      continue;
    }
    if (c == '"') {
      quote = quote == Quote::Double ? Quote::None : Quote::Double;
      continue;
    }
    if (!rest.substr(k).starts_with(name) || (k > 0 && name_char(rest[k - 1]))) continue;
    const std::size_t end = k + name.size();
    if (end < rest.size() && name_char(rest[end])) continue;
    auto use = use_at(rest, k, name.size());
    if (!use) return std::nullopt;
    uses.push_back(*use);
    k = end - 1;
  }
  if (uses.empty() || quote != Quote::None) return std::nullopt;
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
