#include "runtime/shell_report.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

#include "policy/program_table.hpp"
#include "policy/shell_lexer.hpp"
#include "policy/sourced_files.hpp"
#include "policy/shell_words.hpp"

namespace velk::runtime {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace {


// The report function, for bash only. Until `builtin` is known to be the
// builtin, only special builtins run, in POSIX mode (entered by assigning
// POSIXLY_CORRECT, which runs no command), where they are found before
// functions; a `builtin` function is removed (or, when it cannot be, the
// shell ends) and said as "guard 1". Every status a list can fail with is
// taken in an and-or list, so that neither `set -e` nor an ERR trap acts.
// The variables it writes once the state is read are its own (local): a
// variable of the shell's by the same name, made a reference to another
// (declare -n), would have had that one written behind the report's back.
// Where one of them cannot be made local (read-only), the report is the end
// marker alone: not whole, so the state is unknown.
// The traps are printed as the shell prints them, between two state lines:
// no command substitution, so no fork. The function has the trace
// attribute, so that it sees (and prints) the DEBUG and RETURN traps.
std::string report_function() {
  std::string vars = "\"vars";
  // The steering variables the judge's one list compares with the shell's start.
  for (const policy::SteeringVariable& v : policy::steering_variables()) {
    if (v.compared) vars += fmt::format(" ${{{}[@]@A}}", v.name);
  }
  vars += '"';
  // Few commands and few writes: bash runs this after every command, and
  // its printf writes each line apart, so the lines known before the lists
  // are made into one text (printf -v) written by one echo (-E: no escape
  // read). In POSIX mode with xpg_echo, echo takes no options and reads
  // escapes, so there the text goes through printf %s, a write per line.
  // The end marker is printed from a fixed format, so that no variable a
  // command could change stands between the shell and the line the reader
  // waits for. Standard error gets no marker: what a command wrote there is
  // in its pipe before the marker is printed.
  // The short report is the hashed programs and the end marker alone: the
  // line feed that ends a command's last line, then two lines, written at
  // once by one echo of one word (it follows only a whole report that found
  // echo as it should be).
  return fmt::format(
      "{5}() {{ "
      "if [[ -o posix ]]; then __velk_p=1; else __velk_p=0; POSIXLY_CORRECT=y; fi; "
      "__velk_g=0; if \\export -f builtin 2>/dev/null; then __velk_g=1; \\unset -f builtin 2>/dev/null || \\exit 70; fi; "
      "(( __velk_p )) || \\unset POSIXLY_CORRECT; "
      "if \\builtin local __velk_o __velk_l __velk_w 2>/dev/null; then "
      "if (( __velk_p )) && [[ :$BASHOPTS: = *:xpg_echo:* ]]; then __velk_w=1; else __velk_w=0; fi; "
      "\\builtin printf -v __velk_o \"{0}${{2}}__ %s\\n\" \"guard $__velk_g\" \"pwd ${{PWD[@]@Q}}\" "
      "\"cdpath ${{CDPATH[@]@Q}}\" \"path ${{PATH[@]@Q}}\" \"bashopts ${{BASHOPTS[@]@Q}}\" "
      "\"shellopts ${{SHELLOPTS[@]@Q}}\" \"hashed ${{BASH_CMDS[@]@K}}\" {1}; "
      "if (( __velk_w )); then \\builtin printf %s $'\\n'\"$__velk_o\"; else \\builtin echo -nE $'\\n'\"$__velk_o\"; fi; "
      "\\builtin compgen -A function -P \"{0}${{2}}__ function \" && __velk_l=0 || __velk_l=$?; "
      "\\builtin compgen -a -P \"{0}${{2}}__ alias \" && __velk_l=\"$__velk_l 0\" || __velk_l=\"$__velk_l $?\"; "
      "\\builtin printf -v __velk_o \"{0}${{2}}__ %s\\n\" \"listed $__velk_l\" '{2}'; "
      "if (( __velk_w )); then \\builtin printf %s \"$__velk_o\"; else \\builtin echo -nE \"$__velk_o\"; fi; "
      "\\builtin trap -p; "
      "\\builtin printf '{0}%s__ {3}\\n{0}%s__ end\\n\\n{4}%s__%d\\n' \"$2\" \"$2\" \"$2\" \"$1\"; "
      "else \\builtin printf '\\n{4}%s__%d\\n' \"$2\" \"$1\"; fi; }}; "
      // The short report: its one argument is the id; the command's status
      // is still $? when the function's one command expands its words.
      "{6}() {{ \\builtin echo -nE $'\\n'\"{0}$1__ hashed ${{BASH_CMDS[@]@K}}\"$'\\n'\"{4}$1__$?\"$'\\n'; }}",
      kStateMarkerPrefix, vars, kTrapsOpen, kTrapsClose, kEndMarkerPrefix, kReportFunction, kShortReportFunction);
}

}  // namespace

std::string report_definition() {
  return fmt::format(
      "if [ -n \"${{BASH_VERSION-}}\" ]; then {0} ; \\builtin declare -ft {1}; \\builtin readonly -f {1} {3}; "
      "else {1}() {{ printf '\\n{2}%s__%d\\n' \"$2\" \"$1\"; }}; {3}() {{ printf '\\n{2}%s__%d\\n' \"$1\" \"$?\"; }}; fi",
      report_function(), kReportFunction, kEndMarkerPrefix, kShortReportFunction);
}

std::string wrap_command(std::string_view command, std::string_view id, bool short_report) {
  // Bash reads what it is sent one byte at a time, each byte a read of its
  // socket: no byte more than the framing needs. A command's last line
  // ends before the closing brace; one that ends in a backslash would join
  // the next line, so an empty line follows it.
  const std::string_view close = command.ends_with('\\') ? "\n\n}" : "\n}";
  if (short_report) return fmt::format("{{ :\n{}{}</dev/null;\\{} {}", command, close, kShortReportFunction, id);
  return fmt::format("{{ :\n{}{}</dev/null;\\{} \"$?\" {}", command, close, kReportFunction, id);
}

using policy::is_shell_word;

bool keeps_shell_state(std::string_view command) {
  // Whatever could run code or assign in the shell itself is refused by its
  // characters first: parameter expansions (${x:=v}), arithmetic ($((x=1)),
  // $[ ]), substitutions, groups, functions, here-documents (expanded in
  // the shell), brace-named redirections ({fd}>f) and comments (where the
  // reading of quotes would part from the shell's).
  static constexpr std::string_view kRefused[] = {"${", "$(", "$[", "`", "<(", ">(", "<<", "(", ")", "{", "}", "#"};
  if (command.empty() || command.size() > 4096) return false;
  for (std::string_view r : kRefused) {
    if (command.find(r) != std::string_view::npos) return false;
  }
  for (char c : command) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') return false;
  }
  const policy::LexedCommand lexed = policy::lex_shell(command, true);
  if (lexed.malformed || lexed.segments.empty()) return false;
  for (const policy::ShellSegment& segment : lexed.segments) {
    if (!segment.substitutions.empty()) return false;
    const policy::SimpleCommand c = policy::split_simple_command(segment.text);
    if (c.malformed || !c.groups.empty() || c.words.empty()) return false;
    for (const policy::ShellRedirection& r : c.redirections) {
      if (!r.fd.empty() && !std::all_of(r.fd.begin(), r.fd.end(), [](char d) { return d >= '0' && d <= '9'; })) {
        return false;
      }
    }
    // The command word, as written: no quote, expansion or assignment, so
    // that the name the shell looks up is the one read here.
    const policy::ShellWord& program = c.words.front();
    if (program.quoted || program.expands || (program.glob && program.text != "[") || program.brace || program.tilde ||
        program.raw != program.text || program.text.find('=') != std::string::npos) {
      return false;
    }
    const std::string& name = program.text;
    if (!is_shell_word(name)) continue;
    // Builtins that print or test and change nothing of the shell; printf
    // only without -v, which assigns; test only without a subscript, which
    // it evaluates as arithmetic (test -v 'a[IFS=0]' assigns), nor a word
    // whose value may hold one (test -v "$x").
    if (name == "echo" || name == "true" || name == "false") continue;
    if (name == "test" || name == "[") {
      if (std::none_of(c.words.begin() + 1, c.words.end(),
                       [](const policy::ShellWord& w) { return w.expands || w.raw.find('[') != std::string::npos; })) {
        continue;
      }
      return false;
    }
    if (name == "printf" && (c.words.size() < 2 || !c.words[1].text.starts_with('-'))) continue;
    return false;
  }
  return true;
}

