#include "policy/command_reading.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <optional>

#include "core/utf8.hpp"
#include "policy/program_table.hpp"
#include "policy/shell_lexer.hpp"

namespace velk::policy {
namespace {

using core::ascii_lower;

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_number(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// NAME=value or NAME+=value with the name written unquoted.
bool is_assignment(const ShellWord& w) {
  const std::string& r = w.raw;
  if (r.empty() || !is_name_start(r[0])) return false;
  std::size_t k = 1;
  while (k < r.size() && is_name_char(r[k])) ++k;
  if (k < r.size() && r[k] == '+') ++k;
  return k < r.size() && r[k] == '=';
}

constexpr std::array<std::string_view, 7> kShells = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash"};

bool is_shell(std::string_view program) {
  return std::find(kShells.begin(), kShells.end(), program) != kShells.end();
}

// How a prefix command hands over to what it runs.
enum class Hands {
  Words,     // the words after its options and operands are the command
  Joined,    // those words joined by blanks are a command line a shell runs (watch, sg)
  Parallel,  // the words up to ":::" are a command line, run with the arguments after it
  User,      // su, runuser: a user, then the arguments of that user's shell (or, with -u, a command)
  Script,    // script: only the value of -c runs, in a shell
};

using Longs = std::vector<LongOption>;

// How a prefix command takes its options before the command it runs.
struct PrefixCommand {
  std::string_view name;
  // Short options that take a value (attached, or else the next word).
  std::string_view short_with_value;
  // Short options whose value can only be attached (xargs -i, -l, -e).
  std::string_view short_attached_value = {};
  // Every long option, so that an abbreviation is read as the program reads
  // it; for a program of the program table, its options there (and what
  // each does: the directory it runs its command in, a list of names).
  Longs long_options = {};
  // Words between the options and the command: timeout's duration, chrt's
  // priority, flock's lock file, taskset's mask, chroot's new root, sg's group.
  std::size_t operands = 0;
  // The operand is there only when it is a number (chrt's priority).
  bool numeric_operand = false;
  // A lone "-" is an option (env, su, sg), not the command.
  bool dash_is_option = false;
  Hands hands = Hands::Words;
  // The short option, and the long ones, whose value is a command line a
  // shell runs (su -c, script -c; flock and sg take "-c" after their operand).
  char command_option = 0;
  std::vector<std::string_view> command_long = {};
  // Given no command it starts an interactive shell, which reads its input.
  bool shell_without_command = false;
  // Options too many to list with certainty: any option not listed (nor in
  // `short_flags`) leaves the command to a person.
  bool strict_options = false;
  std::string_view short_flags = {};
};

Longs help_version(Longs more) {
  more.push_back({"help"});
  more.push_back({"version"});
  return more;
}

// su and runuser: options, a user, then the arguments of the user's shell.
PrefixCommand switch_user(std::string_view name, std::string_view short_with_value, Longs more) {
  Longs longs = {{"command", true}, {"session-command", true}, {"fast"}, {"group", true}, {"supp-group", true},
                 {"login"}, {"preserve-environment"}, {"pty"}, {"shell", true}, {"whitelist-environment", true}};
  longs.insert(longs.end(), more.begin(), more.end());
  return {.name = name,
          .short_with_value = short_with_value,
          .long_options = help_version(std::move(longs)),
          .dash_is_option = true,
          .hands = Hands::User,
          .command_option = 'c',
          .command_long = {"command", "session-command"}};
}

const std::vector<PrefixCommand>& prefix_commands() {
  static const std::vector<PrefixCommand> table = {
      {.name = "sudo", .short_with_value = "ugCDhprtUTR"},
      {.name = "doas", .short_with_value = "uC"},
      {.name = "env", .short_with_value = "uCSa", .dash_is_option = true},
      {.name = "command", .short_with_value = ""},
      {.name = "builtin", .short_with_value = ""},
      {.name = "exec", .short_with_value = "a"},
      {.name = "nice", .short_with_value = "n", .long_options = help_version({{"adjustment", true}})},
      {.name = "nohup", .short_with_value = "", .long_options = help_version({})},
      {.name = "timeout",
       .short_with_value = "sk",
       .long_options = help_version({{"foreground"}, {"kill-after", true}, {"preserve-status"}, {"signal", true},
                                     {"verbose"}}),
       .operands = 1},
      {.name = "xargs", .short_with_value = "adEILnPs", .short_attached_value = "ile"},
      {.name = "stdbuf",
       .short_with_value = "ioe",
       .long_options = help_version({{"input", true}, {"output", true}, {"error", true}})},
      {.name = "ionice",
       .short_with_value = "cnpPu",
       .long_options = help_version({{"class", true}, {"classdata", true}, {"pid", true}, {"pgid", true},
                                     {"uid", true}, {"ignore"}})},
      {.name = "time",
       .short_with_value = "of",
       .long_options = help_version({{"output", true}, {"format", true}, {"append"}, {"verbose"}, {"portability"},
                                     {"quiet"}})},
      {.name = "setsid", .short_with_value = "", .long_options = help_version({{"ctty"}, {"fork"}, {"wait"}})},
      {.name = "chrt",
       .short_with_value = "TPD",
       .long_options = help_version({{"all-tasks"}, {"batch"}, {"deadline"}, {"ext"}, {"fifo"}, {"idle"},
                                     {"other"}, {"rr"}, {"reset-on-fork"}, {"sched-runtime", true},
                                     {"sched-period", true}, {"sched-deadline", true}, {"pid"}, {"max"},
                                     {"verbose"}}),
       .operands = 1,
       .numeric_operand = true},
      {.name = "flock",
       .short_with_value = "wEc",
       .long_options = help_version({{"shared"}, {"exclusive"}, {"unlock"}, {"nonblock"}, {"nb"}, {"close"},
                                     {"timeout", true}, {"wait", true}, {"conflict-exit-code", true}, {"no-fork"},
                                     {"verbose"}, {"command", true}}),
       .operands = 1,
       .command_option = 'c',
       .command_long = {"command"}},
      {.name = "taskset",
       .short_with_value = "",
       .long_options = help_version({{"all-tasks"}, {"pid"}, {"cpu-list"}}),
       .operands = 1},
      {.name = "unshare", .short_with_value = "RwSGl", .shell_without_command = true},
      {.name = "setpriv",
       .short_with_value = "",
       .long_options = help_version({{"dump"}, {"no-new-privs"}, {"ambient-caps", true}, {"inh-caps", true},
                                     {"bounding-set", true}, {"ruid", true}, {"euid", true}, {"rgid", true},
                                     {"egid", true}, {"reuid", true}, {"regid", true}, {"clear-groups"},
                                     {"keep-groups"}, {"init-groups"}, {"groups", true}, {"securebits", true},
                                     {"pdeathsig", true}, {"selinux-label", true}, {"apparmor-profile", true},
                                     {"landlock-access", true}, {"landlock-rule", true},
                                     {"seccomp-filter", true}, {"reset-env"}})},
      {.name = "watch",
       .short_with_value = "nq",
       .short_attached_value = "d",
       .long_options = help_version({{"beep"}, {"color"}, {"no-color"}, {"differences"}, {"errexit"},
                                     {"chgexit"}, {"equexit", true}, {"interval", true}, {"precise"},
                                     {"no-rerun"}, {"no-title"}, {"no-wrap"}, {"no-linewrap"}, {"exec"},
                                     {"shotsdir", true}}),
       .hands = Hands::Joined},
      {.name = "strace",
       .short_with_value = "abeEIoOpPsSuUX",
       .long_options = help_version(
           {{"follow-forks"},     {"output-separately"}, {"summary-only"},    {"summary"},
            {"summary-wall-clock"}, {"debug"},           {"daemonize"},       {"seccomp-bpf"},
            {"stack-trace"},      {"stack-traces"},      {"instruction-pointer"}, {"no-abbrev"},
            {"syscall-times"},    {"timestamps"},        {"absolute-timestamps"}, {"relative-timestamps"},
            {"decode-fds"},       {"decode-pids"},       {"strings-in-hex"},  {"quiet"},
            {"silent"},           {"always-show-pid"},   {"successful-only"}, {"failed-only"},
            {"syscall-number"},   {"secontext"},         {"output-append-mode"}, {"pidns-translation"},
            {"tips"},             {"kill-on-exit"},      {"columns", true},   {"detach-on", true},
            {"trace", true},      {"trace-fds", true},   {"signal", true},    {"status", true},
            {"abbrev", true},     {"verbose", true},     {"raw", true},       {"read", true},
            {"write", true},      {"fault", true},       {"inject", true},    {"kvm", true},
            {"env", true},        {"interruptible", true}, {"output", true},  {"attach", true},
            {"trace-path", true}, {"string-limit", true}, {"summary-sort-by", true},
            {"summary-columns", true}, {"user", true}, {"const-print-style", true}, {"argv0", true}}),
       .strict_options = true,
       .short_flags = "AcCdDfFhiknqrtTvVwxyYzZ"},
      {.name = "script",
       .short_with_value = "cEIOBTmo",
       .short_attached_value = "t",
       .long_options = help_version({{"append"}, {"command", true}, {"echo", true}, {"return"}, {"flush"},
                                     {"force"}, {"log-in", true}, {"log-out", true}, {"log-io", true},
                                     {"log-timing", true}, {"logging-format", true}, {"output-limit", true},
                                     {"quiet"}, {"timing"}}),
       .hands = Hands::Script,
       .command_option = 'c',
       .command_long = {"command"}},
      switch_user("su", "cgGsw", {}),
      // runuser -u USER runs a command of its own; without -u it reads like su.
      switch_user("runuser", "cgGswu", {{"user", true}}),
      {.name = "sg",
       .short_with_value = "",
       .operands = 1,
       .dash_is_option = true,
       .hands = Hands::Joined,
       .command_option = 'c',
       .shell_without_command = true},
      {.name = "chroot",
       .short_with_value = "",
       .long_options = help_version({{"userspec", true}, {"groups", true}, {"skip-chdir"}}),
       .operands = 1,
       .shell_without_command = true},
      {.name = "parallel",
       .short_with_value = "aCdEIjJLnNPsSW",
       .short_attached_value = "iel",
       .hands = Hands::Parallel,
       .strict_options = true,
       .short_flags = "0kmXxqurtvpghV"},
  };
  return table;
}

const PrefixCommand* find_prefix(std::string_view name) {
  for (const PrefixCommand& p : prefix_commands()) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Words that only open a group, a condition or a loop body before a command.
bool is_group_word(std::string_view w) {
  for (std::string_view r : {"{", "!", "if", "then", "else", "elif", "do", "while", "until"}) {
    if (w == r) return true;
  }
  return false;
}

bool is_option_word(std::string_view t) { return t.size() >= 2 && t[0] == '-'; }

bool is_identifier(std::string_view t) {
  return !t.empty() && is_name_start(t[0]) && std::all_of(t.begin(), t.end(), is_name_char);
}

// Reserved words that open a compound command.
bool is_compound_opener(std::string_view w) {
  for (std::string_view r : {"{", "if", "while", "until", "for", "case", "select", "[[", "(("}) {
    if (w == r) return true;
  }
  return false;
}

// Script arguments that name standard input.
bool names_stdin(std::string_view t) {
  return t == "-" || t == "/dev/stdin" || t == "/dev/fd/0" || t == "/proc/self/fd/0";
}

// What a prefix command's options said beyond where its command starts.
struct SeenOptions {
  bool skip_chdir = false;    // chroot --skip-chdir: it stays where it stands
  bool command_line = false;  // a -c style option gave a command line
  bool user_command = false;  // runuser -u: the operands are the command
};

std::string joined_texts(const std::vector<ShellWord>& words, std::size_t from, std::size_t to) {
  std::string line;
  for (std::size_t k = from; k < to; ++k) {
    if (!line.empty()) line.push_back(' ');
    line += words[k].text;
  }
  return line;
}

void add_command_line(const ShellWord& value, PrefixSkip& out) {
  if (value.unknown()) {
    out.unjudged = true;
  } else if (!value.text.empty()) {
    out.command_lines.push_back(value.text);
  }
}

// A login (sudo -i, su -, su -l, --login) runs the command in the target
// user's home, which only the system knows: a place written as "~".
bool logs_in(const PrefixCommand& p) { return p.name == "sudo" || p.hands == Hands::User; }

ShellWord home_directory() {
  ShellWord w;
  w.text = w.raw = "~";
  w.tilde = true;
  w.parts = {{WordPart::Kind::Plain, "~"}};
  return w;
}

// A long option of a prefix command as it reads it: its name, whether it
// takes a value (after "=" or the next word), and how many options the key
// may name (more than one: ambiguous).
struct PrefixLong {
  std::string_view name;
  bool value = false;
  std::size_t count = 0;
};

PrefixLong find_prefix_long(const PrefixCommand& p, std::string_view key) {
  if (const ProgramFacts* facts = program_facts(p.name); facts && !facts->options.empty()) {
    const auto found = long_option_candidates(key, facts->options);
    if (found.size() != 1) return {{}, false, found.size()};
    return {found.front()->long_name, found.front()->takes == Takes::Value, 1};
  }
  if (key.empty()) return {};
  std::size_t count = 0;
  const LongOption* one = nullptr;
  for (const LongOption& o : p.long_options) {
    if (o.name == key) return {o.name, o.value, 1};
    if (o.name.starts_with(key)) {
      ++count;
      one = &o;
    }
  }
  if (count != 1) return {{}, false, count};
  return {one->name, one->value, 1};
}

// Whether the option is one whose value is the directory the command runs
// in (env -C, sudo -D, unshare -w and its new root -R, parallel --wd), as
// the program table says.
bool is_directory_option(const PrefixCommand& p, char short_name, std::string_view long_name) {
  const ProgramFacts* facts = program_facts(p.name);
  if (!facts) return false;
  return std::any_of(facts->options.begin(), facts->options.end(), [&](const ProgramOption& o) {
    return o.role == OptionRole::Directory &&
           (short_name != 0 ? o.short_name == short_name : !o.long_name.empty() && o.long_name == long_name);
  });
}

// The value of a directory option the launcher in front supplies when it
// runs (xargs appends its input's words): a place nobody knows now.
ShellWord supplied_word() {
  ShellWord w;
  w.text = w.raw = "${__supplied}";
  w.parts = {{WordPart::Kind::Unknown, w.text}};
  w.expands = true;
  return w;
}

// Acts on the value of one option: `short_name` for a short option, else
// `long_name`.
void note_value(const PrefixCommand& p, char short_name, std::string_view long_name, const ShellWord& value,
                SeenOptions& seen, PrefixSkip& out) {
  const bool command = (short_name != 0 && short_name == p.command_option) ||
                       (short_name == 0 && std::find(p.command_long.begin(), p.command_long.end(), long_name) !=
                                               p.command_long.end());
  if (command) {
    seen.command_line = true;
    add_command_line(value, out);
    return;
  }
  if (p.name == "env" && (short_name == 'S' || long_name == "split-string")) out.split_string = value.text;
  if (is_directory_option(p, short_name, long_name)) out.directories.push_back(value);
  // su -s PROGRAM runs that program in place of the user's shell.
  if (p.hands == Hands::User && (short_name == 's' || long_name == "shell")) {
    if (value.unknown() || !is_shell(program_base_name(value.text))) out.unjudged = true;
  }
  if (p.name == "runuser" && (short_name == 'u' || long_name == "user")) seen.user_command = true;
  if (p.name == "xargs" && short_name == 'I') {
    if (value.unknown()) out.unjudged = true;
    out.replace_strings.push_back(value.text);
  }
  if (p.name == "parallel" && short_name == 'I') {
    if (value.unknown()) out.unjudged = true;
    out.run_time_texts.push_back(value.text);
  }
}

// Reads the option word at `i`; returns the index of the word after it and
// its value.
std::size_t read_option(const PrefixCommand& p, const std::vector<ShellWord>& words, std::size_t i,
                        SeenOptions& seen, PrefixSkip& out) {
  const std::string& t = words[i].text;
  std::size_t next = i + 1;
  if (t.starts_with("--")) {
    const std::size_t eq = t.find('=');
    const std::string_view key = std::string_view(t).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const PrefixLong o = find_prefix_long(p, key);
    if (o.count != 1) {
      // An option it does not have, or an abbreviation of several: it
      // refuses to run, unless a name missing here makes it one it has.
      if (p.strict_options || o.count > 1) out.unjudged = true;
      return next;
    }
    if (o.name == "skip-chdir") seen.skip_chdir = true;
    if (o.name == "login" && logs_in(p)) out.directories.push_back(home_directory());
    if (p.name == "xargs" && o.name == "replace") {
      out.replace_strings.push_back(eq != std::string::npos ? t.substr(eq + 1) : "{}");
      return next;
    }
    if (p.name == "parallel" && o.name == "replace") {
      out.run_time_texts.push_back(eq != std::string::npos ? t.substr(eq + 1) : "{}");
      return next;
    }
    if (eq != std::string::npos) {
      ShellWord attached = words[i];
      attached.text = t.substr(eq + 1);
      note_value(p, 0, o.name, attached, seen, out);
    } else if (o.value && next < words.size()) {
      note_value(p, 0, o.name, words[next], seen, out);
      ++next;
    } else if (o.value && is_directory_option(p, 0, o.name)) {
      out.directories.push_back(supplied_word());
    }
    return next;
  }
  // A cluster of short options; one that takes a value ends it.
  for (std::size_t k = 1; k < t.size(); ++k) {
    const char c = t[k];
    if ((p.name == "sudo" && c == 'i') || (p.hands == Hands::User && c == 'l')) {
      out.directories.push_back(home_directory());
    }
    if (p.short_attached_value.find(c) != std::string_view::npos) {
      // xargs -i[R]: R (or "{}") is replaced by each input line.
      if (p.name == "xargs" && c == 'i') out.replace_strings.push_back(k + 1 < t.size() ? t.substr(k + 1) : "{}");
      if (p.name == "parallel" && c == 'i') out.run_time_texts.push_back(k + 1 < t.size() ? t.substr(k + 1) : "{}");
      break;
    }
    if (p.short_with_value.find(c) != std::string_view::npos) {
      if (k + 1 < t.size()) {
        ShellWord attached = words[i];
        attached.text = t.substr(k + 1);
        note_value(p, c, {}, attached, seen, out);
      } else if (next < words.size()) {
        note_value(p, c, {}, words[next], seen, out);
        ++next;
      } else if (is_directory_option(p, c, {})) {
        out.directories.push_back(supplied_word());
      }
      break;
    }
    if (p.strict_options && p.short_flags.find(c) == std::string_view::npos) out.unjudged = true;
  }
  return next;
}

// Reads a shell's words from `from` on: its -c command line, or whether it
// takes its commands from standard input.
struct ShellArgs {
  std::optional<std::string> command_line;
  bool unjudged = false;
  bool has_operand = false;
};

ShellArgs read_shell_args(const std::vector<ShellWord>& words, std::size_t from) {
  ShellArgs out;
  bool has_c = false;
  bool reads_stdin = false;
  std::size_t j = from;
  while (j < words.size()) {
    const ShellWord& w = words[j];
    const std::string& t = w.text;
    if (w.unknown()) break;
    if (t == "--" || t == "-") {
      ++j;
      break;
    }
    if (t.starts_with("--")) {
      j += (t == "--rcfile" || t == "--init-file") ? 2 : 1;
      continue;
    }
    if (t.size() >= 2 && (t[0] == '-' || t[0] == '+')) {
      std::size_t values = 0;
      for (char c : std::string_view(t).substr(1)) {
        if (c == 'c') has_c = true;
        if (c == 's') reads_stdin = true;
        if (c == 'o' || c == 'O') ++values;  // -o option / +O shopt take the next word
      }
      j += 1 + values;
      continue;
    }
    break;
  }
  out.has_operand = j < words.size();
  if (has_c) {
    if (!out.has_operand || words[j].unknown()) {
      out.unjudged = true;
    } else if (!words[j].text.empty()) {
      out.command_line = words[j].text;
    }
    return out;
  }
  if (reads_stdin || !out.has_operand || names_stdin(words[j].text) || words[j].unknown()) out.unjudged = true;
  return out;
}

// su [-] [USER [ARG...]] hands its arguments to the user's shell; runuser
// -u USER [--] COMMAND runs the command itself.
std::optional<std::size_t> read_user_command(const std::vector<ShellWord>& words,
                                             const std::vector<std::size_t>& operands, const SeenOptions& seen,
                                             PrefixSkip& out) {
  if (seen.user_command) {
    if (operands.empty()) {
      out.unjudged = true;  // the user's shell
      return std::nullopt;
    }
    return operands.front();
  }
  if (seen.command_line) return std::nullopt;  // the rest are the command line's own arguments
  std::vector<ShellWord> shell_words;
  for (std::size_t k = 1; k < operands.size(); ++k) shell_words.push_back(words[operands[k]]);
  ShellArgs a = read_shell_args(shell_words, 0);
  if (a.command_line) out.command_lines.push_back(*a.command_line);
  if (a.unjudged) out.unjudged = true;
  return std::nullopt;
}

// parallel COMMAND ::: ARGS runs, by a shell, the command line with the
// arguments appended; with "::::" or without ":::" they come from files or
// from its input. Without `hand_line` (a line handed on before holds it),
// only its input is counted.
void read_parallel(const std::vector<ShellWord>& words, std::size_t from, PrefixSkip& out, bool hand_line) {
  if (!hand_line) {
    // Read where its line is read; here, its input may give the words.
    out.xargs_input = true;
    return;
  }
  std::string line;
  bool separator = false;
  bool from_input = false;
  for (std::size_t k = from; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t == ":::" || t == ":::+") {
      separator = true;
      continue;
    }
    if (t == "::::" || t == "::::+") {
      separator = true;
      from_input = true;
      continue;
    }
    if (!line.empty()) line.push_back(' ');
    line += t;
  }
  if (!separator || from_input) out.xargs_input = true;
  if (!line.empty()) out.command_lines.push_back(std::move(line));
}

// Reads one prefix command whose options start at `i`. Returns the index of
// the word its command starts at, or none when it hands its command to a
// shell as a command line (or starts a shell) and no further word runs.
std::optional<std::size_t> read_prefix(const PrefixCommand& p, const std::vector<ShellWord>& words, std::size_t i,
                                       PrefixSkip& out) {
  SeenOptions seen;
  std::vector<std::size_t> operands;
  // su, runuser and script read options among their operands too.
  const bool permutes = p.hands == Hands::User || p.hands == Hands::Script;
  while (i < words.size()) {
    const ShellWord& w = words[i];
    if (!w.unknown()) {
      if (w.text == "--") {
        ++i;
        break;
      }
      if (w.text == "-" && p.dash_is_option) {
        // su's lone "-" is its login.
        if (p.hands == Hands::User) out.directories.push_back(home_directory());
        ++i;
        continue;
      }
      if (is_option_word(w.text)) {
        i = read_option(p, words, i, seen, out);
        continue;
      }
    }
    if (!permutes) break;
    if (w.unknown()) out.unjudged = true;
    operands.push_back(i++);
  }
  if (permutes) {
    for (; i < words.size(); ++i) operands.push_back(i);
    if (p.hands == Hands::Script) {
      if (!seen.command_line) out.unjudged = true;  // an interactive shell
      return std::nullopt;
    }
    return read_user_command(words, operands, seen, out);
  }
  if (seen.command_line) return std::nullopt;
  for (std::size_t n = 0; n < p.operands && i < words.size(); ++n) {
    // chroot runs its command at the top of its new root.
    if (p.name == "chroot" && !seen.skip_chdir) out.directories.push_back(words[i]);
    if (words[i].unknown()) return i;  // where the command starts is decided when it runs
    if (p.numeric_operand && !is_number(words[i].text)) break;
    ++i;
  }
  // flock FILE -c LINE; sg GROUP -c WORDS.
  if (p.command_option != 0 && i < words.size() && !words[i].unknown()) {
    const std::string& t = words[i].text;
    if (t == std::string{'-', p.command_option} || t == "--command") {
      if (p.hands == Hands::Words) {
        if (i + 1 < words.size()) add_command_line(words[i + 1], out);
        return std::nullopt;
      }
      ++i;
    }
  }
  if (i >= words.size()) {
    if (p.shell_without_command) out.unjudged = true;
    return i;
  }
  // A command line handed on by a prefix before this one holds this one
  // with all the words after it, and is read as a text of its own: the line
  // this one hands on is read there, one level down (handing every prefix
  // of a row its own line here would cost the row's length squared).
  const bool handed = !out.command_lines.empty();
  if (p.hands == Hands::Joined && !handed) out.command_lines.push_back(joined_texts(words, i, words.size()));
  if (p.hands == Hands::Parallel) read_parallel(words, i, out, !handed);
  return i;
}

// Reads the options of a shell started at words[program]: sets `inner` to
// the -c command string, or marks the reading unjudged when the shell takes
// its commands from somewhere nobody can see.
void read_shell(CommandReading& r) {
  ShellArgs a = read_shell_args(r.command.words, r.program_index + 1);
  if (a.command_line) r.inner.push_back(*a.command_line);
  if (a.unjudged) r.shell_unjudged = true;
  if (a.command_line || a.has_operand) return;
  for (const ShellRedirection& redir : r.command.redirections) {
    if (redir.feeds_stdin()) r.shell_unjudged = true;
  }
}

// at and batch run the commands of their standard input, unless they read a
// file (-f) or only list or remove jobs; ssh given no remote command runs its
// standard input in the remote shell (unless -N, -G, -V or -O asks for none).
void read_stdin_runner(CommandReading& r) {
  const auto& words = r.command.words;
  const bool at = r.program == "at" || r.program == "batch";
  const std::string_view with_value = at ? "qft" : "BbcDEeFIiJLlmOoPpQRSWw";
  const std::string_view no_commands = at ? "flrdcV" : "NGVO";
  std::size_t k = r.program_index + 1;
  for (; k < words.size(); ++k) {
    const ShellWord& w = words[k];
    if (w.unknown() || !is_option_word(w.text)) break;
    if (w.text == "--") {
      ++k;
      break;
    }
    for (std::size_t c = 1; c < w.text.size(); ++c) {
      if (no_commands.find(w.text[c]) != std::string_view::npos) return;
      if (with_value.find(w.text[c]) != std::string_view::npos) {
        if (c + 1 == w.text.size()) ++k;
        break;
      }
    }
  }
  // ssh's destination comes first; what follows it is the remote command.
  if (!at && k < words.size()) ++k;
  if (!at && k < words.size()) return;
  r.shell_unjudged = true;
}

// words[from, to) written back, each occurrence of `rs` in a word as an
// expansion whose value only the launcher knows; none when no word holds it.
// With `inside_only`, only where it stands inside a longer word.
std::optional<std::string> filled_command(const std::vector<ShellWord>& words, std::size_t from, std::size_t to,
                                          std::string_view rs, bool inside_only = false) {
  bool any = false;
  std::string out;
  for (std::size_t k = from; k < to && k < words.size(); ++k) {
    if (!out.empty()) out.push_back(' ');
    const std::string& t = words[k].text;
    if (rs.empty() || words[k].unknown() || t.find(rs) == std::string::npos || (inside_only && t == rs)) {
      out += words[k].raw;
      continue;
    }
    any = true;
    std::size_t start = 0;
    for (std::size_t at = t.find(rs); at != std::string::npos; at = t.find(rs, start)) {
      if (at > start) out += quote_shell_value(std::string_view(t).substr(start, at - start), ShellPlace::Word);
      out += "${__filled}";
      start = at + rs.size();
    }
    if (start < t.size()) out += quote_shell_value(std::string_view(t).substr(start), ShellPlace::Word);
  }
  if (!any) return std::nullopt;
  return out;
}

// A command find runs for each match (-exec, -execdir, -ok, -okdir up to
// ";" or "+"): words[first, end), written back as one text.
struct FindCommand {
  std::size_t first = 0;
  std::size_t end = 0;
  std::string text;
};
std::vector<FindCommand> find_commands(const std::vector<ShellWord>& words, std::size_t from) {
  std::vector<FindCommand> out;
  for (std::size_t k = from; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
    FindCommand run{k + 1, k + 1, {}};
    for (++k; k < words.size() && words[k].text != ";" && words[k].text != "+"; ++k) {
      if (!run.text.empty()) run.text.push_back(' ');
      run.text += words[k].raw;
    }
    run.end = k;
    if (!run.text.empty()) out.push_back(std::move(run));
  }
  return out;
}

// Whether a command find runs moves to a place holding "{}": a prefix
// command's directory, the program's own directory option, a chdir
// subcommand's directory.
bool place_holds_match(const std::vector<ShellWord>& command, const PrefixSkip& skip) {
  auto holds = [](std::string_view t) { return t.find("{}") != std::string_view::npos; };
  for (const ShellWord& d : skip.directories) {
    if (holds(d.text)) return true;
  }
  if (skip.program >= command.size() || command[skip.program].unknown()) return false;
  if (auto launch = chdir_launch(command, skip.program); launch && !launch->unknown) {
    if (holds(command[launch->directory].text)) return true;
  }
  const ProgramFacts* facts = program_facts(program_base_name(command[skip.program].text));
  if (!facts || facts->launches == Launches::Read || !facts->has_option_role(OptionRole::Directory)) return false;
  for (const OptionRead& o : read_program_options(*facts, command, skip.program + 1)) {
    if (o.may_have(OptionRole::Directory) && o.has_value && holds(option_value_word(o, command).text)) return true;
  }
  return false;
}

// The commands find runs for each file (-exec, -execdir, -ok, -okdir up to
// ";" or "+") are commands of their own.
void read_find_commands(CommandReading& r) {
  const auto& words = r.command.words;
  for (const FindCommand& run : find_commands(words, r.program_index + 1)) {
    const std::size_t first = run.first;
    const std::size_t k = run.end;
    std::string text = run.text;
    // A program word holding "{}" runs the file found: a program known
    // only when find runs.
    const std::vector<ShellWord> command(words.begin() + static_cast<std::ptrdiff_t>(first),
                                         words.begin() + static_cast<std::ptrdiff_t>(k));
    const PrefixSkip skip = skip_command_prefixes(command, 0);
    if (skip.program < command.size() && command[skip.program].text.find("{}") != std::string::npos) {
      r.supplied_program.push_back(text);
    }
    // A place it runs in that holds "{}" (env -C {}, tar -C {}, cmake -E
    // chdir {}) is known only when find runs it.
    r.place_at_run_time = r.place_at_run_time || place_holds_match(command, skip);
    // A whole "{}" is a found file, which find's own rule judges by where
    // find starts; inside a word (of={}) it is a value only find knows.
    if (auto filled = filled_command(words, first, k, "{}", true)) r.filled.push_back(std::move(*filled));
    r.inner.push_back(std::move(text));
  }
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blank_chars(std::string_view s, std::size_t i) {
  while (i < s.size() && is_blank_char(s[i])) ++i;
  return i;
}

// The end of the word that starts at `i` as written: up to a blank or one of
// ( ) ; & | < >, quoted parts and substitutions taken whole.
std::size_t raw_word_end(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const char c = s[i];
    if (is_blank_char(c) || c == '(' || c == ')' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>') break;
    i = std::max(end_of_shell_unit(s, i), i + 1);
  }
  return i;
}

// The index past "( )" when it follows at `k` (blanks allowed around it).
std::optional<std::size_t> empty_parentheses(std::string_view s, std::size_t k) {
  k = skip_blank_chars(s, k);
  if (k >= s.size() || s[k] != '(') return std::nullopt;
  k = skip_blank_chars(s, k + 1);
  if (k >= s.size() || s[k] != ')') return std::nullopt;
  return k + 1;
}

// The compound command of a function defined at the start of `segment`
// (after words that open a group or a condition): "NAME ( ) BODY",
// "function NAME BODY" and "function NAME ( ) BODY", glued or spaced. The
// body is what runs whenever the function is called.
std::optional<std::string_view> definition_body(std::string_view s) {
  std::size_t i = skip_blank_chars(s, 0);
  while (i < s.size()) {
    const std::size_t e = raw_word_end(s, i);
    const std::string_view w = s.substr(i, e - i);
    if (w.empty()) return std::nullopt;
    if (is_group_word(w) || w == "time" || w == "coproc") {
      i = skip_blank_chars(s, e);
      continue;
    }
    if (w == "function") {
      const std::size_t name = skip_blank_chars(s, e);
      const std::size_t name_end = raw_word_end(s, name);
      if (name_end == name) return std::nullopt;
      return s.substr(empty_parentheses(s, name_end).value_or(name_end));
    }
    if (auto body = empty_parentheses(s, e)) return s.substr(*body);
    return std::nullopt;
  }
  return std::nullopt;
}

// trap [-lpP] [--] [ACTION SIGNAL...]: the action runs as a command when a
// signal, EXIT, DEBUG, ERR or RETURN comes.
void read_trap(CommandReading& r) {
  const auto& words = r.command.words;
  std::size_t k = r.program_index + 1;
  for (; k < words.size() && !words[k].unknown() && is_option_word(words[k].text); ++k) {
    if (words[k].text == "--") {
      ++k;
      break;
    }
    if (words[k].text.find_first_of("lpP") != std::string::npos) return;  // listing only
  }
  if (k >= words.size()) return;
  const ShellWord& action = words[k];
  if (action.unknown()) {
    r.shell_unjudged = true;
  } else if (!action.text.empty() && action.text != "-") {
    r.inner.push_back(action.text);
    // An action for anything but the shell's exit may run between a command
    // and the session's report of it (DEBUG, ERR, RETURN, a signal) and
    // speak for the report: only a person lets one in.
    for (std::size_t s = k + 1; s < words.size(); ++s) {
      std::string name = words[s].text;
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (name.starts_with("SIG")) name.erase(0, 3);
      if (words[s].unknown() || (name != "EXIT" && name != "0")) r.shell_unjudged = true;
    }
  }
}

// alias NAME=VALUE...: each value starts every later command that begins
// with NAME, the words after NAME following it.
void read_alias(CommandReading& r) {
  const auto& words = r.command.words;
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    const std::size_t eq = words[k].text.find('=');
    if (words[k].unknown()) {
      r.shell_unjudged = true;
    } else if (eq != std::string::npos && eq + 1 < words[k].text.size()) {
      r.command_starts.push_back(words[k].text.substr(eq + 1));
    }
  }
}

// mapfile/readarray -C CALLBACK: the callback runs with the index and the
// line read appended.
void read_mapfile(CommandReading& r) {
  const auto& words = r.command.words;
  constexpr std::string_view with_value = "dnOsuCc";
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    const ShellWord& w = words[k];
    if (w.unknown()) {
      r.shell_unjudged = true;  // it may be a -C and its callback
      continue;
    }
    if (w.text == "--") break;
    if (!is_option_word(w.text)) continue;
    for (std::size_t c = 1; c < w.text.size(); ++c) {
      if (with_value.find(w.text[c]) == std::string_view::npos) continue;
      ShellWord value;
      if (c + 1 < w.text.size()) {
        value.text = w.text.substr(c + 1);
      } else if (k + 1 < words.size()) {
        value = words[++k];
      }
      if (w.text[c] == 'C') {
        if (value.unknown()) {
          r.shell_unjudged = true;
        } else if (!value.text.empty()) {
          r.command_starts.push_back(value.text);
        }
      }
      break;
    }
  }
}

// Variables whose values the shell runs or reads as commands later.
bool is_prompt_variable(std::string_view name) {
  return name == "PS0" || name == "PS1" || name == "PS2" || name == "PS3" || name == "PS4";
}
bool is_hook_variable(std::string_view name) {
  return is_prompt_variable(name) || name == "PROMPT_COMMAND" || name == "FCEDIT" || name == "BASH_ENV" ||
         name == "ENV";
}

// NAME=, NAME+= or NAME[...]= at the start of `text`: the name, else "".
std::string_view assigned_name(std::string_view text) {
  std::size_t k = 0;
  while (k < text.size() && is_name_char(text[k])) ++k;
  if (k == 0 || !is_name_start(text[0])) return {};
  const std::string_view name = text.substr(0, k);
  if (k < text.size() && text[k] == '[') {
    const std::size_t close = text.find(']', k);
    if (close == std::string_view::npos) return {};
    k = close + 1;
  }
  if (k < text.size() && text[k] == '+') ++k;
  return k < text.size() && text[k] == '=' ? name : std::string_view();
}

}  // namespace

bool prompt_gains_plain_beginning(const ShellWord& w, std::string_view name) {
  std::size_t unknown = 0;
  for (std::size_t k = 0; k < w.parts.size(); ++k) {
    const WordPart& part = w.parts[k];
    if (part.kind == WordPart::Kind::Unknown) {
      const std::string n(name);
      const std::string& e = part.text;
      if (++unknown > 1 || (e != "$" + n && e != "${" + n + "}" && e != "${" + n + ":-}" && e != "${" + n + "-}")) {
        return false;
      }
      continue;
    }
    std::string_view text = part.text;
    if (k == 0) text.remove_prefix(std::min(text.size(), name.size() + 1));
    if (text.find_first_of("$`\\") != std::string_view::npos) return false;
  }
  return unknown == 1;
}

namespace {

// An assignment to a variable the shell later runs or expands: a
// PROMPT_COMMAND value is a command; a prompt string's substitutions run each
// time it is shown; BASH_ENV and ENV name a file a later shell reads.
void read_hook_assignment(const ShellWord& w, CommandReading& r) {
  const std::string_view name = assigned_name(w.text);
  if (!is_hook_variable(name)) return;
  const std::string value = w.text.substr(w.text.find('=') + 1);
  if (w.unknown()) {
    if (!is_prompt_variable(name) || !prompt_gains_plain_beginning(w, name)) {
      (name == "PS0" || name == "PS1" || name == "PS2" ? r.prompt_unjudged : r.shell_unjudged) = true;
    }
    return;
  }
  if (name == "PROMPT_COMMAND" || name == "FCEDIT") {
    if (!value.empty()) r.inner.push_back(value);
    return;
  }
  if (name == "BASH_ENV" || name == "ENV") {
    if (!value.empty()) r.shell_unjudged = true;
    return;
  }
  // Prompt strings decode backslash escapes (\044 is '$') before they are
  // expanded: only a value without them can be read.
  if (value.find('\\') != std::string::npos) {
    r.shell_unjudged = true;
    return;
  }
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  const LexedCommand lexed = lex_shell(quoted);
  if (lexed.malformed) r.shell_unjudged = true;
  for (const ShellSegment& s : lexed.segments) {
    for (const std::string& sub : s.substitutions) r.inner.push_back(sub);
  }
}

bool is_declaration(std::string_view program) {
  return program == "export" || program == "declare" || program == "typeset" || program == "local" ||
         program == "readonly";
}

// Programs that may set a variable named by one of their words.
bool sets_named_variable(std::string_view program) {
  return is_declaration(program) || program == "read" || program == "printf" || program == "mapfile" ||
         program == "readarray";
}

// Shell syntax in a text some program may hand to a shell.
bool has_shell_syntax(std::string_view t) {
  return t.find_first_of(" \t\n;&|`") != std::string_view::npos || t.find("$(") != std::string_view::npos ||
         t.find("<(") != std::string_view::npos || t.find(">(") != std::string_view::npos;
}

// The values of a short option `letter` that takes one (attached, or else
// the next word), collected into `into`; a value of unknown text leaves the
// command to a person.
void read_option_values(CommandReading& r, char letter, std::vector<std::string>& into) {
  const auto& words = r.command.words;
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    const ShellWord& w = words[k];
    if (w.unknown()) {
      r.shell_unjudged = true;
      continue;
    }
    if (w.text == "--" || !is_option_word(w.text)) continue;
    const std::size_t at = w.text.find(letter);
    if (at == std::string::npos) continue;
    if (at + 1 < w.text.size()) {
      into.push_back(w.text.substr(at + 1));
    } else if (k + 1 < words.size()) {
      const ShellWord& value = words[++k];
      if (value.unknown()) {
        r.shell_unjudged = true;
      } else if (!value.text.empty()) {
        into.push_back(value.text);
      }
    }
  }
}

bool is_one_digit(std::string_view t) { return t.size() == 1 && t[0] >= '0' && t[0] <= '9'; }

// Digits, blanks and signs only: what the shell may read as a descriptor
// number rather than a file's name.
bool looks_numeric(std::string_view t) {
  return !t.empty() && t.find_first_not_of("0123456789 \t\n+-") == std::string_view::npos;
}

// fc -e EDITOR: the shell runs the editor's text as a command, the file of
// the commands to edit appended, then runs what the file holds.
void read_fc(CommandReading& r) { read_option_values(r, 'e', r.inner); }

// eval joins its words with blanks and runs the result as a command line.
void read_eval(CommandReading& r) {
  const auto& words = r.command.words;
  std::size_t k = r.program_index + 1;
  if (k < words.size() && words[k].text == "--") ++k;
  std::string line;
  for (; k < words.size(); ++k) {
    if (words[k].unknown()) {
      r.shell_unjudged = true;
      return;
    }
    if (!line.empty()) line.push_back(' ');
    line += words[k].text;
  }
  if (!line.empty()) r.inner.push_back(std::move(line));
}

// hash -p PATH NAME: every later command named NAME runs PATH instead, with
// its words, as an alias would.
void read_hash(CommandReading& r) { read_option_values(r, 'p', r.command_starts); }

// The value of an option or setting written NAME=VALUE in one quoted word
// (git -c core.pager='...', make CMD='...', --split-string='...'): a
// program may run the value; a git alias marks a shell command with "!".
std::optional<std::string> assigned_value(std::string_view t) {
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  if (t.substr(0, eq).find_first_of(" \t\n") != std::string_view::npos) return std::nullopt;
  std::string_view value = t.substr(eq + 1);
  if (value.starts_with("!")) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// The texts the shell keeps and runs later, and those another program may run.
void read_constructs(std::string_view segment, CommandReading& r) {
  if (auto body = definition_body(segment)) {
    const std::string_view b = core::trim_unicode_space(*body);
    if (!b.empty()) r.inner.emplace_back(b);
  }
  const auto& words = r.command.words;
  for (std::size_t k = 0; k < words.size() && k < r.program_index; ++k) {
    if (is_assignment(words[k])) read_hook_assignment(words[k], r);
  }
  if (r.program_index < words.size() && !r.program_unknown) {
    const std::string& p = r.program;
    if (p == "trap") read_trap(r);
    if (p == "alias") read_alias(r);
    if (p == "mapfile" || p == "readarray") read_mapfile(r);
    if (p == "eval") read_eval(r);
    if (p == "fc") read_fc(r);
    if (p == "hash") read_hash(r);
    if (is_declaration(p)) {
      for (std::size_t k = r.program_index + 1; k < words.size(); ++k) read_hook_assignment(words[k], r);
    }
    // A name reference or an integer variable runs what its subscript or
    // value holds wherever the shell assigns or expands it, the session's
    // own report included: only a person lets one in.
    if (p == "declare" || p == "typeset" || p == "local") {
      for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
        const std::string& t = words[k].text;
        if (words[k].unknown() ||
            ((t.starts_with('-') || t.starts_with('+')) && t != "--" && t.find_first_of("ni") != std::string::npos &&
             t.find('=') == std::string::npos)) {
          r.shell_unjudged = true;
        }
      }
    }
    if (sets_named_variable(p)) {
      for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
        const std::string& t = words[k].text;
        const std::size_t eq = t.find('=');
        // printf -v PS4, read PROMPT_COMMAND, declare -n ref=PS4.
        // (export PS1 hands on the value the prompt has, which only an
        // interactive shell shows)
        if (p == "export" && (t == "PS0" || t == "PS1" || t == "PS2")) {
          r.prompt_unjudged = true;
        } else if (is_hook_variable(t) || (eq != std::string::npos && is_hook_variable(t.substr(eq + 1)))) {
          r.shell_unjudged = true;
        }
      }
    }
  }
  for (const ShellWord& w : words) {
    if (!w.quoted || !has_shell_syntax(w.text)) continue;
    r.texts.push_back(w.text);
    if (auto value = assigned_value(w.text)) r.texts.push_back(std::move(*value));
    // Another language's string may turn "\\rm" into the "\rm" a shell then
    // reads as rm: the text is judged with its backslashes taken away too.
    if (w.text.find('\\') != std::string::npos) {
      std::string bare;
      for (char c : w.text) {
        if (c != '\\') bare.push_back(c);
      }
      r.texts.push_back(std::move(bare));
    }
  }
  // The shell keeps its own descriptors from 10 up, its input among them
  // while a command's input is elsewhere; a job holding a copy, or a read
  // of one, would take the text of the commands that follow. A person
  // decides each use of a descriptor that is not one digit.
  if (r.program_index < words.size() && !r.program_unknown &&
      (r.program == "read" || r.program == "mapfile" || r.program == "readarray")) {
    std::vector<std::string> fds;
    read_option_values(r, 'u', fds);
    for (const std::string& fd : fds) {
      if (!is_one_digit(fd)) r.shell_unjudged = true;
    }
  }
  for (const ShellRedirection& redir : r.command.redirections) {
    if (redir.op != "<&" && redir.op != ">&") continue;
    std::string_view t = redir.target.text;
    if (t.size() > 1 && t.back() == '-') t.remove_suffix(1);  // 3<&4- moves a descriptor
    if (redir.target.unknown() || (t != "-" && !is_one_digit(t) && (redir.op == "<&" || looks_numeric(t)))) {
      r.shell_unjudged = true;
    }
  }
  bool heredoc = false;
  for (const ShellRedirection& redir : r.command.redirections) {
    if (redir.op == "<<<" && !redir.target.text.empty()) r.texts.push_back(redir.target.text);
    heredoc = heredoc || redir.op == "<<" || redir.op == "<<-";
  }
  // Here-document bodies follow the line of their operator.
  if (const std::size_t nl = segment.find('\n'); heredoc && nl != std::string_view::npos) {
    r.texts.emplace_back(segment.substr(nl + 1));
  }
}

