#include "policy/command_policy.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>
#include <utility>

#include "core/utf8.hpp"
#include "policy/command_reading.hpp"
#include "policy/shell_lexer.hpp"

namespace velk::policy {
namespace {

constexpr std::string_view kDenyRulePrefix = "Command matches deny rule: ";
constexpr std::string_view kForkBomb = "Blocked: Fork bomb";
constexpr std::string_view kFormatting = "Blocked: Filesystem formatting";
constexpr std::string_view kDiskOverwrite = "Blocked: Disk overwrite";
constexpr std::string_view kRootDeletion = "Blocked: Recursive deletion of root filesystem";
constexpr std::string_view kRootChmod = "Blocked: Recursive permission change on root";
constexpr std::string_view kRootChown = "Blocked: Recursive ownership change on root";
constexpr std::string_view kDockerEscape =
    "Blocked: Docker privilege escalation (container escape to host root)";
constexpr std::string_view kNsenter = "Blocked: nsenter into PID 1 (host namespace escape)";

constexpr std::string_view kWrapperPattern = R"((?i)\b(?:bash|sh|zsh|dash)\s+-c\s+(.+))";
constexpr int kMaxDepth = 10;

const RE2& wrapper_re() {
  static const RE2 re{std::string(kWrapperPattern)};
  return re;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// Host paths named by the volume and mount options of a lowercased text:
// -v VALUE, -v=VALUE, -vVALUE, a cluster ending in v (-itv VALUE), --volume
// VALUE, --volume=VALUE; --mount VALUE and --mount=VALUE.
std::vector<std::string> docker_host_paths(std::string_view text) {
  std::vector<std::string> paths;
  const std::vector<std::string_view> words = split_white(text);
  auto volume = [&](std::string_view value) {
    std::size_t colon = value.find(':');
    if (colon != std::string_view::npos && colon > 0) paths.emplace_back(value.substr(0, colon));
  };
  auto mount = [&](std::string_view value) {
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      std::string_view part =
          value.substr(start, comma == std::string_view::npos ? value.size() - start : comma - start);
      for (std::string_view key : {"source=", "src="}) {
        if (part.starts_with(key) && part.size() > key.size()) paths.emplace_back(part.substr(key.size()));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  };
  for (std::size_t k = 0; k < words.size(); ++k) {
    std::string_view w = words[k];
    std::string_view next = k + 1 < words.size() ? words[k + 1] : std::string_view();
    if (w == "--volume") {
      volume(next);
    } else if (w.starts_with("--volume=")) {
      volume(w.substr(9));
    } else if (w == "--mount") {
      mount(next);
    } else if (w.starts_with("--mount=")) {
      mount(w.substr(8));
    } else if (w.size() >= 2 && w[0] == '-' && w[1] != '-') {
      // Boolean short options (-d, -i, -t, -P) may come first in a cluster.
      std::size_t v = 1;
      while (v < w.size() && std::string_view("ditp").find(w[v]) != std::string_view::npos) ++v;
      if (v >= w.size() || w[v] != 'v') continue;
      std::string_view rest = w.substr(v + 1);
      if (rest.starts_with("=")) rest.remove_prefix(1);
      volume(rest.empty() ? next : rest);
    }
  }
  return paths;
}

// True when a container engine mounts a host path whose value the shell
// decides when it runs ($X, $(...), `...`) or that starts at a home
// directory (~/../..): it may be the root.
bool docker_host_undecided(const CommandReading& r) {
  if (r.program != "docker" && r.program != "podman" && r.program != "nerdctl") return false;
  const auto& words = r.command.words;
  auto undecided = [](const ShellWord& w) { return w.unknown() || w.tilde; };
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (words[k].unknown() && (t.starts_with("-v") || t.starts_with("--volume") || t.starts_with("--mount"))) {
      return true;
    }
    if (t == "--volume" || t == "--mount" || (t.size() >= 2 && t[0] == '-' && t[1] != '-' && t.back() == 'v' &&
                                              t.find_first_not_of("ditpv", 1) == std::string::npos)) {
      if (k + 1 < words.size() && undecided(words[k + 1])) return true;
    }
    if (t.starts_with("-v") || t.starts_with("--volume=") || t.starts_with("--mount=")) {
      const std::size_t at = t.find_first_of("=~/", 1);
      if (at != std::string::npos && t[at] == '~') return true;
      if (at != std::string::npos && t[at] == '=' && at + 1 < t.size() && t[at + 1] == '~') return true;
    }
  }
  return false;
}

// The names of an absolute path with "//", "." and ".." resolved
// lexically: "/", "//", "/." and "/home/.." have none.
std::vector<std::string_view> absolute_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(i, end - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return segments;
}

// `path` written with its lexically resolved names when it is absolute.
std::string normal_host_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::string out;
  for (std::string_view seg : absolute_segments(path)) {
    out.push_back('/');
    out.append(seg);
  }
  return out.empty() ? std::string("/") : out;
}

bool is_protected_host_path(std::string_view raw) {
  std::string_view p = core::trim_unicode_space(raw);
  while (!p.empty() && (p.front() == '\'' || p.front() == '"')) p.remove_prefix(1);
  while (!p.empty() && (p.back() == '\'' || p.back() == '"')) p.remove_suffix(1);
  p = core::trim_unicode_space(p);
  if (p.empty()) return false;
  const std::string normal = normal_host_path(p);
  if (normal == "/") return true;
  for (std::string_view dir : {"/etc", "/root", "/var/run/docker.sock", "/run/docker.sock", "/proc",
                               "/sys", "/dev", "/boot"}) {
    if (normal == dir) return true;
    if (normal.size() > dir.size() && normal.starts_with(dir) && normal[dir.size()] == '/') return true;
  }
  return false;
}

// Container engines that take docker's options.
bool docker_escape(std::string_view lower) {
  if (!contains(lower, "docker") && !contains(lower, "podman") && !contains(lower, "nerdctl")) return false;
  for (std::string_view opt : {"--privileged", "--device", "--pid=host", "--pid host", "--cap-add=all",
                               "--cap-add all", "--cap-add=sys_admin", "--cap-add sys_admin",
                               "--cap-add=cap_all", "--cap-add cap_all", "--cap-add=cap_sys_admin",
                               "--cap-add cap_sys_admin",
                               "apparmor:unconfined", "apparmor=unconfined"}) {
    if (contains(lower, opt)) return true;
  }
  for (const std::string& path : docker_host_paths(lower)) {
    if (is_protected_host_path(path)) return true;
  }
  return false;
}

// The long options of the programs the rules read, with the short flag each
// one stands for (0: none), so that abbreviations read as getopt reads them.
struct RuleOption {
  char flag;
  LongOption option;
};

const std::vector<RuleOption>* rule_options(std::string_view program) {
  static const std::vector<RuleOption> rm = {
      {'f', {"force"}},         {0, {"interactive"}}, {0, {"one-file-system"}}, {0, {"no-preserve-root"}},
      {0, {"preserve-root"}},   {'r', {"recursive"}}, {'d', {"dir"}},           {0, {"verbose"}},
      {0, {"help"}},            {0, {"version"}}};
  static const std::vector<RuleOption> chmod = {
      {0, {"changes"}},        {0, {"silent"}},  {0, {"quiet"}},           {0, {"verbose"}},
      {0, {"no-preserve-root"}}, {0, {"preserve-root"}}, {0, {"reference", true}}, {'r', {"recursive"}},
      {0, {"help"}},           {0, {"version"}}};
  static const std::vector<RuleOption> chown = {
      {0, {"changes"}},       {0, {"dereference"}},      {0, {"no-dereference"}}, {0, {"from", true}},
      {0, {"no-preserve-root"}}, {0, {"preserve-root"}}, {0, {"quiet"}},          {0, {"silent"}},
      {0, {"reference", true}}, {'r', {"recursive"}},    {0, {"verbose"}},        {0, {"help"}},
      {0, {"version"}}};
  if (program == "rm") return &rm;
  if (program == "chmod") return &chmod;
  if (program == "chown") return &chown;
  return nullptr;
}

// The rule option `word` (a lowercased "--name" or "--name=value") names.
const RuleOption* find_rule_option(std::string_view program, std::string_view word) {
  const std::vector<RuleOption>* options = rule_options(program);
  if (!options) return nullptr;
  std::vector<LongOption> longs;
  for (const RuleOption& o : *options) longs.push_back(o.option);
  std::string_view key = word.substr(2, word.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                 : word.find('=') - 2);
  const LongOption* found = find_long_option(key, longs);
  return found ? &(*options)[static_cast<std::size_t>(found - longs.data())] : nullptr;
}

// How sure a built-in rule is that it fires: words whose value the shell
// decides only when it runs may complete a rule, and then a person decides.
enum class Fires { No, Maybe, Yes };

Fires both(Fires a, Fires b) { return std::min(a, b); }

// One argument of a simple command as the built-in rules read it.
struct RuleArg {
  std::string text;      // de-quoted, ASCII letters lowercased
  bool unknown = false;  // decided when the shell runs: it may be any value, any flag, or several words
};

// The words after the program, read the way parse_command_words reads them.
struct RuleWords {
  std::string program;
  std::set<char> flags;
  std::vector<RuleArg> args;
  std::vector<RuleArg> words;  // every word after the program, in order
  bool any_unknown = false;