bool takes_short_reports(const SessionReport& now, const ReportReading& reading) {
  if (!now.complete || reading.unreadable || reading.view.unknown) return false;
  if (!now.functions.empty() || !now.aliases.empty()) return false;
  const auto traps = now.values.find("traps");
  if (traps == now.values.end() || !traps->second.empty()) return false;
  // A trace expands PS4 in the shell before each command. In POSIX mode
  // with xpg_echo, echo takes no options and reads escapes: the short
  // report, one echo, would print itself wrong.
  const auto set_opts = now.values.find("shellopts");
  const auto bash_opts = now.values.find("bashopts");
  if (set_opts == now.values.end() || bash_opts == now.values.end()) return false;
  if (set_opts->second.find("xtrace") != std::string::npos) return false;
  return set_opts->second.find("posix") == std::string::npos ||
         bash_opts->second.find("xpg_echo") == std::string::npos;
}


namespace {

// The words of a value as the shell quoted it, de-quoted; none when a word
// holds an expansion (a report never does).
std::optional<std::vector<std::string>> report_words(std::string_view quoted) {
  std::vector<std::string> out;
  if (trim(quoted).empty()) return out;
  const policy::SimpleCommand c = policy::split_simple_command(quoted);
  for (const policy::ShellWord& w : c.words) {
    if (w.unknown() || w.expands) return std::nullopt;
    out.push_back(w.text);
  }
  if (!c.redirections.empty() || c.malformed) return std::nullopt;
  return out;
}

// The hashed programs of a report's "hashed" value (name and path pairs).
std::optional<std::vector<std::pair<std::string, std::string>>> hashed_programs(std::string_view value) {
  const auto words = report_words(value);
  if (!words || words->size() % 2) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t k = 0; k + 1 < words->size(); k += 2) out.emplace_back((*words)[k], (*words)[k + 1]);
  return out;
}

