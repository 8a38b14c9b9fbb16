#include "policy/builtin_rules.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "policy/docker_rule.hpp"
#include "policy/program_table.hpp"
#include "policy/rule_targets.hpp"

namespace velk::policy {
namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

using core::ascii_lower;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// `path` as the shell may find it: as written (from the working directory),
// and, when relative, from each other place the command moves to.
std::vector<std::string> from_each_cwd(std::string_view path, const RuleContext& context) {
  std::vector<std::string> out = {std::string(path)};
  if (!path.starts_with('/')) {
    for (const std::string& cwd : context.cwds) out.push_back(cwd + "/" + std::string(path));
  }
  return out;
}

// A relative path judged where only the running shell knows the command stands.
bool relative_from_unknown(std::string_view path, const RuleContext& context) {
  return context.cwd_unknown && !path.empty() && !path.starts_with('/');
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


// One argument of a simple command as the built-in rules read it.
struct RuleArg {
  std::string text;      // de-quoted, ASCII letters lowercased
  bool unknown = false;  // decided when the shell runs: it may be any value, any flag, or several words
  std::string original;  // de-quoted, as written: the path the disk is asked for
  // A path that may climb to the root from where the shell stands (so
  // `unknown`), yet known as written: the disk may still tell it is the root.
  bool climbs = false;
};

// The words after the program: options (long ones as getopt reads them),
// flags, and the arguments.
struct RuleWords {
  std::string program;
  std::set<char> flags;
  std::vector<RuleArg> args;
  std::vector<RuleArg> words;  // every word after the program, in order
  bool any_unknown = false;
  bool reference = false;  // --reference: no owner or mode operand comes first

  Fires flag(char c) const {
    if (flags.contains(c)) return Fires::Yes;
    return any_unknown ? Fires::Maybe : Fires::No;
  }
  // The strongest answer of `pred` over the arguments; an unknown one may be anything.
  template <typename Pred>
  Fires arg(Pred pred) const {
    Fires f = Fires::No;
    for (const RuleArg& a : args) {
      f = std::max(f, a.unknown && !a.climbs ? Fires::Maybe : pred(a));
      if (a.unknown) f = std::max(f, Fires::Maybe);
      if (f == Fires::Yes) break;
    }
    return f;
  }
};

RuleWords rule_words(const CommandReading& r, const RuleContext& context) {
  RuleWords w;
  w.program = r.program;
  const auto& words = r.command.words;
  bool options_done = false;
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    // ~/.. climbs from a home directory whose depth only the shell knows.
    bool climbs_home = words[k].tilde && words[k].text.find("..") != std::string::npos;
    const bool climbs = !words[k].unknown() && !climbs_home && r.program != "find" &&
                        climbs_to_root(words[k].text, context.cwd_may_be_root);
    RuleArg a{ascii_lower(words[k].text), words[k].unknown() || climbs_home || climbs, words[k].text, climbs};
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
        if (o->option.name == "reference") w.reference = true;
        // A value in the next word is no argument of the rule.
        if (o->option.value && t.find('=') == std::string::npos && k + 1 < words.size()) {
          w.words.push_back({ascii_lower(words[k + 1].text), words[k + 1].unknown(), words[k + 1].text});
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
    RuleArg input{"", true, ""};
    w.words.push_back(input);
    w.args.push_back(input);
    w.any_unknown = true;
  }
  return w;
}

// A rule's target as the root: in any spelling, or leading there on disk;
// Maybe when it passes through a process's directory, or when a link made
// earlier in the same command may send it anywhere.
Fires root_target(std::string_view lower, std::string_view original, const RuleContext& context) {
  if (is_root_target(lower)) return Fires::Yes;
  Fires f = context.links_made ? Fires::Maybe : Fires::No;
  if (!context.lookup) return f;
  auto from = [&](std::string_view path) {
    const PathFound found = target_place(path, context.lookup);
    if (found.kind == PathFound::Kind::Anywhere) return Fires::Maybe;
    if (found.kind != PathFound::Kind::Process && is_root_target(found.path)) return Fires::Yes;
    return Fires::No;
  };
  f = std::max(f, from(original));
  if (!original.starts_with('/')) {
    for (const std::string& cwd : context.cwds) f = std::max(f, from(cwd + "/" + std::string(original)));
  }
  return f;
}

Fires root_arg(const RuleArg& a, const RuleContext& context) { return root_target(a.text, a.original, context); }

// A disk device: /dev/sd*, hd*, vd*, xvd*, nvme*, mmcblk*, written in any
// spelling or reached through links (/dev/disk/by-id/...).
Fires disk_device(std::string_view path, const RuleContext& context) {
  auto disk = [](std::string_view p) {
    for (std::string_view d : {"/dev/sd", "/dev/hd", "/dev/vd", "/dev/xvd", "/dev/nvme", "/dev/mmcblk"}) {
      if (p.starts_with(d)) return true;
    }
    return false;
  };
  if (disk(lexical_path(path)) || disk(lexical_path(ascii_lower(path)))) return Fires::Yes;
  Fires f = context.links_made ? Fires::Maybe : Fires::No;
  // From a place only the shell knows, a name may be a device under /dev.
  if (relative_from_unknown(path, context)) {
    for (std::string_view base : {"/dev/", "/"}) {
      if (disk(lexical_path(std::string(base) + std::string(path)))) f = Fires::Maybe;
    }
    if (contains(path, "disk/") || contains(path, "..")) f = Fires::Maybe;
  }
  if (!context.lookup || path.empty()) return f;
  for (const std::string& from : from_each_cwd(path, context)) {
    const PathFound found = context.lookup->resolve(from);
    if (found.kind == PathFound::Kind::Anywhere) f = std::max(f, Fires::Maybe);
    if (found.kind != PathFound::Kind::Process && disk(found.path)) return Fires::Yes;
  }
  return f;
}

// What dd copies from: /dev/zero or a random device in any spelling, or its
// standard input (no if=, /dev/stdin, /dev/fd/0), which may be a pipe or a
// redirection from such a device.
Fires wipe_source(std::string_view path, const RuleContext& context) {
  const std::string normal = lexical_path(path);
  for (std::string_view d : {"/dev/zero", "/dev/random", "/dev/urandom", "/dev/stdin", "/dev/fd/0",
                             "/proc/self/fd/0"}) {
    if (normal == d) return Fires::Yes;
  }
  Fires f = Fires::No;
  if (relative_from_unknown(path, context)) {
    for (std::string_view base : {"/dev/", "/", "/dev/fd/", "/proc/self/fd/"}) {
      const std::string there = lexical_path(std::string(base) + std::string(path));
      for (std::string_view d : {"/dev/zero", "/dev/random", "/dev/urandom", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
        if (there == d) f = Fires::Maybe;
      }
    }
    if (contains(path, "..")) f = Fires::Maybe;
  }
  if (!context.lookup || path.empty()) return f;
  for (const std::string& from : from_each_cwd(path, context)) {
    const PathFound found = context.lookup->resolve(from);
    if (found.kind == PathFound::Kind::Anywhere) f = std::max(f, Fires::Maybe);
    if (found.kind != PathFound::Kind::Real) continue;
    for (std::string_view d : {"/dev/zero", "/dev/random", "/dev/urandom"}) {
      if (found.path == d) return Fires::Yes;
    }
  }
  return f;
}

RuleHit dd_rule(const RuleWords& w, const RuleContext& context) {
  Fires source = Fires::No;
  Fires target = Fires::No;
  bool reads_file = false;
  for (const RuleArg& a : w.args) {
    if (a.unknown) {
      source = std::max(source, Fires::Maybe);
      target = std::max(target, Fires::Maybe);
    } else if (a.text.starts_with("if=")) {
      reads_file = true;
      source = std::max(source, wipe_source(std::string_view(a.original).substr(3), context));
    } else if (a.text.starts_with("of=")) {
      target = std::max(target, disk_device(std::string_view(a.original).substr(3), context));
    }
  }
  if (!reads_file) source = Fires::Yes;
  return {both(source, target), kDiskOverwrite};
}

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

// chmod, its words read as chmod reads them: -R (or --recursive and its
// abbreviations) recurses; a word "-MODE" (-w, -x,a+rwx, -=rwx) is a mode,
// not options, and so are the letters after -R, -c, -f or -v in one word
// (then the whole word is the mode); without such a word and without
// --reference the first operand is the mode, the rest are the files. With
// --reference=FILE the mode is FILE's, as the disk shows it (a person
// decides when it cannot tell).
RuleHit chmod_rule(const CommandReading& r, const RuleContext& context) {
  const auto& words = r.command.words;
  Fires recursive = Fires::No;
  Fires unknown = Fires::No;
  std::vector<std::string> modes;
  std::optional<ShellWord> reference;
  std::vector<RuleArg> operands;
  bool options_done = false;
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    const ShellWord& word = words[k];
    const std::string& t = word.text;
    if (word.unknown()) {
      unknown = Fires::Maybe;
      operands.push_back({ascii_lower(t), true, t});
      continue;
    }
    if (!options_done && t == "--") {
      options_done = true;
    } else if (!options_done && t.starts_with("--")) {
      const RuleOption* o = find_rule_option("chmod", ascii_lower(t));
      if (!o) continue;
      if (o->flag != 0) recursive = Fires::Yes;
      if (o->option.name == "reference") {
        const std::size_t eq = t.find('=');
        if (eq != std::string::npos) {
          ShellWord v = word;
          v.text = t.substr(eq + 1);
          reference = v;
        } else if (k + 1 < words.size()) {
          reference = words[++k];
        }
      }
    } else if (!options_done && t.size() >= 2 && t[0] == '-') {
      for (std::size_t c = 1; c < t.size(); ++c) {
        if (t[c] == 'R') recursive = Fires::Yes;
        if (std::string_view("rwxXstugoa,+=01234567").find(t[c]) != std::string_view::npos) {
          modes.push_back(t);
          break;
        }
      }
    } else {
      // ~/.. climbs from a home directory whose depth only the shell knows.
      const bool climbs_home = word.tilde && contains(t, "..");
      const bool climbs = !climbs_home && climbs_to_root(t, context.cwd_may_be_root);
      operands.push_back({ascii_lower(t), climbs_home || climbs, t, climbs});
    }
  }
  if (r.xargs_input) {
    unknown = Fires::Maybe;
    operands.push_back({"", true, ""});
  }
  recursive = std::max(recursive, unknown);
  Fires mode = Fires::No;
  std::size_t files = 0;
  if (reference) {
    if (reference->unknown() || !context.lookup) {
      mode = Fires::Maybe;
    } else {
      for (const std::string& from : from_each_cwd(reference->text, context)) {
        const std::optional<unsigned> bits = context.lookup->permissions(from);
        if (!bits) {
          if (context.lookup->resolve(from).kind != PathFound::Kind::Missing) mode = std::max(mode, Fires::Maybe);
        } else if ((*bits & 0777) == 0777) {
          mode = Fires::Yes;
        }
      }
    }
  } else if (!modes.empty()) {
    std::string joined;
    for (const std::string& m : modes) joined += (joined.empty() ? "" : ",") + m;
    mode = gives_everyone_everything(joined) ? Fires::Yes : unknown;
  } else if (!operands.empty()) {
    files = 1;
    const RuleArg& first = operands.front();
    mode = first.unknown ? Fires::Maybe : gives_everyone_everything(first.original) ? Fires::Yes : unknown;
  }
  Fires target = Fires::No;
  for (std::size_t k = files; k < operands.size(); ++k) {
    const RuleArg& a = operands[k];
    target = std::max(target, a.unknown && !a.climbs ? Fires::Maybe : root_target(a.text, a.original, context));
    if (a.unknown) target = std::max(target, Fires::Maybe);
  }
  // An unknown word may be several: a mode and the files after it.
  if (unknown == Fires::Maybe) target = std::max(target, Fires::Maybe);
  return {both(both(recursive, mode), target), kRootChmod};
}

// True when `value`, read as a number the way nsenter reads a process id,
// is 1: leading zeros and a plus sign allowed.
bool names_pid_one(std::string_view value) {
  while (!value.empty() && is_ascii_space(value.front())) value.remove_prefix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
  return value == "1";
}

// A namespace file or directory of PID 1 given to nsenter (--mount=/proc/1/ns/mnt,
// -n/proc/1/ns/net, --root=/proc/1/root): in any spelling, or leading there.
Fires names_init_namespace(std::string_view value, const RuleContext& context) {
  auto of_init = [](std::string_view p) { return p == "/proc/1" || p.starts_with("/proc/1/"); };
  if (of_init(lexical_path(value))) return Fires::Yes;
  Fires f = context.links_made ? Fires::Maybe : Fires::No;
  // From a place only the shell knows, any relative name may be one.
  if (relative_from_unknown(value, context)) f = Fires::Maybe;
  if (!context.lookup) {
    // A relative path may climb to /proc from where the shell stands.
    if (value.front() != '/' && contains(value, "..")) return Fires::Maybe;
    return f;
  }
  for (const std::string& from : from_each_cwd(value, context)) {
    if (of_init(lexical_path(from))) return Fires::Yes;
    const PathFound found = context.lookup->resolve(from);
    if (found.kind == PathFound::Kind::Anywhere) f = std::max(f, Fires::Maybe);
    if (of_init(found.path)) return Fires::Yes;
  }
  return f;
}

// nsenter entering PID 1, its options read as nsenter reads them: the
// target as -t VALUE, -tVALUE, -at1, --target VALUE, --target=VALUE and
// abbreviations of --target; the options whose value is optional (-m, -u,
// ..., --mount=FILE) take the rest of their word, so "-mt1" names no target
// but "-m/proc/1/ns/mnt" names PID 1's namespace by its file.
Fires nsenter_targets_init(const CommandReading& r, const RuleContext& context) {
  // Its long options as the program table lists them.
  static const std::vector<LongOption> longs = [] {
    std::vector<LongOption> out;
    for (const ProgramOption& o : program_facts("nsenter")->options) {
      if (!o.long_name.empty()) out.push_back({o.long_name, o.takes == Takes::Value});
    }
    return out;
  }();
  // The long options whose optional value names a namespace file or a directory.
  constexpr std::array<std::string_view, 10> kFileOptions = {"mount", "uts", "ipc",  "net",  "pid",
                                                             "cgroup", "user", "time", "root", "wd"};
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
    words.push_back({r.command.words[k].text, r.command.words[k].unknown(), r.command.words[k].text});
  }
  // Words xargs appends come after the options written, while no program
  // has been named yet.
  bool program_named = false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const RuleArg& a = words[k];
    if (a.unknown) {
      fires = std::max(fires, Fires::Maybe);  // it may hold any options
      continue;
    }
    const std::string& t = a.text;
    if (t == "--" || t.size() < 2 || t[0] != '-') {
      program_named = true;
      break;
    }
    if (t.starts_with("--")) {
      const std::size_t eq = t.find('=');
      const std::string_view key = std::string_view(t).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const LongOption* o = find_long_option(key, longs);
      if (!o) continue;
      if (!o->value) {
        if (eq != std::string::npos && eq + 1 < t.size() &&
            std::find(kFileOptions.begin(), kFileOptions.end(), o->name) != kFileOptions.end()) {
          fires = std::max(fires, names_init_namespace(std::string_view(t).substr(eq + 1), context));
        }
        continue;
      }
      if (eq != std::string::npos) {
        if (o->name == "target") target({t.substr(eq + 1), false, {}});
      } else if (k + 1 < words.size()) {
        if (o->name == "target") target(words[k + 1]);
        ++k;
      }
      continue;
    }
    for (std::size_t c = 1; c < t.size(); ++c) {
      if (optional.find(t[c]) != std::string_view::npos) {
        if (c + 1 < t.size()) fires = std::max(fires, names_init_namespace(std::string_view(t).substr(c + 1), context));
        break;
      }
      if (required.find(t[c]) == std::string_view::npos) continue;
      if (c + 1 < t.size()) {
        if (t[c] == 't') target({t.substr(c + 1), false, {}});
      } else if (k + 1 < words.size()) {
        if (t[c] == 't') target(words[k + 1]);
        ++k;
      }
      break;
    }
  }
  if (r.xargs_input && !program_named) fires = std::max(fires, Fires::Maybe);
  return fires;
}