  Fires flag(char c) const {
    if (flags.contains(c)) return Fires::Yes;
    return any_unknown ? Fires::Maybe : Fires::No;
  }
  template <typename Pred>
  Fires arg(Pred pred) const {
    Fires f = Fires::No;
    for (const RuleArg& a : args) {
      if (a.unknown) {
        f = std::max(f, Fires::Maybe);
      } else if (pred(a.text)) {
        return Fires::Yes;
      }
    }
    return f;
  }
};

// A relative path that climbs out of the working directory and then takes
// every name ("..", "../..", "../*", "../../.*"): from a shallow enough
// directory it is the root, and only the shell knows where it stands. With
// `cwd_may_be_root` (the command itself moves to a place that may be the
// root), the working directory itself and every name in it (".", "*", "./*")
// too.
bool climbs_to_root(std::string_view path, bool cwd_may_be_root = false) {
  if (path.empty() || path.front() == '/') return false;
  bool climbed = false;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") {
      climbed = true;
    } else if (!seg.empty() && seg != ".") {
      if ((!climbed && !cwd_may_be_root) || !is_root_target("/" + std::string(seg))) return false;
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return climbed || cwd_may_be_root;
}

RuleWords rule_words(const CommandReading& r, bool cwd_may_be_root = false) {
  RuleWords w;
  w.program = r.program;
  const auto& words = r.command.words;
  bool options_done = false;
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    // ~/.. climbs from a home directory whose depth only the shell knows.
    bool climbs_home = words[k].tilde && words[k].text.find("..") != std::string::npos;
    RuleArg a{ascii_lower(words[k].text), words[k].unknown() || climbs_home ||
                                                      (r.program != "find" && climbs_to_root(words[k].text, cwd_may_be_root))};
    w.words.push_back(a);
    if (a.unknown) {
      w.any_unknown = true;
      w.args.push_back(std::move(a));
      continue;
    }
    const std::string& t = a.text;
    if (!options_done && t == "--") {
      options_done = true;
    } else if (!options_done && t.size() >= 2 && t.starts_with("--")) {
      if (const RuleOption* o = find_rule_option(w.program, t)) {
        if (o->flag != 0) w.flags.insert(o->flag);
        // A value in the next word is no argument of the rule.
        if (o->option.value && t.find('=') == std::string::npos && k + 1 < words.size()) {
          w.words.push_back({ascii_lower(words[k + 1].text), words[k + 1].unknown()});
          ++k;
        }
      } else {
        w.args.push_back(std::move(a));
      }
    } else if (!options_done && t.size() >= 2 && t[0] == '-') {
      for (char c : std::string_view(t).substr(1)) w.flags.insert(c);
    } else {
      w.args.push_back(std::move(a));
    }
  }
  if (r.xargs_input) {
    RuleArg input{"", true};
    w.words.push_back(input);
    w.args.push_back(input);
    w.any_unknown = true;
  }
  return w;
}

struct RuleHit {
  Fires fires = Fires::No;
  std::string_view reason;
};

bool all_octal(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '7'; });
}