// One de-quoted word; none unless the value is exactly one word or empty.
std::optional<std::string> report_word(const SessionReport& r, const std::string& key) {
  auto it = r.values.find(key);
  if (it == r.values.end()) return std::nullopt;
  auto words = report_words(it->second);
  if (!words || words->size() > 1) return std::nullopt;
  return words->empty() ? std::string() : words->front();
}

std::set<std::string> colon_list(std::string_view text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(':', start), text.size());
    if (end > start) out.emplace(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Options whose change the policy follows or that change nothing of where
// or what a command runs (the reads follow the glob options that widen a
// match). A glob that vanishes (nullglob) and a cd that goes elsewhere than
// it names (cdable_vars, cdspell) are not followed: turning one on makes the
// state unknown.
bool harmless_shopt(std::string_view o) {
  static constexpr std::string_view kHarmless[] = {
      "checkhash", "checkjobs", "checkwinsize", "cmdhist", "complete_fullquote", "direxpand", "dirspell",
      "dotglob", "execfail", "expand_aliases", "extglob", "failglob", "force_fignore", "globstar",
      "gnu_errfmt", "histappend", "histreedit", "histverify", "hostcomplete", "huponexit", "inherit_errexit",
      "lastpipe", "lithist", "localvar_inherit", "localvar_unset", "mailwarn", "no_empty_cmd_completion",
      "nocaseglob", "nocasematch", "progcomp", "progcomp_alias", "promptvars", "shift_verbose",
      "sourcepath", "varredir_close", "noexpand_translation"};
  return std::find(std::begin(kHarmless), std::end(kHarmless), o) != std::end(kHarmless);
}

bool harmless_set_option(std::string_view o) {
  static constexpr std::string_view kHarmless[] = {
      "allexport", "braceexpand", "emacs", "errexit", "errtrace", "functrace", "hashall", "history",
      "ignoreeof", "monitor", "noclobber", "noexec", "noglob", "nolog", "notify", "nounset", "physical",
      "pipefail", "verbose", "vi", "xtrace"};
  return std::find(std::begin(kHarmless), std::end(kHarmless), o) != std::end(kHarmless);
}

// True when an option outside `harmless` is on in one list and not the other.
bool options_changed(const std::string& start, const std::string& now, bool (*harmless)(std::string_view)) {
  const auto a = colon_list(start), b = colon_list(now);
  for (const auto& o : a) {
    if (!b.contains(o) && !harmless(o)) return true;
  }
  for (const auto& o : b) {
    if (!a.contains(o) && !harmless(o)) return true;
  }
  return false;
}

// The path the shell's PATH search finds for `name` from `cwd`, or empty.
std::string path_search(const std::string& path_var, const std::string& name, const std::string& cwd) {
  std::size_t start = 0;
  while (start <= path_var.size()) {
    const std::size_t end = std::min(path_var.find(':', start), path_var.size());
    std::string dir = path_var.substr(start, end - start);
    start = end + 1;
    const std::string shown = (dir.empty() ? std::string(".") : dir) + "/" + name;
    const std::string real = shown.starts_with('/') ? shown : cwd + "/" + shown;
    struct stat st {};
    if (::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(real.c_str(), X_OK) == 0) return shown;
  }
  return {};
}

// Whether the steering variables stand as the shell started, but for a
// prompt string that only gained a plain beginning (a virtual environment's
// "(venv) "): the other variables' reports the same, and the prompt's new
// value its old one behind text that holds nothing a prompt expands.
bool steering_unchanged(const std::string& start, const std::string& now) {
  if (start == now) return true;
  const auto a = report_words(start), b = report_words(now);
  if (!a || !b) return false;
  // Each variable is reported as `declare <flags> NAME=value`.
  auto prompt = [](std::vector<std::string>& words) -> std::optional<std::string> {
    for (std::size_t k = 2; k < words.size(); ++k) {
      if (!words[k].starts_with("PS1=") || words[k - 2] != "declare") continue;
      std::string value = words[k].substr(4);
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(k - 2), words.begin() + static_cast<std::ptrdiff_t>(k + 1));
      return value;
    }
    return std::nullopt;
  };
  std::vector<std::string> before = *a, after = *b;
  const std::string old_prompt = prompt(before).value_or("");
  const auto new_prompt = prompt(after);
  if (before != after || !new_prompt || !new_prompt->ends_with(old_prompt)) return false;
  const std::string_view gained = std::string_view(*new_prompt).substr(0, new_prompt->size() - old_prompt.size());
  return gained.find_first_of("$`\\") == std::string_view::npos;
}

}  // namespace

