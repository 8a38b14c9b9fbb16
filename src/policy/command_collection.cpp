#include "policy/command_collection.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/utf8.hpp"
#include "policy/builtin_rules.hpp"
#include "policy/fork_bomb.hpp"
#include "policy/program_table.hpp"
#include "policy/rule_targets.hpp"
#include "policy/shell_lexer.hpp"

namespace velk::policy {
namespace {

constexpr int kMaxDepth = 10;

// The bytes of the texts read inside a command past which the rest are
// left to a person: each is read whole, and a few hundred long ones would
// hold more memory than a judgment may take. The texts the shell runs
// (substitutions, command lines handed on, functions) and those judged for
// refusals only (later commands, commands in another program's text) each
// have their own, so that what the shell runs is read alike with or without
// the refusing rules' texts.
constexpr std::size_t kMaxInnerBytes = 8 * 1024 * 1024;


// A shell at words[k] given -c among the options that follow it.
bool shell_with_command(const std::vector<ShellWord>& words, std::size_t k) {
  for (std::size_t j = k + 1; j < words.size() && !words[j].unknown(); ++j) {
    const std::string& t = words[j].text;
    if (t == "--" || t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
    if (t[1] != '-' && t.find('c', 1) != std::string::npos) return true;
  }
  return false;
}

// A word with glob characters that may expand to the name of a rule's
// program or of a deny pattern's first word. A name made of "*" alone
// ("*", "dir/*") is every name there, as everyday arguments are
// ("cp * out/"), and starts no command.
bool may_name_rule_program(const ShellWord& w, const std::vector<CompiledGlob>& programs) {
  if (!w.glob) return false;
  const std::size_t slash = w.text.rfind('/');
  const std::string_view base = std::string_view(w.text).substr(slash == std::string::npos ? 0 : slash + 1);
  if (base.find_first_not_of('*') == std::string_view::npos) return false;
  for (std::string_view p : rule_program_names()) {
    if (glob_may_name(w, p)) return true;
  }
  for (const CompiledGlob& g : programs) {
    if (g.source.find_first_of("*?") == std::string::npos && glob_may_name(w, g.source)) return true;
  }
  return false;
}

// More later commands in one simple command than this leave it to a person.
constexpr std::size_t kMaxLaterCommands = 32;

// Every launcher hands the words after it to the program it starts, so a
// word after the first that names the program of a built-in rule (or the
// program of a deny pattern) starts a command of its own: the words from
// there on. None when there are too many to judge.
std::optional<std::vector<std::string>> later_commands(const CommandReading& r,
                                                       const std::vector<CompiledGlob>& programs) {
  const auto& words = r.command.words;
  // Where they start, counted before any is built: each holds the words
  // after it, and a row of too many is not built at all.
  std::vector<std::size_t> starts_at;
  std::size_t count = 0;
  // `test` and `[` compare their words and run none of them (a lone "["
  // matches nothing as a glob: bash keeps it).
  const bool tests_only = !r.program_unknown && r.program_index < words.size() &&
                          (words[r.program_index].raw == "test" || words[r.program_index].raw == "[");
  for (std::size_t k = 1; k < words.size(); ++k) {
    if (k == r.program_index) continue;
    const std::string base = words[k].unknown() ? std::string() : program_base_name(words[k].text);
    // A word whose value is decided when the shell runs may name any program.
    bool starts = (words[k].unknown() && !(tests_only && k > r.program_index)) || is_rule_program(base) || may_name_rule_program(words[k], programs) ||
                  (is_shell_program(base) && shell_with_command(words, k));
    for (std::size_t g = 0; !starts && g < programs.size(); ++g) {
      starts = programs[g].matches(words[k].text) || programs[g].matches(base);
    }
    if (!starts) continue;
    if (count + 2 > kMaxLaterCommands) return std::nullopt;
    count += words[k].brace_expansion ? 2 : 1;
    starts_at.push_back(k);
  }
  std::vector<std::string> out;
  for (const std::size_t k : starts_at) {
    std::string rest;
    for (std::size_t j = k + 1; j < words.size(); ++j) rest += " " + words[j].raw;
    out.push_back(words[k].raw + rest);
    // {rm,-rf,/} becomes several words: read them with the braces and commas
    // taken for blanks (close enough to find a rule's words).
    if (words[k].brace_expansion) {
      std::string spread = words[k].text;
      for (char& c : spread) {
        if (c == '{' || c == '}' || c == ',') c = ' ';
      }
      out.push_back(spread + rest);
    }
  }
  return out;
}


bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '/' || c == '+';
}

// Boundaries in one text past this many leave it to a person.
constexpr std::size_t kMaxTokenStarts = 256;

// A text another program may run is read in that program's syntax, which
// this reading does not know: every place where a token starts after any
// other character (a quote, a brace, "!", "(") and that token names the
// program of a built-in rule or a deny pattern starts a command there. Each
// such command is taken to the end of its line, and also up to the first
// quote, bracket or operator. None when there are too many to judge.
std::optional<std::vector<std::string>> commands_at_token_starts(std::string_view text,
                                                                 const std::vector<CompiledGlob>& programs,
                                                                 std::size_t bytes_left) {
  std::vector<std::string> out;
  std::size_t found = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_token_char(text[i]) || (i > 0 && is_token_char(text[i - 1]))) continue;
    std::size_t end = i;
    while (end < text.size() && is_token_char(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    const std::string base = program_base_name(token);
    bool starts = is_rule_program(base);
    for (std::size_t g = 0; !starts && g < programs.size(); ++g) {
      starts = programs[g].matches(token) || programs[g].matches(base);
    }
    if (!starts) continue;
    if (++found > kMaxTokenStarts) return std::nullopt;
    std::size_t line_end = text.find('\n', i);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::size_t stop = text.find_first_of("\"'`;|&(){}[]<>\n", end);
    const bool cut = stop != std::string_view::npos && stop < line_end;
    const std::size_t bytes = (line_end - i) + (cut ? stop - i : 0);
    if (bytes > bytes_left) return std::nullopt;
    bytes_left -= bytes;
    out.emplace_back(text.substr(i, line_end - i));
    if (cut) out.emplace_back(text.substr(i, stop - i));
  }
  return out;
}

// What a text hashes: each name to the program the shell then runs for it
// (none where that program cannot be read); `unreadable` when a name
// hashed, or the table itself, cannot be read.
struct Hashes {
  std::vector<std::pair<std::string, std::optional<std::string>>> names;
  bool unreadable = false;
};

constexpr std::string_view kHashTable = "BASH_CMDS";

// hash [-lrdt] [-p PATH] NAME...: with -p, each NAME runs PATH.
void read_hash_builtin(const CommandReading& r, Hashes& out) {
  const auto& words = r.command.words;
  std::optional<std::optional<std::string>> path;  // set by -p; inside, none when unknown
  std::size_t k = r.program_index + 1;
  for (; k < words.size(); ++k) {
    const ShellWord& w = words[k];
    if (w.unknown()) {
      out.unreadable = true;
      return;
    }
    if (w.text == "--") {
      ++k;
      break;
    }
    if (w.text.size() < 2 || w.text[0] != '-') break;
    for (std::size_t j = 1; j < w.text.size(); ++j) {
      if (w.text[j] != 'p') continue;
      if (j + 1 < w.text.size()) {
        path = std::optional<std::string>(w.text.substr(j + 1));
      } else if (k + 1 < words.size()) {
        ++k;
        path = words[k].unknown() ? std::optional<std::string>() : std::optional<std::string>(words[k].text);
      }
      break;
    }
  }
  if (!path) return;
  for (; k < words.size(); ++k) {
    if (words[k].unknown()) {
      out.unreadable = true;
      return;
    }
    out.names.emplace_back(words[k].text, *path);
  }
}

// A word that writes the table: BASH_CMDS[NAME]=PATH (with += the path is
// what the entry held and more), BASH_CMDS=([NAME]=PATH ...) and
// BASH_CMDS+=(...). Any other mention of the table (a reference to it, a
// read into it, an expansion that assigns it) is unreadable.
void read_hash_table_word(const ShellWord& w, Hashes& out) {
  const std::string& t = w.text;
  if (t.find(kHashTable) == std::string::npos) return;
  if (w.unknown() || !t.starts_with(kHashTable)) {
    out.unreadable = true;
    return;
  }
  std::string_view rest = std::string_view(t).substr(kHashTable.size());
  auto entry = [&](std::string_view e) {
    // [NAME]=PATH or [NAME]+=PATH
    const std::size_t close = e.find(']');
    if (!e.starts_with('[') || close == std::string_view::npos || close + 1 >= e.size()) return false;
    const std::string_view name = e.substr(1, close - 1);
    std::string_view value = e.substr(close + 1);
    const bool append = value.starts_with("+=");
    if (!append && !value.starts_with('=')) return false;
    value.remove_prefix(append ? 2 : 1);
    out.names.emplace_back(std::string(name), append ? std::nullopt : std::optional<std::string>(value));
    return true;
  };
  if (rest.starts_with('[')) {
    if (!entry(rest)) out.unreadable = true;
    return;
  }
  if (rest.starts_with("+=")) rest.remove_prefix(1);
  if (!rest.starts_with("=(") || !rest.ends_with(')')) {
    out.unreadable = true;
    return;
  }
  rest = rest.substr(2, rest.size() - 3);
  std::size_t k = 0;
  while (k < rest.size()) {
    while (k < rest.size() && (rest[k] == ' ' || rest[k] == '\t' || rest[k] == '\n')) ++k;
    std::size_t end = k;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n') ++end;
    if (end > k && !entry(rest.substr(k, end - k))) {
      out.unreadable = true;
      return;
    }
    k = end;
  }
}

// What the simple commands the shell runs (the pieces judged whole) hash.
Hashes hashes_of(const Collected& c) {
  Hashes out;
  for (const Piece& p : c.pieces) {
    if (p.judged != Judged::Whole) continue;
    const CommandReading& r = p.reading;
    if (r.program_index < r.command.words.size() && !r.program_unknown && r.program == "hash") read_hash_builtin(r, out);
    for (const ShellWord& w : r.command.words) read_hash_table_word(w, out);
    for (const ShellRedirection& redirection : r.command.redirections) read_hash_table_word(redirection.target, out);
    // (a spelling whose words do not show the table: a person decides)
    bool shown = false;
    for (const ShellWord& w : r.command.words) shown = shown || w.text.find(kHashTable) != std::string::npos;
    for (const ShellRedirection& redirection : r.command.redirections) {
      shown = shown || redirection.target.text.find(kHashTable) != std::string::npos;
    }
    if (!shown && p.text.find(kHashTable) != std::string::npos) out.unreadable = true;
  }
  return out;
}

// The simple command of `p` with its program word replaced by `program`:
// the words before it and after it, and its redirections, as written.
std::string with_program(const Piece& p, std::string_view program) {
  const auto& words = p.reading.command.words;
  std::string out;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (!out.empty()) out.push_back(' ');
    out += k == p.reading.program_index ? quote_shell_value(program, ShellPlace::Word) : words[k].raw;
  }
  for (const ShellRedirection& r : p.reading.command.redirections) out += " " + r.fd + r.op + " " + r.target.raw;
  return out;
}

}  // namespace