// True when chmod, reading `mode` as it does, gives read, write and execute
// to user, group and others: 777, 0777, 1777, =777, a+rwx, ugo=rwx,
// u=rwx,go=u. Symbolic modes are applied to a file that has no permission
// yet; a mode without u, g, o or a is taken for all three, as under an empty
// umask; X counts as x, as on the directories of a tree. A mode chmod refuses
// gives nothing.
bool gives_everyone_everything(std::string_view mode) {
  std::string_view number = mode;
  if (!number.empty() && (number.front() == '+' || number.front() == '=')) number.remove_prefix(1);
  if (all_octal(number)) {
    unsigned long value = 0;
    for (char c : number) {
      value = value * 8 + static_cast<unsigned long>(c - '0');
      if (value > 07777) return false;
    }
    return (value & 0777) == 0777;
  }
  unsigned bits = 0;
  std::size_t i = 0;
  while (i <= mode.size()) {
    unsigned who = 0;
    for (; i < mode.size() && std::string_view("ugoa").find(mode[i]) != std::string_view::npos; ++i) {
      who |= mode[i] == 'u' ? 04700u : mode[i] == 'g' ? 02070u : mode[i] == 'o' ? 01007u : 07777u;
    }
    if (who == 0) who = 07777;
    bool acted = false;
    while (i < mode.size() && (mode[i] == '+' || mode[i] == '-' || mode[i] == '=')) {
      const char op = mode[i++];
      unsigned perm = 0;
      if (i < mode.size() && std::string_view("ugo").find(mode[i]) != std::string_view::npos) {
        // A copy of one class's bits into the named classes.
        const unsigned shift = mode[i] == 'u' ? 6 : mode[i] == 'g' ? 3 : 0;
        const unsigned rwx = (bits >> shift) & 7u;
        perm = rwx << 6 | rwx << 3 | rwx;
        ++i;
      } else {
        for (; i < mode.size() && std::string_view("rwxXst").find(mode[i]) != std::string_view::npos; ++i) {
          switch (mode[i]) {
            case 'r': perm |= 0444; break;
            case 'w': perm |= 0222; break;
            case 'x': case 'X': perm |= 0111; break;
            case 's': perm |= 06000; break;
            case 't': perm |= 01000; break;
          }
        }
      }
      perm &= who;
      if (op == '+') bits |= perm;
      if (op == '-') bits &= ~perm;
      if (op == '=') bits = (bits & ~who) | perm;
      acted = true;
    }
    if (!acted) return false;
    if (i == mode.size()) break;
    if (mode[i] != ',') return false;
    ++i;
  }
  return (bits & 0777) == 0777;
}

// True when `value`, read as a number the way nsenter reads a process id,
// is 1: leading zeros and a plus sign allowed.
bool names_pid_one(std::string_view value) {
  while (!value.empty() && is_ascii_space(value.front())) value.remove_prefix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
  return value == "1";
}

// nsenter with PID 1 as its target, its options read as nsenter reads them:
// -t VALUE, -tVALUE, -at1, --target VALUE, --target=VALUE and abbreviations
// of --target; the options whose value is optional (-m, -u, ...) take the
// rest of their word, so "-mt1" names no target.
Fires nsenter_targets_init(const CommandReading& r) {
  static const std::vector<LongOption> longs = {
      {"all"},    {"target", true}, {"mount"},        {"uts"},   {"ipc"},          {"net"},
      {"pid"},    {"cgroup"},       {"user"},         {"time"},  {"setuid", true}, {"setgid", true},
      {"preserve-credentials"},     {"root"},         {"wd"},    {"wdns", true},   {"env"},
      {"no-fork"}, {"follow-context"}, {"user-parent"}, {"keep-caps"}, {"join-cgroup"},
      {"net-socket", true},         {"help"},         {"version"}};
  constexpr std::string_view required = "tSGN";
  constexpr std::string_view optional = "muinpCUTrwW";
  Fires fires = Fires::No;
  auto target = [&](const RuleArg& value) {
    if (value.unknown) {
      fires = std::max(fires, Fires::Maybe);
    } else if (names_pid_one(value.text)) {
      fires = Fires::Yes;
    }
  };
  // Option letters differ only in case (-S, -s), so the words keep theirs.
  std::vector<RuleArg> words;
  for (std::size_t k = r.program_index + 1; k < r.command.words.size(); ++k) {
    words.push_back({r.command.words[k].text, r.command.words[k].unknown()});
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    const RuleArg& a = words[k];
    if (a.unknown) {
      fires = std::max(fires, Fires::Maybe);  // it may hold any options
      continue;
    }
    const std::string& t = a.text;
    if (t == "--" || t.size() < 2 || t[0] != '-') break;
    if (t.starts_with("--")) {
      const std::size_t eq = t.find('=');
      const std::string_view key = std::string_view(t).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const LongOption* o = find_long_option(key, longs);
      if (!o || !o->value) continue;
      if (eq != std::string::npos) {
        if (o->name == "target") target({t.substr(eq + 1), false});
      } else if (k + 1 < words.size()) {
        if (o->name == "target") target(words[k + 1]);
        ++k;
      }
      continue;
    }
    for (std::size_t c = 1; c < t.size(); ++c) {
      if (optional.find(t[c]) != std::string_view::npos) break;
      if (required.find(t[c]) == std::string_view::npos) continue;
      if (c + 1 < t.size()) {
        if (t[c] == 't') target({t.substr(c + 1), false});
      } else if (k + 1 < words.size()) {
        if (t[c] == 't') target(words[k + 1]);
        ++k;
      }
      break;
    }
  }
  return fires;
}