SessionReport read_session_report(const std::vector<std::string>& lines, bool cut) {
  SessionReport r;
  bool ended = false, repeated = false, in_traps = false, traps_closed = false;
  for (const std::string& line : lines) {
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (ended) {
      repeated = true;
    } else if (in_traps) {
      if (key == "trapline") {
        r.values["traps"] += value + "\n";
      } else if (line == kTrapsClose) {
        in_traps = false;
        traps_closed = true;
      } else {
        repeated = true;
      }
    } else if (line == kTrapsClose) {
      repeated = true;
    } else if (line == kTrapsOpen) {
      in_traps = true;
      if (!r.values.emplace("traps", std::string()).second) repeated = true;
    } else if (key == "function") {
      if (value != kReportFunction && value != kShortReportFunction) r.functions.push_back(value);
    } else if (key == "alias") {
      r.aliases.push_back(value);
    } else if (key == "end") {
      ended = true;
    } else if (key == "traps" || key == "trapline" || !r.values.emplace(key, value).second) {
      repeated = true;
    }
  }
  r.complete = ended && !repeated && !cut && traps_closed && !in_traps;
  for (const char* key : {"guard", "listed", "pwd", "cdpath", "path", "bashopts", "shellopts", "hashed", "vars"}) {
    if (!r.values.contains(key)) r.complete = false;
  }
  return r;
}

bool redefines_shell_words(const SessionReport* start, const SessionReport& now) {
  auto it = now.values.find("guard");
  if (it != now.values.end() && it->second != "0") return true;
  auto had = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  for (const std::string& f : now.functions) {
    if (is_shell_word(f) && !(start && had(start->functions, f))) return true;
  }
  for (const std::string& a : now.aliases) {
    if (is_shell_word(a) && !(start && had(start->aliases, a))) return true;
  }
  return false;
}