// The command line `env -S STRING` runs, its words split as env splits
// them and each written back as one shell word: blanks separate words;
// '...' is literal but for \\ and \'; "..." honours backslash escapes and
// ${NAME}; outside quotes \_ separates words, \c ends the string, and a "#"
// that starts a word starts a comment; \f \n \r \t \v are those characters,
// \# \$ \" \' \\ themselves. ${NAME} is the value of an environment variable:
// written as "${NAME}", decided only when it runs.
std::string env_split_command(std::string_view s) {
  std::string out;
  std::string word;
  bool in_word = false;
  auto end_word = [&] {
    if (!in_word) return;
    if (!out.empty()) out.push_back(' ');
    out += word.empty() ? std::string("''") : word;
    word.clear();
    in_word = false;
  };
  auto literal = [&](std::string_view t) {
    word += quote_shell_value(t, ShellPlace::Word);
    in_word = true;
  };
  auto escaped = [](char c) -> char {
    switch (c) {
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'v': return '\v';
      case '_': return ' ';
      default: return c;
    }
  };
  // ${NAME} at i: written for the shell; returns the index past it.
  auto variable = [&](std::size_t i) {
    const std::size_t close = s.find('}', i + 2);
    if (i + 1 >= s.size() || s[i + 1] != '{' || close == std::string_view::npos) {
      literal(s.substr(i, 1));
      return i + 1;
    }
    word += "\"${" + std::string(s.substr(i + 2, close - i - 2)) + "}\"";
    in_word = true;
    return close + 1;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      end_word();
      ++i;
    } else if (c == '#' && !in_word) {
      break;
    } else if (c == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      i += 2;
      if (n == 'c') break;
      if (n == '_') {
        end_word();
      } else {
        literal(std::string(1, escaped(n)));
      }
    } else if (c == '\'') {
      in_word = true;
      std::string text;
      for (++i; i < s.size() && s[i] != '\''; ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '\'')) ++i;
        text.push_back(s[i]);
      }
      ++i;
      literal(text);
    } else if (c == '"') {
      in_word = true;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          literal(std::string(1, escaped(s[i + 1])));
          i += 2;
        } else if (s[i] == '$') {
          i = variable(i);
        } else {
          literal(s.substr(i, 1));
          ++i;
        }
      }
      ++i;
    } else if (c == '$') {
      i = variable(i);
    } else {
      literal(s.substr(i, 1));
      ++i;
    }
  }
  end_word();
  return out;
}

}  // namespace