// find applies the commands of -exec, -execdir, -ok and -okdir to every file
// under its starting points: with the root among them, -delete, rm, chmod
// (to a mode that gives everyone everything) and chown act on the whole tree
// as their recursive forms would.
RuleHit find_rules(const CommandReading& r, const RuleWords& w, bool cwd_may_be_root) {
  Fires root = Fires::No;
  Fires removes = Fires::No;
  Fires chmods = Fires::No;
  Fires chowns = Fires::No;
  auto any = [&](Fires f) {
    removes = std::max(removes, f);
    chmods = std::max(chmods, f);
    chowns = std::max(chowns, f);
  };
  bool in_expression = false;
  std::size_t k = 0;
  // Leading options: -H -L -P, -D debugopts, -Olevel.
  while (k < w.words.size() && !w.words[k].unknown) {
    const std::string& t = w.words[k].text;
    if (t == "-h" || t == "-l" || t == "-p" || t.starts_with("-o")) {
      ++k;
    } else if (t == "-d") {
      k += 2;
    } else {
      break;
    }
  }
  const auto& words = r.command.words;
  for (; k < w.words.size(); ++k) {
    const RuleArg& a = w.words[k];
    if (a.unknown) {
      if (!in_expression) root = std::max(root, Fires::Maybe);
      any(Fires::Maybe);
      continue;
    }
    const std::string& t = a.text;
    if (!in_expression && (t.starts_with("-") || t == "(" || t == "!" || t == ",")) in_expression = true;
    if (!in_expression) {
      if (is_root_target(t)) root = Fires::Yes;
      if (climbs_to_root(t, cwd_may_be_root)) root = std::max(root, Fires::Maybe);
      continue;
    }
    if (t == "-delete") removes = Fires::Yes;
    if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
    // The command find runs, read past its own prefix commands, up to ";" or "+".
    const std::size_t base = r.program_index + 1 + k + 1;
    if (base >= words.size()) continue;
    std::size_t end = base;
    while (end < words.size() && words[end].text != ";" && words[end].text != "+") ++end;
    const std::vector<ShellWord> command(words.begin() + static_cast<std::ptrdiff_t>(base),
                                         words.begin() + static_cast<std::ptrdiff_t>(end));
    const PrefixSkip skip = skip_command_prefixes(command, 0);
    if (skip.program >= command.size()) continue;
    if (command[skip.program].unknown()) {
      any(Fires::Maybe);
      continue;
    }
    const std::string program = program_base_name(command[skip.program].text);
    if (program == "rm") removes = Fires::Yes;
    if (program == "chown") chowns = Fires::Yes;
    if (program == "chmod") {
      for (std::size_t j = skip.program + 1; j < command.size(); ++j) {
        if (command[j].unknown()) {
          chmods = std::max(chmods, Fires::Maybe);
        } else if (gives_everyone_everything(ascii_lower(command[j].text))) {
          chmods = Fires::Yes;
        }
      }
    }
  }
  const std::array<RuleHit, 3> hits = {RuleHit{both(root, removes), kRootDeletion},
                                       RuleHit{both(root, chmods), kRootChmod},
                                       RuleHit{both(root, chowns), kRootChown}};
  for (Fires f : {Fires::Yes, Fires::Maybe}) {
    for (const RuleHit& h : hits) {
      if (h.fires == f) return h;
    }
  }
  return {};
}

// The built-in rules on the words of a command: the program by its base
// name, past prefix commands, with normalised root targets.
RuleHit word_rules(const CommandReading& r, bool cwd_may_be_root = false) {
  if (r.program.empty()) return {};
  RuleWords w = rule_words(r, cwd_may_be_root);
  const std::string& p = w.program;
  auto root = [](const std::string& a) { return is_root_target(a); };
  if (p == "mkfs" || p.starts_with("mkfs.")) return {Fires::Yes, kFormatting};
  if (p == "rm") return {both(w.flag('r'), w.arg(root)), kRootDeletion};
  if (p == "find") return find_rules(r, w, cwd_may_be_root);
  if (p == "dd") {
    Fires source = w.arg([](const std::string& a) {
      return a.starts_with("if=/dev/zero") || a.starts_with("if=/dev/random") || a.starts_with("if=/dev/urandom");
    });
    Fires target = w.arg([](const std::string& a) {
      for (std::string_view disk : {"of=/dev/sd", "of=/dev/hd", "of=/dev/vd", "of=/dev/xvd", "of=/dev/nvme",
                                    "of=/dev/mmcblk"}) {
        if (a.starts_with(disk)) return true;
      }
      return false;
    });
    return {both(source, target), kDiskOverwrite};
  }
  if (p == "chmod") {
    Fires mode = w.arg([](const std::string& a) { return gives_everyone_everything(a); });
    return {both(both(w.flag('r'), mode), w.arg(root)), kRootChmod};
  }
  if (p == "chown") return {both(w.flag('r'), w.arg(root)), kRootChown};
  if (p == "nsenter") return {nsenter_targets_init(r), kNsenter};
  return {};
}