Collected collect(std::string_view written, const std::vector<CompiledGlob>* programs) {
  // The shell drops NUL bytes from what it reads ("r\0m" runs rm): the
  // command is read as the shell will read it.
  std::string without_nul(written);
  std::erase(without_nul, '\0');
  const std::string_view command = without_nul;
  Collected c;
  std::unordered_set<std::string> seen_whole;
  std::unordered_set<std::string> seen_refusal;
  // True when `text` was already judged as thoroughly as `judged` asks; marks it.
  auto seen = [&](const std::string& text, Judged judged) {
    if (judged == Judged::Whole) return !seen_whole.insert(text).second;
    return seen_whole.contains(text) || !seen_refusal.insert(text).second;
  };
  struct Entry {
    std::string text;
    int depth;
    Judged judged;
    bool rehashed = false;
  };
  std::vector<Entry> stack;
  stack.push_back({std::string(core::trim_unicode_space(command)), 0, Judged::Whole});
  std::size_t whole_bytes_left = kMaxInnerBytes;
  std::size_t refusal_bytes_left = kMaxInnerBytes;
  std::size_t whole_bomb_budget = kForkBombBudget;
  std::size_t refusal_bomb_budget = kForkBombBudget;
  auto bytes_left = [&](Judged judged) -> std::size_t& {
    return judged == Judged::Whole ? whole_bytes_left : refusal_bytes_left;
  };
  // Something of a text the shell runs is left unread, or of one judged
  // for refusals only.
  auto unsure = [&](Judged judged) {
    c.uncertain = true;
    if (judged == Judged::Whole) c.whole_uncertain = true;
  };
  // The root's segments, each with the piece holding its reading.
  std::unordered_map<std::string, std::size_t> root_pieces;
  auto drain = [&] {
    while (!stack.empty()) {
      Entry e = std::move(stack.back());
      stack.pop_back();
      const bool whole = e.judged == Judged::Whole;
      if (!c.fork_bomb) {
        const Found bomb = fork_bomb(e.text, whole ? whole_bomb_budget : refusal_bomb_budget);
        c.fork_bomb = bomb == Found::Yes;
        if (bomb == Found::Unknown) unsure(e.judged);
      }
      // A text another program runs is read line by line.
      LexedCommand lexed = lex_shell(e.text, e.judged == Judged::Refusal);
      if (whole && lexed.malformed) unsure(e.judged);
      const bool root = e.depth == 0 && !e.rehashed;
      if (root) c.root_malformed = lexed.malformed;
      if (e.depth >= kMaxDepth) {
        if (whole) c.variable = c.variable || lexed.has_variable;
        if (!core::trim_unicode_space(e.text).empty() && !seen(e.text, e.judged)) {
          CommandReading reading = read_command(core::trim_unicode_space(e.text));
          c.pieces.push_back({e.text, std::move(reading), e.judged, e.depth});
          c.pieces.back().rehashed = e.rehashed;
        }
        for (const ShellSegment& s : lexed.segments) {
          const CommandReading r = read_command(s.text);
          if (!s.substitutions.empty() || !r.inner.empty() || !r.command_starts.empty()) unsure(e.judged);
          if (programs && !r.texts.empty()) unsure(Judged::Refusal);
        }
        continue;
      }
      bool piped = false;
      std::optional<std::size_t> piped_from;
      // Which segments hold the text's expansions: each is judged by what its
      // command does with them (see only_prints).
      bool variable_placed = false;
      for (ShellSegment& s : lexed.segments) {
        const bool this_piped = std::exchange(piped, s.separator == "|");
        const std::optional<std::size_t> this_from = std::exchange(piped_from, std::nullopt);
        const bool pipes_on = s.separator.starts_with('|') && s.separator != "||";
        bool variable = whole && lexed.has_variable && lex_shell(s.text).has_variable;
        variable_placed = variable_placed || variable;
        // A function definition's expansions are its body's, judged as a text
        // of its own when the function runs.
        if (variable && defines_function(s.text)) variable = false;
        if (seen(s.text, e.judged)) {
          if (root) {
            const auto found = root_pieces.find(s.text);
            if (found == root_pieces.end()) {
              c.root_malformed = true;
            } else {
              c.roots.push_back({found->second, s.separator});
            }
          }
          // The same command read before, whose output did not go on.
          if (variable && pipes_on) c.variable = true;
          continue;
        }
        CommandReading reading = read_command(s.text);
        if (whole && reading.command.malformed) unsure(e.judged);
        const Judged inner = whole ? Judged::Whole : Judged::Refusal;
        std::vector<std::pair<std::string, Judged>> next;
        for (std::string& t : s.substitutions) next.emplace_back(std::move(t), inner);
        for (const std::string& t : reading.inner) next.emplace_back(t, inner);
        // With what a launcher fills in unknown, a rule may fire on it.
        if (programs) {
          for (const std::string& t : reading.filled) next.emplace_back(t, Judged::LaterCommand);
        }
        for (const std::string& t : reading.command_starts) {
          next.emplace_back(t, inner);
          // The words that will follow are unknown now: "$@" stands for them.
          if (programs) next.emplace_back(t + " \"$@\"", Judged::Refusal);
        }
        if (programs) {
          for (const std::string& t : reading.texts) {
            next.emplace_back(t, Judged::Refusal);
            if (auto starts = commands_at_token_starts(t, *programs, refusal_bytes_left)) {
              for (std::string& command : *starts) next.emplace_back(std::move(command), Judged::Refusal);
            } else {
              unsure(Judged::Refusal);
            }
          }
          if (e.judged != Judged::LaterCommand) {
            // The later commands of a later command are among its own.
            if (auto later = later_commands(reading, *programs)) {
              for (std::string& t : *later) next.emplace_back(std::move(t), Judged::LaterCommand);
            } else {
              unsure(Judged::Refusal);
            }
          }
        }
        c.pieces.push_back({s.text, std::move(reading), e.judged, e.depth, this_piped, this_piped ? this_from : std::nullopt,
                            pipes_on, variable});
        c.pieces.back().rehashed = e.rehashed;
        piped_from = c.pieces.size() - 1;
        if (root) {
          root_pieces.emplace(s.text, c.pieces.size() - 1);
          c.roots.push_back({c.pieces.size() - 1, s.separator});
        }
        for (auto& [t, judged] : next) {
          if (seen_whole.contains(t) || (judged != Judged::Whole && seen_refusal.contains(t))) continue;
          if (t.size() > bytes_left(judged)) {
            unsure(judged);
            continue;
          }
          bytes_left(judged) -= t.size();
          stack.push_back({std::move(t), e.depth + 1, judged, e.rehashed});
        }
      }
      // An expansion no segment holds on its own is judged as before.
      if (whole && lexed.has_variable && !variable_placed) c.variable = true;
    }
  };
  drain();
  // A name the text hashes runs the program it is hashed to, wherever the
  // shell runs it as a program (also before the hash, as a function or a
  // loop may run it after): each such command is read again with that
  // program, the command as written still judged too. A name whose program
  // cannot be read may run any program; a hash that cannot be read may be
  // of any name: a person decides.
  // (each kind its own: a text judged for refusals only is no reason to
  // leave out the same text the shell runs)
  std::unordered_set<std::string> rehashed_whole, rehashed_refusal;
  for (int round = 0; round < kMaxDepth; ++round) {
    const Hashes hashes = hashes_of(c);
    if (hashes.unreadable) unsure(Judged::Whole);
    if (hashes.names.empty()) break;
    const std::size_t pieces = c.pieces.size();
    bool whole_pushed = false;
    for (std::size_t i = 0; i < pieces; ++i) {
      const Piece& p = c.pieces[i];
      const auto& words = p.reading.command.words;
      if (p.reading.program_unknown || p.reading.program_index >= words.size()) continue;
      const std::string& word = words[p.reading.program_index].text;
      if (word.find('/') != std::string::npos) continue;
      for (const auto& [name, program] : hashes.names) {
        if (name != word) continue;
        if (!program) {
          unsure(p.judged);
          continue;
        }
        std::string text = with_program(p, *program);
        auto& rehashed = p.judged == Judged::Whole ? rehashed_whole : rehashed_refusal;
        if (!rehashed.insert(text).second) continue;
        if (text.size() > bytes_left(p.judged)) {
          unsure(p.judged);
          continue;
        }
        bytes_left(p.judged) -= text.size();
        whole_pushed = whole_pushed || p.judged == Judged::Whole;
        stack.push_back({std::move(text), p.depth + 1, p.judged, true});
      }
    }
    if (stack.empty()) break;
    drain();
    if (round + 1 == kMaxDepth) unsure(whole_pushed ? Judged::Whole : Judged::Refusal);
  }
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    const Piece& p = c.pieces[i];
    if (p.variable && !only_prints(c, i) && !only_assigns(c, i)) c.variable = true;
    if (p.judged != Judged::Whole) continue;
    // PATH=…, and the builtins that set or drop a variable they name
    // (printf -v PATH, read PATH, unset PATH, declare -n p=PATH).
    static constexpr std::string_view kNamers[] = {"export", "declare", "typeset", "local", "readonly", "read",
                                                   "printf",  "mapfile", "readarray", "unset", "getopts"};
    const bool namer = std::find(std::begin(kNamers), std::end(kNamers), p.reading.program) != std::end(kNamers);
    for (const ShellWord& w : p.reading.command.words) {
      if (w.text.starts_with("PATH=") || w.text.starts_with("PATH+=") ||
          (namer && (w.text == "PATH" || w.text.ends_with("=PATH") || w.text.ends_with("vPATH")))) {
        c.path_changed = true;
      }
    }
  }
  return c;
}