bool is_shell_program(std::string_view base_name) { return is_shell(base_name); }

std::string program_base_name(std::string_view word) {
  std::size_t slash = word.rfind('/');
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return ascii_lower(word);
}

const LongOption* find_long_option(std::string_view key, std::span<const LongOption> options) {
  if (key.empty()) return nullptr;
  for (const LongOption& o : options) {
    if (o.name == key) return &o;
  }
  const LongOption* found = nullptr;
  for (const LongOption& o : options) {
    if (!o.name.starts_with(key)) continue;
    if (found) return nullptr;  // ambiguous
    found = &o;
  }
  return found;
}

static std::string joined_raw(const std::vector<ShellWord>& words, std::size_t from) {
  std::string text;
  for (std::size_t k = from; k < words.size(); ++k) {
    if (!text.empty()) text.push_back(' ');
    text += words[k].raw;
  }
  return text;
}

PrefixSkip skip_command_prefixes(const std::vector<ShellWord>& words, std::size_t from) {
  PrefixSkip out;
  std::size_t i = from;
  while (i < words.size()) {
    const ShellWord& w = words[i];
    if (is_assignment(w) || (!w.quoted && is_group_word(w.raw))) {
      ++i;
      continue;
    }
    if (w.unknown()) break;
    const std::string name = program_base_name(w.text);
    if (name == "busybox") {
      ++i;
      continue;
    }
    // coproc [NAME] COMMAND: a NAME is there only before a compound command.
    if (name == "coproc" && !w.quoted) {
      ++i;
      if (i + 1 < words.size() && !words[i].unknown() && is_identifier(words[i].raw) && !words[i + 1].quoted &&
          is_compound_opener(words[i + 1].raw)) {
        ++i;
      }
      continue;
    }
    const PrefixCommand* prefix = find_prefix(name);
    if (!prefix) break;
    if (name == "xargs") out.xargs_input = true;
    // Both append words to the command when they run; parallel's
    // replacement strings ({}, {.}, {/}, {1}, ...) all open with "{".
    if (name == "xargs" || name == "parallel") out.appends_words = true;
    if (name == "parallel") out.run_time_texts.push_back("{");
    std::optional<std::size_t> command = read_prefix(*prefix, words, i + 1, out);
    i = command.value_or(words.size());
    if (out.split_string) break;
  }
  out.program = std::min(i, words.size());
  return out;
}