// For a command whose program is decided only when the shell runs: true
// when, were it the program of a word rule, that rule could fire on the
// words that follow (mkfs only with a device among them).
bool may_be_rule_program(const CommandReading& r) {
  if (r.program_index >= r.command.words.size()) return false;
  CommandReading as = r;
  as.program_unknown = false;
  for (std::string_view p : {"rm", "chmod", "chown", "dd", "find", "nsenter"}) {
    as.program = std::string(p);
    if (word_rules(as).fires != Fires::No) return true;
  }
  std::string rest;
  for (std::size_t k = r.program_index + 1; k < r.command.words.size(); ++k) {
    if (r.command.words[k].text.starts_with("/dev/")) return true;
    rest += " " + ascii_lower(r.command.words[k].text);
  }
  // The container rule reads the options of an engine.
  return docker_escape("docker" + rest);
}

// The rules that test the text itself, lowercased.
std::optional<std::string_view> text_rules(std::string_view lower) {
  if (contains(lower, ":(){:|:&};:")) return kForkBomb;
  if (contains(lower, "mkfs.")) return kFormatting;
  if (contains(lower, "> /dev/sda") || contains(lower, ">| /dev/sda")) return kDiskOverwrite;
  if (docker_escape(lower)) return kDockerEscape;
  if (contains(lower, "nsenter") && contains(lower, "-t 1")) return kNsenter;
  return std::nullopt;
}

std::string without_white(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!is_ascii_space(c)) out.push_back(c);
  }
  return out;
}

// The body of a function definition whose compound command opens at `open`
// ('{' or '('): up to the bracket that closes it, or to the end.
std::string_view function_body(std::string_view text, std::size_t open) {
  if (text[open] == '(') {
    const std::size_t end = end_of_shell_unit(text, open);
    const bool closed = end > open + 1 && text[end - 1] == ')';
    return text.substr(open + 1, (closed ? end - 1 : end) - open - 1);
  }
  int depth = 0;
  for (std::size_t k = open; k < text.size();) {
    const char c = text[k];
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) return text.substr(open + 1, k - open - 1);
    // Quotes and substitutions are passed over whole: a brace in them is text.
    k = (c == '{' || c == '}') ? k + 1 : std::max(end_of_shell_unit(text, k), k + 1);
  }
  return text.substr(open + 1);
}

// The bytes the search for fork bombs may read in one check: nested
// definitions make it read a body once per enclosing definition.
constexpr std::size_t kForkBombBudget = std::size_t{1} << 20;

// Whether a search came to an answer within its budget.
enum class Found { No, Yes, Unknown };

// True when a command of `body` runs one of `names` (a name `calls` accepts)
// while its caller goes on: in the background ("name &"), on either side of
// a pipe, or anywhere inside a group, substitution or nested definition that
// runs so; with `concurrent` set, any call counts. Each byte read is taken
// from `budget`.
Found calls_concurrently(std::string_view body, const std::function<bool(std::string_view)>& calls,
                         bool concurrent, int depth, std::size_t& budget) {
  if (depth > kMaxDepth) return Found::No;
  if (body.size() > budget) return Found::Unknown;
  budget -= body.size();
  std::string_view before;
  LexedCommand lexed = lex_shell(body);
  for (const ShellSegment& s : lexed.segments) {
    const bool runs_alongside = concurrent || s.separator == "&" || s.separator == "|" || before == "|";
    before = s.separator;
    CommandReading r = read_command(s.text);
    const auto& words = r.command.words;
    if (runs_alongside && !r.program_unknown && r.program_index < words.size() &&
        calls(words[r.program_index].text)) {
      return Found::Yes;
    }
    std::vector<std::string> inner = r.inner;
    inner.insert(inner.end(), s.substitutions.begin(), s.substitutions.end());
    for (const std::string& t : inner) {
      const Found f = calls_concurrently(t, calls, runs_alongside, depth + 1, budget);
      if (f != Found::No) return f;
    }
  }
  return Found::No;
}

