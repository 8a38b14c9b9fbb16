#include "policy/command_reading.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace velk::policy {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// NAME=value or NAME+=value with the name written unquoted.
bool is_assignment(const ShellWord& w) {
  const std::string& r = w.raw;
  if (r.empty() || !is_name_start(r[0])) return false;
  std::size_t k = 1;
  while (k < r.size() && is_name_char(r[k])) ++k;
  if (k < r.size() && r[k] == '+') ++k;
  return k < r.size() && r[k] == '=';
}

// How a prefix command takes its options before the command it runs.
struct PrefixCommand {
  std::string_view name;
  // Short options that take a value (attached, or else the next word).
  std::string_view short_with_value;
  // Short options whose value can only be attached (xargs -i, -l, -e).
  std::string_view short_attached_value;
  // Long options that take the next word as their value when written without '='.
  std::initializer_list<std::string_view> long_with_value;
  // One more word (timeout's duration) stands before the command.
  bool duration = false;
  // A lone "-" is an option (env), not the command.
  bool dash_is_option = false;
};

const std::array<PrefixCommand, 13>& prefix_commands() {
  static const std::array<PrefixCommand, 13> table = {{
      {"sudo", "ugCDhprtUTR", "", {"--user", "--group", "--close-from", "--chdir", "--host", "--prompt", "--role",
                                    "--type", "--other-user", "--command-timeout", "--chroot"}},
      {"doas", "uC", "", {}},
      {"env", "uCS", "", {"--unset", "--chdir", "--split-string"}, false, true},
      {"command", "", "", {}},
      {"exec", "a", "", {}},
      {"nice", "n", "", {"--adjustment"}},
      {"nohup", "", "", {}},
      {"timeout", "sk", "", {"--signal", "--kill-after"}, true},
      {"xargs", "adEILnPs", "ile", {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars",
                                    "--process-slot-var"}},
      {"stdbuf", "ioe", "", {"--input", "--output", "--error"}},
      {"ionice", "cnpPu", "", {"--class", "--classdata", "--pid", "--pgid", "--uid"}},
      {"time", "of", "", {"--output", "--format"}},
      {"setsid", "", "", {}},
  }};
  return table;
}

// Words that only open a group, a condition or a loop body before a command.
bool is_group_word(std::string_view w) {
  for (std::string_view r : {"{", "!", "if", "then", "else", "elif", "do", "while", "until"}) {
    if (w == r) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 7> kShells = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash"};

bool is_shell(std::string_view program) {
  return std::find(kShells.begin(), kShells.end(), program) != kShells.end();
}

// Script arguments that name standard input.
bool names_stdin(std::string_view t) {
  return t == "-" || t == "/dev/stdin" || t == "/dev/fd/0" || t == "/proc/self/fd/0";
}

// Reads the options of a shell started at words[program]: sets `inner` to
// the -c command string, or marks the reading unjudged when the shell takes
// its commands from somewhere nobody can see.
void read_shell(CommandReading& r) {
  const auto& words = r.command.words;
  bool has_c = false;
  bool reads_stdin = false;
  std::size_t j = r.program_index + 1;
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
  bool has_operand = j < words.size();
  if (has_c) {
    if (!has_operand || words[j].unknown()) {
      r.shell_unjudged = true;
    } else if (!words[j].text.empty()) {
      r.inner.push_back(words[j].text);
    }
    return;
  }
  if (reads_stdin || !has_operand || names_stdin(words[j].text) || words[j].unknown()) {
    r.shell_unjudged = true;
  }
  for (const ShellRedirection& redir : r.command.redirections) {
    if (redir.feeds_stdin() && !has_operand) r.shell_unjudged = true;
  }
}

// The commands find runs for each file (-exec, -execdir, -ok, -okdir up to
// ";" or "+") are commands of their own.
void read_find_commands(CommandReading& r) {
  const auto& words = r.command.words;
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
    std::string text;
    for (++k; k < words.size() && words[k].text != ";" && words[k].text != "+"; ++k) {
      if (!text.empty()) text.push_back(' ');
      text += words[k].raw;
    }
    if (!text.empty()) r.inner.push_back(std::move(text));
  }
}

}  // namespace

std::string program_base_name(std::string_view word) {
  std::size_t slash = word.rfind('/');
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return ascii_lower(word);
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
    std::string name = program_base_name(w.text);
    if (name == "busybox") {
      ++i;
      continue;
    }
    const PrefixCommand* prefix = nullptr;
    for (const PrefixCommand& p : prefix_commands()) {
      if (p.name == name) prefix = &p;
    }
    if (!prefix) break;
    if (name == "xargs") out.xargs_input = true;
    ++i;
    // Options, up to the first word that is none.
    while (i < words.size()) {
      const std::string& t = words[i].text;
      if (words[i].unknown()) break;
      if (t == "--") {
        ++i;
        break;
      }
      if (t == "-" && prefix->dash_is_option) {
        ++i;
        continue;
      }
      if (t.size() < 2 || t[0] != '-') break;
      if (t.starts_with("--")) {
        std::string_view opt = t;
        std::size_t eq = opt.find('=');
        std::string_view key = opt.substr(0, eq);
        bool takes_next = eq == std::string_view::npos &&
                          std::find(prefix->long_with_value.begin(), prefix->long_with_value.end(), key) !=
                              prefix->long_with_value.end();
        if (key == "--split-string") {
          if (eq != std::string_view::npos) {
            out.split_string = std::string(opt.substr(eq + 1));
          } else if (i + 1 < words.size()) {
            out.split_string = words[i + 1].text;
          }
        }
        i += takes_next ? 2 : 1;
        continue;
      }
      // A cluster of short options; one that takes a value ends it.
      std::size_t next = i + 1;
      for (std::size_t k = 1; k < t.size(); ++k) {
        char c = t[k];
        if (prefix->short_attached_value.find(c) != std::string_view::npos) break;
        if (prefix->short_with_value.find(c) != std::string_view::npos) {
          std::string value;
          if (k + 1 < t.size()) {
            value = t.substr(k + 1);
          } else if (next < words.size()) {
            value = words[next].text;
            ++next;
          }
          if (name == "env" && c == 'S') out.split_string = value;
          break;
        }
      }
      i = next;
    }
    if (prefix->duration && i < words.size()) ++i;
    if (out.split_string) break;
  }
  out.program = std::min(i, words.size());
  return out;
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
  if (skip.split_string) {
    // env -S splits its string into a command and runs it with the words
    // that follow: that text is judged as a command of its own.
    std::string text = *skip.split_string;
    for (std::size_t k = skip.program; k < words.size(); ++k) text += " " + words[k].raw;
    if (!text.empty()) r.inner.push_back(std::move(text));
    r.program_index = words.size();
  }
  if (r.program_index < words.size()) {
    const ShellWord& p = words[r.program_index];
    r.program_unknown = p.unknown();
    r.program = r.program_unknown ? std::string() : program_base_name(p.text);
    if (!r.program_unknown && is_shell(r.program)) read_shell(r);
    if (r.program == "find") read_find_commands(r);
  }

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