std::optional<ChdirLaunch> chdir_launch(const std::vector<ShellWord>& words, std::size_t program) {
  if (program + 2 >= words.size() || words[program].unknown()) return std::nullopt;
  const ProgramFacts* facts = program_facts(program_base_name(words[program].text));
  if (!facts || facts->next_runs_in != NextRunsIn::ChdirSubcommand) return std::nullopt;
  const ShellWord& mode = words[program + 1];
  const ShellWord& sub = words[program + 2];
  if (mode.unknown() || sub.unknown()) return ChdirLaunch{program + 2, words.size(), true};
  if (mode.text != "-E" || sub.text != "chdir" || program + 3 >= words.size()) return std::nullopt;
  return ChdirLaunch{program + 3, program + 4, false};
}

CommandReading read_command(std::string_view segment) {
  CommandReading r;
  r.command = split_simple_command(segment);
  const auto& words = r.command.words;
  for (const std::string& g : r.command.groups) {
    if (!g.empty()) r.inner.push_back(g);
  }
  PrefixSkip skip = skip_command_prefixes(words, 0);
  r.program_index = skip.program;
  r.xargs_input = skip.xargs_input;
  r.directories = std::move(skip.directories);
  r.appends_words = skip.appends_words;
  r.run_time_texts = skip.replace_strings;
  r.run_time_texts.insert(r.run_time_texts.end(), skip.run_time_texts.begin(), skip.run_time_texts.end());
  std::erase(r.run_time_texts, std::string());
  // xargs -I R: a program word holding R is what each input line makes it.
  if (skip.program < words.size()) {
    for (const std::string& rs : skip.replace_strings) {
      if (!rs.empty() && words[skip.program].text.find(rs) != std::string::npos) {
        r.supplied_program.push_back(joined_raw(words, skip.program));
      }
    }
  }
  for (const std::string& rs : skip.replace_strings) {
    if (auto filled = filled_command(words, skip.program, words.size(), rs)) r.filled.push_back(std::move(*filled));
  }
  r.shell_unjudged = skip.unjudged;
  for (std::string& line : skip.command_lines) r.inner.push_back(std::move(line));
  if (skip.split_string) {
    // env -S splits its string into a command, its own way, and runs it with
    // the words that follow: that command is judged as one of its own,
    // written back in the shell's words.
    // Its options are env's own (-C DIR, --chdir, -u, ...): the command is
    // read as env given those words.
    std::string text = "env " + env_split_command(*skip.split_string);
    for (std::size_t k = skip.program; k < words.size(); ++k) text += " " + words[k].raw;
    if (!text.empty()) r.inner.push_back(std::move(text));
    r.program_index = words.size();
  }
  if (r.program_index < words.size()) {
    const ShellWord& p = words[r.program_index];
    r.program_unknown = p.unknown();
    r.program = r.program_unknown ? std::string() : program_base_name(p.text);
    if (!r.program_unknown && is_shell(r.program)) {
      read_shell(r);
      // xargs -I R sh -c '... R ...': the command line is made of the input.
      for (const std::string& rs : skip.replace_strings) {
        for (const std::string& line : r.inner) {
          if (!rs.empty() && line.find(rs) != std::string::npos) r.shell_unjudged = true;
        }
      }
    }
    if (r.program == "find") read_find_commands(r);
    // cmake -E chdir DIR CMD...: CMD is a command of its own, run in DIR.
    if (auto launch = chdir_launch(words, r.program_index); launch && launch->command < words.size()) {
      r.inner.push_back(joined_raw(words, launch->command));
    }
    if (r.program == "at" || r.program == "batch" || r.program == "ssh") read_stdin_runner(r);
  }
  read_constructs(segment, r);

  std::string& n = r.normalized;
  for (std::size_t k = r.program_index; k < words.size(); ++k) {
    if (!n.empty()) n.push_back(' ');
    if (k == r.program_index && !r.program_unknown) {
      std::string_view t = words[k].text;
      std::size_t slash = t.rfind('/');
      n.append(slash == std::string_view::npos ? t : t.substr(slash + 1));
    } else {
      n.append(words[k].text);
    }
  }
  for (const ShellRedirection& redir : r.command.redirections) {
    if (!n.empty()) n.push_back(' ');
    n += redir.fd + redir.op + " " + redir.target.text;
  }
  return r;
}

}  // namespace velk::policy