namespace {


std::string_view name_assigned(std::string_view text) {
  std::size_t k = 0;
  while (k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '_')) ++k;
  if (k == 0 || std::isdigit(static_cast<unsigned char>(text[0]))) return {};
  const std::string_view name = text.substr(0, k);
  if (k < text.size() && text[k] == '+') ++k;
  return k < text.size() && text[k] == '=' ? name : std::string_view();
}

}  // namespace

namespace {

bool name_start(char ch) { return std::isalpha(static_cast<unsigned char>(ch)) || ch == '_'; }
bool name_char(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

// An expansion that only hands on a value: $NAME, $1, $@ and the other
// special parameters, ${NAME}, ${#NAME}, ${NAME:-word} (also -, +, :+) with
// a word of plain characters, or a substitution (judged as a command of its
// own). Not a transformation that runs the value (${x@P}), an arithmetic
// expansion, or an index or offset, which bash evaluates as arithmetic
// (running any substitution a value holds).
bool hands_on_a_value(const WordPart& part) {
  const std::string_view e = part.text;
  if (e.starts_with("$((") || e.starts_with("$[")) return false;
  if (e.starts_with("$(") || e.starts_with("`") || e.starts_with("<(") || e.starts_with(">(")) return true;
  if (e.size() == 2 && e[0] == '$' && std::string_view("@*#?$!-0123456789").find(e[1]) != std::string_view::npos) {
    return true;
  }
  if (e.size() >= 2 && e[0] == '$' && name_start(e[1])) {
    return std::all_of(e.begin() + 2, e.end(), name_char);
  }
  if (!e.starts_with("${") || !e.ends_with('}')) return false;
  std::string_view in = e.substr(2, e.size() - 3);
  if (in.starts_with('#')) in.remove_prefix(1);
  std::size_t k = 0;
  if (!in.empty() && (std::isdigit(static_cast<unsigned char>(in[0])) ||
                      std::string_view("@*#?$!-").find(in[0]) != std::string_view::npos) && in.size() == 1) {
    return true;
  }
  // A name, or a positional parameter's number.
  if (in.empty() || !name_char(in[0])) return false;
  const bool digits = std::isdigit(static_cast<unsigned char>(in[0]));
  while (k < in.size() && (digits ? std::isdigit(static_cast<unsigned char>(in[k])) != 0 : name_char(in[k]))) ++k;
  std::string_view rest = in.substr(k);
  if (rest.empty()) return true;
  if (rest.starts_with(':')) rest.remove_prefix(1);
  if (rest.empty() || (rest[0] != '-' && rest[0] != '+')) return false;
  return rest.substr(1).find_first_of("$`{}[]\\") == std::string_view::npos;
}

bool hands_on_values(const ShellWord& w) {
  return std::all_of(w.parts.begin(), w.parts.end(),
                     [](const WordPart& p) { return p.kind != WordPart::Kind::Unknown || hands_on_a_value(p); });
}

}  // namespace

bool only_assigns(const Collected& c, std::size_t i) {
  const Piece& p = c.pieces[i];
  const CommandReading& r = p.reading;
  const auto& words = r.command.words;
  if (p.judged != Judged::Whole || p.pipes_on || r.shell_unjudged || !r.inner.empty() || !r.command_starts.empty() ||
      !r.command.redirections.empty() || words.empty()) {
    return false;
  }
  std::size_t k = 0;
  if (r.program_index < words.size()) {
    // export NAME=value …: the program must be export itself.
    if (r.program_unknown || r.program != "export" || r.program_index != 0 || words[0].text != "export") return false;
    k = 1;
  }
  for (; k < words.size(); ++k) {
    const ShellWord& w = words[k];
    const std::string_view name = name_assigned(w.text);
    if (name.empty()) {
      // export NAME: a plain name.
      if (r.program_index < words.size() && !w.unknown() && !w.glob && !w.text.empty() &&
          std::all_of(w.text.begin(), w.text.end(),
                      [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; })) {
        continue;
      }
      return false;
    }
    if (!w.unknown()) continue;
    if (w.brace_expansion || !hands_on_values(w)) return false;
    if (name == "PATH") continue;
    // (a prompt set to an unknown value is left to the check, see prompt_unjudged)
    if (name == "PS0" || name == "PS1" || name == "PS2") continue;
    if (is_steering_variable(name)) return false;
  }
  return true;
}

Collected only_whole(Collected&& c) {
  std::vector<std::size_t> moved_to(c.pieces.size(), SIZE_MAX);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    if (c.pieces[i].judged != Judged::Whole) continue;
    moved_to[i] = kept;
    if (kept != i) c.pieces[kept] = std::move(c.pieces[i]);
    ++kept;
  }
  c.pieces.resize(kept);
  // (a piece's input comes from a piece the shell runs, which is kept)
  for (Piece& p : c.pieces) {
    if (p.piped_from) p.piped_from = moved_to[*p.piped_from] == SIZE_MAX ? std::nullopt : std::optional(moved_to[*p.piped_from]);
  }
  for (RootSegment& r : c.roots) r.piece = moved_to[r.piece];
  c.uncertain = c.whole_uncertain;
  return std::move(c);
}