ReportReading read_reports(const SessionReport* start, const SessionReport* now) {
  ReportReading r;
  if (!start || !now || !start->complete || !now->complete) return r;
  // Both lists were read whole (compgen: 0 found some, 1 none). A complete
  // report holds every key (read_session_report).
  const std::string& listed = now->values.at("listed");
  if (listed != "0 0" && listed != "0 1" && listed != "1 0" && listed != "1 1") return r;
  const auto pwd = report_word(*now, "pwd");
  const auto cdpath = report_word(*now, "cdpath");
  const auto path = report_word(*now, "path");
  const auto opts = report_word(*now, "bashopts"), start_opts = report_word(*start, "bashopts");
  const auto set_opts = report_word(*now, "shellopts"), start_set = report_word(*start, "shellopts");
  auto hashed = hashed_programs(now->values.at("hashed"));
  if (!pwd || !cdpath || !path || !opts || !start_opts || !set_opts || !start_set || !hashed) return r;
  r.unreadable = false;
  r.pwd = *pwd;
  r.path = *path;
  policy::SessionView& v = r.view;
  if (now->values.at("traps") != start->values.at("traps")) v.unknown = true;
  if (!steering_unchanged(start->values.at("vars"), now->values.at("vars"))) v.unknown = true;
  if (now->values.at("path") != start->values.at("path")) v.path = *path;
  const auto on = colon_list(*opts);
  if (options_changed(*start_opts, *opts, harmless_shopt) || options_changed(*start_set, *set_opts, harmless_set_option) ||
      on.contains("autocd")) {
    v.unknown = true;
  }
  v.cd_elsewhere = on.contains("cdable_vars") || on.contains("cdspell");
  v.cdpath = !cdpath->empty();
  v.functions = now->functions;
  v.aliases = now->aliases;
  // A function bash calls for every program it does not find.
  if (std::find(v.functions.begin(), v.functions.end(), "command_not_found_handle") != v.functions.end()) {
    v.unknown = true;
  }
  r.hashed = std::move(*hashed);
  return r;
}

void take_short_report(SessionReport& last, ReportReading& reading, const std::vector<std::string>& lines, bool cut) {
  const bool whole = !cut && lines.size() == 1 && lines[0].starts_with("hashed ");
  const std::string_view value = whole ? std::string_view(lines[0]).substr(7) : std::string_view();
  const auto kept = last.values.find("hashed");
  // Most commands hash nothing new.
  if (whole && !reading.unreadable && kept != last.values.end() && kept->second == value) return;
  std::optional<std::vector<std::pair<std::string, std::string>>> hashed;
  if (whole) hashed = hashed_programs(value);
  if (!hashed || reading.unreadable) {
    last.complete = false;
    reading = ReportReading{};
    return;
  }
  last.values["hashed"] = std::string(value);
  reading.hashed = std::move(*hashed);
}

rezu::ShellStanding standing_from(const ReportReading& reading, const std::string& real_cwd, bool same_program) {
  rezu::ShellStanding s;
  s.cwd = real_cwd;
  if (reading.unreadable || !same_program || real_cwd.empty()) {
    s.view.unknown = true;
    return s;
  }
  // $PWD names the directory relative paths start from only when it leads
  // to the process's own directory ("cd .." reads $PWD).
  char buf[PATH_MAX];
  const std::string& pwd = reading.pwd;
  // The process's directory is named without links or dot components: a
  // $PWD that reads the same leads there (realpath would give it back).
  const bool plain = pwd == real_cwd && pwd.find("/./") == std::string::npos &&
                     pwd.find("/../") == std::string::npos && pwd.find("//") == std::string::npos &&
                     !pwd.ends_with("/.") && !pwd.ends_with("/..") && (pwd == "/" || !pwd.ends_with('/')) &&
                     !pwd.ends_with(" (deleted)");
  if (pwd.empty() || !pwd.starts_with('/') || (!plain && (!::realpath(pwd.c_str(), buf) || real_cwd != buf))) {
    s.view.unknown = true;
    return s;
  }
  s.cwd = pwd;
  s.view = reading.view;
  // A program hashed to another path than the PATH search finds runs that;
  // the disk is asked for the programs a command names only.
  if (!reading.hashed.empty()) {
    s.view.hashed_elsewhere = [hashed = reading.hashed, path = reading.path, cwd = real_cwd](const std::string& name) {
      for (const auto& [n, hashed_path] : hashed) {
        if (n == name) return path_search(path, name, cwd) != hashed_path;
      }
      return false;
    };
  }
  return s;
}

rezu::ShellStanding standing_from(const SessionReport* start, const SessionReport* now, const std::string& real_cwd,
                                  bool same_program) {
  return standing_from(read_reports(start, now), real_cwd, same_program);
}

}  // namespace velk::runtime