// The fork bomb in any spelling: the textbook form once white space is
// removed, or a function that runs itself, directly or through other
// functions defined in the text, in the background or in a pipeline
// ("x(){ x & x; }", ":(){ :& :; }", "b(){ b|b& }", "g(){ f|f& }; f(){ g; }").
// Unknown when the budget ran out first.
Found fork_bomb(std::string_view text, std::size_t& budget) {
  if (contains(without_white(text), ":(){:|:&};:")) return Found::Yes;
  // NAME () BODY, function NAME [()] BODY; the body opens with '{' or '('.
  static const RE2 definition(
      R"((?:^|[\s;&|(){}])(?:function\s+([^\s(){};&|<>'"\\$`]+)\s*(?:\(\s*\))?|([^\s(){};&|<>'"\\$`]+)\s*\(\s*\))\s*[{(])");
  re2::StringPiece input(text.data(), text.size());
  std::string keyword_name, name;
  std::vector<std::pair<std::string, std::string_view>> defined;
  while (RE2::FindAndConsume(&input, definition, &keyword_name, &name)) {
    const std::size_t open = static_cast<std::size_t>(input.data() - text.data()) - 1;
    defined.emplace_back(keyword_name.empty() ? name : keyword_name, function_body(text, open));
    if (defined.size() > 64) return Found::Unknown;
  }
  // Which defined functions each body calls (in any way), then which it
  // reaches through them.
  const std::size_t n = defined.size();
  std::vector<std::vector<bool>> reaches(n, std::vector<bool>(n, false));
  for (std::size_t i = 0; i < n; ++i) {
    auto note = [&](std::string_view called) {
      for (std::size_t j = 0; j < n; ++j) {
        if (defined[j].first == called) reaches[i][j] = true;
      }
      return false;
    };
    if (calls_concurrently(defined[i].second, note, true, 0, budget) == Found::Unknown) return Found::Unknown;
  }
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n && reaches[i][k]; ++j) {
        if (reaches[k][j]) reaches[i][j] = true;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    // A concurrent call of itself, or of a function that leads back to it.
    auto leads_back = [&](std::string_view called) {
      if (called == defined[i].first) return true;
      for (std::size_t j = 0; j < n; ++j) {
        if (defined[j].first == called && reaches[j][i]) return true;
      }
      return false;
    };
    const Found f = calls_concurrently(defined[i].second, leads_back, false, 0, budget);
    if (f != Found::No) return f;
  }
  return Found::No;
}

// cd or pushd to a place that is, or may be, the root: "/", "..", "-" (the
// previous directory), a home directory or a value decided when it runs.
bool moves_to_root(const CommandReading& r) {
  const auto& words = r.command.words;
  auto may_be_root = [](const ShellWord& w) {
    return w.unknown() || w.tilde || is_root_target(w.text) || climbs_to_root(w.text);
  };
  // A prefix command's working-directory option: env -C, sudo -D,
  // --chdir, unshare/nsenter --wd.
  for (std::size_t k = 0; k < r.program_index && k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if ((t == "-C" || t == "-D" || t == "--chdir" || t == "--wd") && k + 1 < words.size() &&
        may_be_root(words[k + 1])) {
      return true;
    }
    for (std::string_view key : {"--chdir=", "--wd="}) {
      if (t.starts_with(key) && (words[k].unknown() || is_root_target(t.substr(key.size())) ||
                                 climbs_to_root(t.substr(key.size())))) {
        return true;
      }
    }
  }
  if (r.program != "cd" && r.program != "pushd") return false;
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    const ShellWord& w = words[k];
    if (w.unknown() || w.tilde) return true;
    if (w.text == "--" || (w.text.size() >= 2 && w.text[0] == '-')) continue;
    return w.text == "-" || is_root_target(w.text) || climbs_to_root(w.text);
  }
  return false;
}

bool any_match(const std::vector<CompiledGlob>& list, std::string_view text) {
  for (const CompiledGlob& g : list) {
    if (g.matches(text)) return true;
  }
  return false;
}

std::vector<CompiledGlob> compile_list(const std::vector<std::string>& patterns) {
  std::vector<CompiledGlob> out;
  for (const std::string& p : patterns) {
    if (auto g = compile_policy_glob(p)) out.push_back(std::move(*g));
  }
  return out;
}

// The wrapped command of a `bash -c ...`-style segment, with one pair of
// enclosing quotes removed; empty when there is none.
std::string wrapper_capture(std::string_view segment) {
  std::string capture;
  if (!RE2::PartialMatch(segment, wrapper_re(), &capture)) return {};
  std::string_view c = core::trim_unicode_space(capture);
  if (c.size() >= 2 && (c.front() == '\'' || c.front() == '"') && c.back() == c.front()) {
    c = c.substr(1, c.size() - 2);
  }
  return std::string(c);
}

}  // namespace

bool CompiledGlob::matches(std::string_view text) const { return re && RE2::FullMatch(text, *re); }

std::optional<CompiledGlob> compile_policy_glob(std::string_view pattern) {
  std::string expr = "(?i)^";
  for (char c : pattern) {
    switch (c) {
      case '*': expr += ".*"; break;
      case '?': expr += "."; break;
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

CommandWords parse_command_words(std::string_view segment) {
  CommandWords w;
  std::vector<std::string_view> words = split_white(segment);
  if (words.empty()) return w;
  w.program = ascii_lower(words[0]);
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word.size() >= 2 && word.starts_with("--")) {
      std::string lower = ascii_lower(word);
      const RuleOption* o = find_rule_option(w.program, lower);
      if (o && o->flag != 0) {
        w.flags.insert(o->flag == 'r' && w.program != "rm" ? 'R' : o->flag);
      } else {
        w.args.push_back(lower);
      }
    } else if (word.size() >= 2 && word[0] == '-') {
      for (char c : word.substr(1)) w.flags.insert(ascii_lower(c));
    } else {
      w.args.push_back(ascii_lower(word));
    }
  }
  return w;
}

bool is_root_target(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // What is left may only be globs that take any name of some length:
  // *, **, ?*, [a-z]*; a literal character narrows them to a few names.
  for (std::string_view seg : absolute_segments(path)) {
    bool star = false;
    for (std::size_t k = 0; k < seg.size(); ++k) {
      if (seg[k] == '*') {
        star = true;
      } else if (seg[k] == '[') {
        std::size_t close = seg.find(']', k + 2);
        if (close == std::string_view::npos) return false;
        k = close;
      } else if (seg[k] != '?') {
        return false;
      }
    }
    if (!star) return false;
  }
  return true;
}

bool has_root_target(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (is_root_target(a)) return true;
  }
  return false;
}

void push_segment(std::vector<std::string>& list, std::string_view text) {
  std::string_view t = core::trim_unicode_space(text);
  if (!t.empty()) list.emplace_back(t);
}