bool sets_hashed_programs(std::string_view text) {
  const Hashes hashes = hashes_of(collect(text, nullptr));
  return hashes.unreadable || !hashes.names.empty();
}

bool defines_function(std::string_view segment) {
  const auto defined = shell_function_definitions(segment, 1);
  if (!defined || defined->size() != 1 || !segment.starts_with(defined->front().name)) return false;
  const std::size_t body = segment.find(defined->front().body);
  return body != std::string_view::npos && !lex_shell(segment.substr(0, body)).has_variable &&
         split_simple_command(segment.substr(0, body)).redirections.empty();
}

bool only_prints(const Collected& c, std::size_t i) {
  static constexpr std::string_view kPrinters[] = {"echo", "printf", "test", "[", "true", "false", ":"};
  const Piece& p = c.pieces[i];
  const CommandReading& r = p.reading;
  const auto& words = r.command.words;
  if (p.judged != Judged::Whole || p.pipes_on || r.program_unknown || r.program_index >= words.size() ||
      std::find(std::begin(kPrinters), std::end(kPrinters), r.program) == std::end(kPrinters) ||
      !r.inner.empty() || !r.command_starts.empty() || !r.supplied_program.empty()) {
    return false;
  }
  // Before the program only the shell's own words: keywords, and builtin or
  // command (a launcher such as xargs or env runs the printing program with
  // words of its own).
  static constexpr std::string_view kShellWords[] = {"if",    "then", "else", "elif", "do",      "while",
                                                     "until", "!",    "{",    "time", "builtin", "command"};
  for (std::size_t k = 0; k < r.program_index; ++k) {
    if (std::find(std::begin(kShellWords), std::end(kShellWords), words[k].raw) == std::end(kShellWords)) return false;
  }
  // (a lone "[" matches nothing as a glob: bash keeps it)
  const ShellWord& program = words[r.program_index];
  if (program.unknown() || (program.glob && program.text != "[") || program.tilde) return false;
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    if (!hands_on_values(words[k])) return false;
    // test -v evaluates an array index as arithmetic.
    if ((r.program == "test" || r.program == "[") && (words[k].text == "-v" || words[k].text == "-R")) return false;
  }
  // printf -v sets a variable (PATH, IFS, ...) to what it prints: its first
  // word decides, and must be known.
  if (r.program == "printf" && r.program_index + 1 < words.size()) {
    const ShellWord& first = words[r.program_index + 1];
    if (first.unknown() || first.text.starts_with("-v")) return false;
  }
  for (const ShellRedirection& redirection : r.command.redirections) {
    if (redirection.writes_file() || redirection.target.unknown() || redirection.op.starts_with("<")) return false;
  }
  return true;
}

}  // namespace velk::policy