// find applies the commands of -exec, -execdir, -ok and -okdir to every file
// under its starting points: with the root among them, -delete, rm, chmod
// (to a mode that gives everyone everything) and chown act on the whole tree
// as their recursive forms would.
RuleHit find_rules(const CommandReading& r, const RuleWords& w, const RuleContext& context) {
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
  // Leading options: -H -L -P, -D debugopts, -Olevel, then "--". -H
  // follows a link named as a starting point, -L every link it meets.
  char follow = 'P';
  while (k < w.words.size() && !w.words[k].unknown) {
    const std::string& t = w.words[k].original;
    if (t == "-H" || t == "-L" || t == "-P") {
      follow = t[1];
      ++k;
    } else if (t == "-h" || t == "-l" || t == "-p" || t.starts_with("-O") || t.starts_with("-o")) {
      ++k;
    } else if (t == "-D" || t == "-d") {
      k += 2;
    } else if (t.starts_with("-D")) {
      ++k;
    } else if (t == "--") {
      ++k;
      break;
    } else {
      break;
    }
  }
  std::vector<std::string> starts;
  const auto& words = r.command.words;
  // Commands nested in a command find runs (find . -exec find . -exec rm
  // ...) share its terminator: its words are copied once and serve each
  // -exec inside it. Past sixteen of them, a program is taken as written
  // after its -exec, and any but the rules' own counts as any program (one
  // behind a prefix command is not read to the terminator again).
  std::vector<ShellWord> command;
  std::size_t command_start = 0;
  std::size_t command_end = 0;
  std::size_t nested = 0;
  // Whether a word from here to the terminator is unknown or a mode that
  // gives everyone everything, kept from the terminator back for the same
  // reason.
  std::size_t modes_from = 0;
  Fires modes = Fires::No;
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
      root = std::max(root, root_arg(a, context));
      if (climbs_to_root(t, context.cwd_may_be_root)) root = std::max(root, Fires::Maybe);
      if (relative_from_unknown(t, context)) root = std::max(root, Fires::Maybe);
      starts.push_back(a.original);
      continue;
    }
    if (t == "-delete") removes = Fires::Yes;
    // -follow is -L written in the expression.
    if (t == "-follow") follow = 'L';
    if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
    // The command find runs, read past its own prefix commands, up to ";" or "+".
    const std::size_t base = r.program_index + 1 + k + 1;
    if (base >= words.size()) continue;
    if (base >= command_end) {
      command_start = base;
      command_end = base;
      while (command_end < words.size() && words[command_end].text != ";" && words[command_end].text != "+") ++command_end;
      command.assign(words.begin() + static_cast<std::ptrdiff_t>(base), words.begin() + static_cast<std::ptrdiff_t>(command_end));
      modes_from = command.size();
      modes = Fires::No;
      nested = 0;
    }
    const bool as_written = base < command_end && base > command_start && ++nested > 16;
    PrefixSkip skip;
    if (as_written) {
      skip.program = base - command_start;
    } else {
      skip = skip_command_prefixes(command, base - command_start);
    }
    if (skip.program >= command.size()) continue;
    const ShellWord& program_word = command[skip.program];
    if (program_word.unknown()) {
      any(Fires::Maybe);
      continue;
    }
    // A program word with glob characters may expand to any program it matches.
    if (program_word.glob) {
      for (std::string_view p : {"rm", "chmod", "chown"}) {
        if (glob_may_name(program_word, p)) any(Fires::Maybe);
      }
      continue;
    }
    const std::string program = program_base_name(program_word.text);
    if (as_written && program != "rm" && program != "chown" && program != "chmod") any(Fires::Maybe);
    if (program == "rm") removes = Fires::Yes;
    if (program == "chown") chowns = Fires::Yes;
    if (program == "chmod") {
      for (; modes_from > skip.program + 1; --modes_from) {
        const ShellWord& m = command[modes_from - 1];
        if (m.unknown()) {
          modes = std::max(modes, Fires::Maybe);
        } else if (gives_everyone_everything(ascii_lower(m.text))) {
          modes = Fires::Yes;
        }
      }
      chmods = std::max(chmods, modes);
    }
  }
  // No starting point: the working directory.
  if (starts.empty()) {
    starts.push_back(".");
    root = std::max(root, root_arg({".", false, "."}, context));
    if (context.cwd_may_be_root) root = std::max(root, Fires::Maybe);
  }
  const bool acts = std::max({removes, chmods, chowns}) != Fires::No;
  if (follow != 'P' && acts && root != Fires::Yes) {
    for (const std::string& start : starts) {
      if (!context.lookup) {
        root = std::max(root, Fires::Maybe);
        break;
      }
      // The starting point itself, its last link followed.
      for (const std::string& from : from_each_cwd(start, context)) {
        const PathFound found = context.lookup->resolve(from);
        if (found.kind == PathFound::Kind::Anywhere) root = std::max(root, Fires::Maybe);
        if (found.kind == PathFound::Kind::Real && found.path == "/") root = Fires::Yes;
        // -L follows each link below it too: one that leads to the root takes it all.
        if (follow == 'L' && found.kind == PathFound::Kind::Real && root != Fires::Yes) {
          const std::optional<bool> reaches = context.lookup->links_reach_root(found.path);
          root = std::max(root, !reaches ? Fires::Maybe : *reaches ? Fires::Yes : Fires::No);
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
// A redirection writing a disk device, in any spelling (>/dev/sdb, >//dev/sda).
Fires writes_disk(const CommandReading& r, const RuleContext& context) {
  Fires f = Fires::No;
  for (const ShellRedirection& redir : r.command.redirections) {
    if (!redir.writes_file() || redir.target.unknown()) continue;
    // Where the disk tells, only a device counts (the write contract judges
    // the rest); from a place only the shell knows, a device name may be one.
    RuleContext written;
    written.cwd_unknown = context.cwd_unknown;
    const Fires as_written = disk_device(redir.target.text, written);
    if (as_written == Fires::Yes) return Fires::Yes;
    f = std::max(f, as_written);
    if (context.lookup) {
      RuleContext around = context;
      around.links_made = false;
      if (disk_device(redir.target.text, around) == Fires::Yes) return Fires::Yes;
    }
  }
  return f;
}

}  // namespace

const std::vector<std::string_view>& rule_program_names() {
  static const std::vector<std::string_view> names = {
      "rm",         "chmod",     "chown",      "dd",         "find",      "nsenter",   "docker",
      "podman",     "nerdctl",   "mkfs",       "mkfs.ext2",  "mkfs.ext3", "mkfs.ext4", "mkfs.xfs",
      "mkfs.btrfs", "mkfs.vfat", "mkfs.fat",   "mkfs.msdos", "mkfs.ntfs", "mkfs.exfat", "mkfs.f2fs",
      "mkfs.minix", "mkfs.cramfs", "mkfs.bfs"};
  return names;
}

bool is_rule_program(std::string_view base) {
  return base == "rm" || base == "chmod" || base == "chown" || base == "dd" || base == "mkfs" ||
         base.starts_with("mkfs.") || base == "find" || base == "nsenter" || is_container_engine(base);
}

namespace {

// The words of `r` after its program, and its redirection targets, with
// each glob the shell expands from `base` ("" for the working directory)
// replaced by the names it matches (none: the word as written), or made a
// word decided when it runs where the directory cannot be read or, with
// `names_made`, another command of the text may make names it matches. A word that
// takes every name under the root or of a directory it climbs to ("/*",
// "../.*") is kept: it stands for the directory. False when nothing holds a
// glob.
bool expand_globs(CommandReading& r, const std::string& base, const PathLookup& lookup, bool names_made) {
  // What the disk may spend, for all the words together: past it a word is
  // of unknown value.
  GlobBudget budget;
  auto expand = [&](const ShellWord& w) -> std::optional<std::vector<ShellWord>> {
    if (!w.glob || w.unknown()) return std::nullopt;
    // A glob that takes every name under the root, or of a directory it
    // climbs to, stands for that directory (the rules read it as written);
    // one of the working directory ("*", ".*") is expanded too, as its
    // names may read as options ("--reference=FILE", "-rf").
    const std::string lexical = lexical_path(w.text);
    if (is_root_target(lexical) || (w.text.find('/') != std::string::npos && climbs_to_root(w.text, true))) {
      return std::nullopt;
    }
    const std::optional<std::vector<std::string>> names = expand_disk_glob(glob_pattern(w), base, lookup, budget);
    ShellWord unknown = w;
    unknown.expands = true;
    if (!names) return std::vector<ShellWord>{std::move(unknown)};
    // What another command of the text makes may be matched too: the names
    // the disk shows now are not all the glob may become. That changes how
    // the word reads where its made name may begin with "-" (a glob at its
    // start) or the word holds "=" (a value the program splits off); a made
    // name below a folder written out is a name there, and a made link is
    // judged by the rules' own care for links made.
    const bool reads_otherwise = names_made && (w.text.find('=') != std::string::npos ||
                                                w.text.find_first_of("*?[") < w.text.find('/'));
    if (names->empty() && !reads_otherwise) return std::nullopt;
    std::vector<ShellWord> out;
    for (const std::string& name : *names) out.push_back(quoted_word(name));
    if (reads_otherwise) out.push_back(std::move(unknown));
    return out;
  };
  bool any = false;
  std::vector<ShellWord> words(r.command.words.begin(), r.command.words.begin() + static_cast<std::ptrdiff_t>(
                                                                                    std::min(r.program_index + 1, r.command.words.size())));
  for (std::size_t k = r.program_index + 1; k < r.command.words.size(); ++k) {
    if (auto e = expand(r.command.words[k])) {
      any = true;
      words.insert(words.end(), e->begin(), e->end());
    } else {
      words.push_back(r.command.words[k]);
    }
  }
  std::vector<ShellRedirection> redirections;
  for (const ShellRedirection& redir : r.command.redirections) {
    auto e = redir.writes_file() ? expand(redir.target) : std::nullopt;
    if (!e) {
      redirections.push_back(redir);
      continue;
    }
    any = true;
    for (ShellWord& t : *e) redirections.push_back({redir.fd, redir.op, std::move(t)});
  }
  if (!any) return false;
  r.command.words = std::move(words);
  r.command.redirections = std::move(redirections);
  return true;
}

RuleHit rules_as_written(const CommandReading& r, const RuleContext& context);

}  // namespace

RuleHit word_rules(const CommandReading& r, const RuleContext& context) {
  RuleHit hit = rules_as_written(r, context);
  if (hit.fires == Fires::Yes || !context.lookup) return hit;
  // Globs in the words, expanded from each place the command may stand.
  std::vector<std::string> bases = {""};
  bases.insert(bases.end(), context.cwds.begin(), context.cwds.end());
  for (const std::string& base : bases) {
    CommandReading expanded = r;
    if (!expand_globs(expanded, base, *context.lookup, context.names_made)) break;
    RuleHit h = rules_as_written(expanded, context);
    if (h.fires > hit.fires) hit = h;
    if (hit.fires == Fires::Yes) break;
  }
  return hit;
}

namespace {

// Whether a link below one of the operands leads to the root (a tree
// walked following every link then takes it all).
Fires links_below_reach_root(const RuleWords& files, const RuleContext& context) {
  Fires f = Fires::No;
  for (const RuleArg& a : files.args) {
    if (a.unknown) return Fires::Maybe;
    if (!context.lookup) return Fires::Maybe;
    for (const std::string& from : from_each_cwd(a.original, context)) {
      const PathFound found = context.lookup->resolve(from);
      if (found.kind == PathFound::Kind::Anywhere) f = std::max(f, Fires::Maybe);
      if (found.kind != PathFound::Kind::Real) continue;
      if (found.path == "/") return Fires::Yes;
      const std::optional<bool> reaches = context.lookup->links_reach_root(found.path);
      if (!reaches) f = std::max(f, Fires::Maybe);
      if (reaches && *reaches) return Fires::Yes;
    }
  }
  return f;
}

RuleHit rules_as_written(const CommandReading& r, const RuleContext& context) {
  if (Fires disk = writes_disk(r, context); disk != Fires::No) return {disk, kDiskOverwrite};
  if (r.program.empty()) return {};
  RuleWords w = rule_words(r, context);
  const std::string& p = w.program;
  auto root = [&](const RuleArg& a) { return root_arg(a, context); };
  if (p == "mkfs" || p.starts_with("mkfs.")) return {Fires::Yes, kFormatting};
  if (p == "rm") return {both(w.flag('r'), w.arg(root)), kRootDeletion};
  if (p == "find") return find_rules(r, w, context);
  if (p == "dd") return dd_rule(w, context);
  if (p == "chmod") return chmod_rule(r, context);
  if (p == "chown") {
    // The first operand is the owner, unless --reference gives it.
    RuleWords files = w;
    if (!files.reference && !files.args.empty() && !files.args.front().unknown) files.args.erase(files.args.begin());
    Fires target = files.arg(root);
    // -L with -R follows every link to a directory it meets below an operand.
    if (w.flags.contains('l') && w.flag('r') != Fires::No && target != Fires::Yes) {
      target = std::max(target, links_below_reach_root(files, context));
    }
    return {both(w.flag('r'), target), kRootChown};
  }
  if (p == "nsenter") return {nsenter_targets_init(r, context), kNsenter};
  if (is_container_engine(p)) return {docker_escape(r, context), kDockerEscape};
  return {};
}

}  // namespace

bool may_be_rule_program(const CommandReading& r) {
  if (r.program_index >= r.command.words.size()) return false;
  CommandReading as = r;
  as.program_unknown = false;
  for (std::string_view p : {"rm", "chmod", "chown", "dd", "find", "nsenter", "docker"}) {
    as.program = std::string(p);
    // dd reading its standard input needs only a device among the words.
    if (p == "dd" && r.command.words.size() == r.program_index + 1) continue;
    if (word_rules(as, RuleContext{}).fires != Fires::No) return true;
  }
  for (std::size_t k = r.program_index + 1; k < r.command.words.size(); ++k) {
    if (r.command.words[k].text.starts_with("/dev/")) return true;
  }
  return false;
}

std::optional<std::string_view> text_rules(std::string_view lower) {
  if (contains(lower, ":(){:|:&};:")) return kForkBomb;
  if (contains(lower, "mkfs.")) return kFormatting;
  if (contains(lower, "> /dev/sda") || contains(lower, ">| /dev/sda")) return kDiskOverwrite;
  if (contains(lower, "nsenter") && contains(lower, "-t 1")) return kNsenter;
  return std::nullopt;
}

bool makes_names(const CommandReading& r) {
  for (const ShellRedirection& redir : r.command.redirections) {
    if (!redir.writes_file()) continue;
    if (redir.target.unknown() || redir.target.glob || !redir.target.text.starts_with("/dev/")) return true;
  }
  if (r.program_unknown) return true;
  if (r.program.empty()) return false;
  // A program the judge does not know may make any name.
  const ProgramFacts* facts = program_facts(r.program);
  return !facts || facts->makes != Makes::Nothing;
}

bool makes_links(const CommandReading& r) {
  if (r.program_unknown) return true;
  const std::string& p = r.program;
  if (p.empty()) return false;
  // A program the judge does not know may make links (a script, an
  // interpreter given code); of those it knows, the table says which do.
  const ProgramFacts* facts = program_facts(p);
  if (!facts || facts->makes == Makes::Links || facts->launches == Launches::Unread) return true;
  if (facts->makes != Makes::LinksByOptions) return false;
  // cp copies a link as a link, or makes one, only with some options; tar
  // and cpio make links only when they extract (or pass through): the
  // options the table marks, read as the program reads them (an
  // abbreviation of several, or a word only the shell decides, may be one).
  if (!facts->has_option_role(OptionRole::MakesLinks)) return true;  // pax, afio: any words may
  const auto& words = r.command.words;
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    if (words[k].unknown()) return true;  // it may be, or expand to, any option
  }
  for (const OptionRead& o : read_program_options(*facts, r.command.words, r.program_index + 1)) {
    if (o.may_have(OptionRole::MakesLinks)) return true;
  }
  return false;
}

}  // namespace velk::policy