namespace {

// The first word of a deny pattern, when it names a program: a later word
// matching it starts a command the pattern may refuse.
std::vector<CompiledGlob> deny_programs(const std::vector<std::string>& patterns) {
  std::vector<CompiledGlob> out;
  for (const std::string& p : patterns) {
    std::string_view t = core::trim_unicode_space(p);
    std::size_t end = 0;
    while (end < t.size() && !is_ascii_space(t[end])) ++end;
    const std::string_view first = t.substr(0, end);
    // A leading "*" already reaches into every later word of the text.
    if (first.empty() || first.front() == '*') continue;
    if (auto g = compile_policy_glob(first)) out.push_back(std::move(*g));
  }
  return out;
}

// The programs of the built-in word rules and of the container rule.
bool is_rule_program(std::string_view base) {
  return base == "rm" || base == "chmod" || base == "chown" || base == "dd" || base == "mkfs" ||
         base.starts_with("mkfs.") || base == "find" || base == "nsenter" || base == "docker" ||
         base == "podman" || base == "nerdctl";
}

// A shell at words[k] given -c among the options that follow it.
bool shell_with_command(const std::vector<ShellWord>& words, std::size_t k) {
  for (std::size_t j = k + 1; j < words.size() && !words[j].unknown(); ++j) {
    const std::string& t = words[j].text;
    if (t == "--" || t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
    if (t[1] != '-' && t.find('c', 1) != std::string::npos) return true;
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
  std::vector<std::string> out;
  const auto& words = r.command.words;
  for (std::size_t k = 1; k < words.size(); ++k) {
    if (k == r.program_index) continue;
    const std::string base = words[k].unknown() ? std::string() : program_base_name(words[k].text);
    // A word whose value is decided when the shell runs may name any program.
    bool starts = words[k].unknown() || is_rule_program(base) ||
                  (is_shell_program(base) && shell_with_command(words, k));
    for (std::size_t g = 0; !starts && g < programs.size(); ++g) {
      starts = programs[g].matches(words[k].text) || programs[g].matches(base);
    }
    if (!starts) continue;
    if (out.size() + 2 > kMaxLaterCommands) return std::nullopt;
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

}  // namespace

CommandPolicy::CommandPolicy(const PolicySettings& settings)
    : enabled_(settings.enabled),
      allow_(compile_list(settings.allow)),
      deny_(compile_list(settings.deny)),
      require_approval_(compile_list(settings.require_approval)),
      deny_programs_(deny_programs(settings.deny)) {}

bool CommandPolicy::may_be_denied(const CommandReading& reading) const {
  const auto& words = reading.command.words;
  std::string rest;
  for (std::size_t k = reading.program_index + 1; k < words.size(); ++k) rest += " " + words[k].text;
  for (const CompiledGlob& g : deny_) {
    std::string_view t = core::trim_unicode_space(g.source);
    std::size_t end = 0;
    while (end < t.size() && !is_ascii_space(t[end])) ++end;
    const std::string_view first = t.substr(0, end);
    // A pattern that starts with a glob already matched the text as written.
    if (first.empty() || first.find_first_of("*?") != std::string_view::npos) continue;
    if (g.matches(std::string(first) + rest)) return true;
  }
  return false;
}

PolicyDecision CommandPolicy::check_segment(std::string_view raw, const CommandReading& reading, Judged judged,
                                           bool cwd_may_be_root,
                                           bool& needs_approval) const {
  std::string_view segment = core::trim_unicode_space(raw);
  const std::string& normal = reading.normalized;
  auto matches = [&](const CompiledGlob& g) { return g.matches(segment) || (!normal.empty() && g.matches(normal)); };
  for (const CompiledGlob& g : deny_) {
    if (matches(g)) return PolicyDecision::deny(std::string(kDenyRulePrefix) + g.source);
  }
  for (const std::string& text : {ascii_lower(segment), ascii_lower(normal)}) {
    if (auto reason = text_rules(text)) return PolicyDecision::deny(std::string(*reason));
  }
  if (docker_host_undecided(reading)) needs_approval = true;
  RuleHit hit = word_rules(reading, cwd_may_be_root);
  if (hit.fires == Fires::Yes) return PolicyDecision::deny(std::string(hit.reason));
  if (hit.fires == Fires::Maybe) needs_approval = true;
  if (judged == Judged::LaterCommand && reading.shell_unjudged) needs_approval = true;
  // A program decided only when the shell runs may be the one a built-in
  // rule or a deny pattern refuses, in a later command and in a text another
  // program may run alike.
  if (judged != Judged::Whole && reading.program_unknown &&
      (may_be_rule_program(reading) || may_be_denied(reading))) {
    needs_approval = true;
  }
  if (judged != Judged::Whole) return PolicyDecision::allow();
  if (reading.program_unknown || reading.shell_unjudged) needs_approval = true;
  if (std::any_of(require_approval_.begin(), require_approval_.end(), matches)) needs_approval = true;
  // A normalised form never allows: only the segment as written can.
  if (!any_match(allow_, segment)) needs_approval = true;
  return PolicyDecision::allow();
}

namespace {

using Judged = CommandPolicy::Judged;

struct Piece {
  std::string text;
  CommandReading reading;
  Judged judged;
};

// Every simple command the shell would run for one command text, and the
// texts that may run as commands elsewhere.
struct Collected {
  std::vector<Piece> pieces;
  bool uncertain = false;  // something the lexer could not read with certainty, or left unopened
  bool variable = false;
  bool fork_bomb = false;
};

// The top-level segments, and, opened up on a work stack, the texts of
// substitutions, ( ... ) groups, shell command strings, `sh -c`-style
// wrappers, function bodies and the texts the shell keeps to run later.
// Anything the lexer cannot read with certainty, and any text left unopened
// at the depth limit, can at best need approval. With `programs`, the texts
// judged for refusals only are collected as well: later commands of a
// launcher, quoted texts and here-documents another program may run, and
// the start of a command an alias or callback will complete.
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
  };
  std::vector<Entry> stack;
  stack.push_back({std::string(core::trim_unicode_space(command)), 0, Judged::Whole});
  std::size_t bomb_budget = kForkBombBudget;
  while (!stack.empty()) {
    Entry e = std::move(stack.back());
    stack.pop_back();
    const bool whole = e.judged == Judged::Whole;
    if (!c.fork_bomb) {
      const Found bomb = fork_bomb(e.text, bomb_budget);
      c.fork_bomb = bomb == Found::Yes;
      c.uncertain = c.uncertain || bomb == Found::Unknown;
    }
    // A text another program runs is read line by line.
    LexedCommand lexed = lex_shell(e.text, e.judged == Judged::Refusal);
    if (whole) {
      c.uncertain = c.uncertain || lexed.malformed;
      c.variable = c.variable || lexed.has_variable;
    }
    if (e.depth >= kMaxDepth) {
      if (!core::trim_unicode_space(e.text).empty() && !seen(e.text, e.judged)) {
        CommandReading reading = read_command(core::trim_unicode_space(e.text));
        c.pieces.push_back({e.text, std::move(reading), e.judged});
      }
      for (const ShellSegment& s : lexed.segments) {
        const CommandReading r = read_command(s.text);
        if (!s.substitutions.empty() || !wrapper_capture(s.text).empty() || !r.inner.empty() ||
            !r.command_starts.empty() || (programs && !r.texts.empty())) {
          c.uncertain = true;
        }
      }
      continue;
    }
    for (ShellSegment& s : lexed.segments) {
      if (seen(s.text, e.judged)) continue;
      CommandReading reading = read_command(s.text);
      if (whole) c.uncertain = c.uncertain || reading.command.malformed;
      const Judged inner = whole ? Judged::Whole : Judged::Refusal;
      std::vector<std::pair<std::string, Judged>> next;
      for (std::string& t : s.substitutions) next.emplace_back(std::move(t), inner);
      if (std::string w = wrapper_capture(s.text); !w.empty()) next.emplace_back(std::move(w), inner);
      for (const std::string& t : reading.inner) next.emplace_back(t, inner);
      for (const std::string& t : reading.command_starts) {
        next.emplace_back(t, inner);
        // The words that will follow are unknown now: "$@" stands for them.
        if (programs) next.emplace_back(t + " \"$@\"", Judged::Refusal);
      }
      if (programs) {
        for (const std::string& t : reading.texts) next.emplace_back(t, Judged::Refusal);
        if (e.judged != Judged::LaterCommand) {
          // The later commands of a later command are among its own.
          if (auto later = later_commands(reading, *programs)) {
            for (std::string& t : *later) next.emplace_back(std::move(t), Judged::LaterCommand);
          } else {
            c.uncertain = true;
          }
        }
      }
      c.pieces.push_back({s.text, std::move(reading), e.judged});
      for (auto& [t, judged] : next) {
        if (seen_whole.contains(t) || (judged != Judged::Whole && seen_refusal.contains(t))) continue;
        stack.push_back({std::move(t), e.depth + 1, judged});
      }
    }
  }
  return c;
}

}  // namespace

PolicyDecision CommandPolicy::check(std::string_view command) const {
  if (!enabled_) return PolicyDecision::require_approval();
  Collected c = collect(command, &deny_programs_);
  if (c.fork_bomb) return PolicyDecision::deny(std::string(kForkBomb));
  bool needs_approval = false;
  bool checked = false;
  const bool cwd_may_be_root = std::any_of(c.pieces.begin(), c.pieces.end(),
                                           [](const Piece& p) { return moves_to_root(p.reading); });
  for (const Piece& p : c.pieces) {
    if (core::trim_unicode_space(p.text).empty()) continue;
    checked = checked || p.judged == Judged::Whole;
    PolicyDecision d = check_segment(p.text, p.reading, p.judged, cwd_may_be_root, needs_approval);
    if (d.kind == PolicyDecision::Kind::Deny) return d;
  }
  if (!checked || needs_approval || c.uncertain || c.variable) return PolicyDecision::require_approval();
  for (const Piece& p : c.pieces) {
    if (p.judged != Judged::Whole) continue;
    std::string written = parse_command_words(core::trim_unicode_space(p.text)).program;
    for (std::string_view prog : {std::string_view(written), std::string_view(p.reading.program)}) {
      if (prog == "eval" || prog == "source" || prog == ".") return PolicyDecision::require_approval();
    }
  }
  return PolicyDecision::allow();
}

std::vector<ShellRedirection> file_redirections(std::string_view command) {
  std::vector<ShellRedirection> out;
  for (Piece& p : collect(command, nullptr).pieces) {
    for (ShellRedirection& r : p.reading.command.redirections) {
      if (r.writes_file()) out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<ShellWord> read_operands(std::string_view command) {
  std::vector<ShellWord> out;
  for (Piece& p : collect(command, nullptr).pieces) {
    for (ShellWord& w : p.reading.command.words) out.push_back(std::move(w));
    for (ShellRedirection& r : p.reading.command.redirections) {
      if (r.op == "<" || r.op == "<>") out.push_back(std::move(r.target));
    }
  }
  return out;
}

}  // namespace velk::policy
