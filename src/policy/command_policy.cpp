#include "policy/command_policy.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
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

// Host paths named by -v/--volume and --mount options of a lowercased text.
std::vector<std::string> docker_host_paths(std::string_view text) {
  std::vector<std::string> paths;
  auto token_at = [&](std::size_t pos) {
    std::size_t end = pos;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    return text.substr(pos, end - pos);
  };
  for (std::string_view opt : {"-v ", "-v=", "--volume ", "--volume="}) {
    for (std::size_t at = text.find(opt); at != std::string_view::npos; at = text.find(opt, at + 1)) {
      std::size_t pos = at + opt.size();
      while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
      std::string_view token = token_at(pos);
      std::size_t colon = token.find(':');
      if (colon != std::string_view::npos && colon > 0) paths.emplace_back(token.substr(0, colon));
    }
  }
  for (std::string_view opt : {"--mount ", "--mount="}) {
    for (std::size_t at = text.find(opt); at != std::string_view::npos; at = text.find(opt, at + 1)) {
      std::string_view token = token_at(at + opt.size());
      std::size_t start = 0;
      while (start <= token.size()) {
        std::size_t comma = token.find(',', start);
        std::string_view part = token.substr(start, comma == std::string_view::npos ? token.size() - start : comma - start);
        for (std::string_view key : {"source=", "src="}) {
          if (part.starts_with(key) && part.size() > key.size()) paths.emplace_back(part.substr(key.size()));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  return paths;
}

bool is_protected_host_path(std::string_view raw) {
  std::string_view p = core::trim_unicode_space(raw);
  while (!p.empty() && (p.front() == '\'' || p.front() == '"')) p.remove_prefix(1);
  while (!p.empty() && (p.back() == '\'' || p.back() == '"')) p.remove_suffix(1);
  p = core::trim_unicode_space(p);
  if (p.empty()) return false;
  if (p == "/") return true;
  for (std::string_view dir : {"/etc", "/root", "/var/run/docker.sock", "/run/docker.sock", "/proc",
                               "/sys", "/dev", "/boot"}) {
    if (p == dir) return true;
    if (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/') return true;
  }
  return false;
}

bool docker_escape(std::string_view lower) {
  if (!contains(lower, "docker")) return false;
  for (std::string_view opt : {"--privileged", "--device", "--pid=host", "--pid host", "--cap-add=all",
                               "--cap-add all", "--cap-add=sys_admin", "--cap-add sys_admin",
                               "apparmor:unconfined", "apparmor=unconfined"}) {
    if (contains(lower, opt)) return true;
  }
  for (const std::string& path : docker_host_paths(lower)) {
    if (is_protected_host_path(path)) return true;
  }
  return false;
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

RuleWords rule_words(const CommandReading& r) {
  RuleWords w;
  w.program = r.program;
  const auto& words = r.command.words;
  bool options_done = false;
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    // ~/.. climbs from a home directory whose depth only the shell knows.
    bool climbs_home = words[k].tilde && words[k].text.find("..") != std::string::npos;
    RuleArg a{ascii_lower(words[k].text), words[k].unknown() || climbs_home};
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
      if (w.program == "rm" && t == "--recursive") {
        w.flags.insert('r');
      } else if (w.program == "rm" && t == "--force") {
        w.flags.insert('f');
      } else if ((w.program == "chmod" || w.program == "chown") && t == "--recursive") {
        w.flags.insert('r');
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

// find with a root among its starting points, and -delete or -exec rm.
Fires find_removes_root(const CommandReading& r, const RuleWords& w) {
  Fires root = Fires::No;
  Fires removes = Fires::No;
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
  for (; k < w.words.size(); ++k) {
    const RuleArg& a = w.words[k];
    if (a.unknown) {
      if (!in_expression) root = std::max(root, Fires::Maybe);
      removes = std::max(removes, Fires::Maybe);
      continue;
    }
    const std::string& t = a.text;
    if (!in_expression && (t.starts_with("-") || t == "(" || t == "!" || t == ",")) in_expression = true;
    if (!in_expression) {
      if (is_root_target(t)) root = Fires::Yes;
      continue;
    }
    if (t == "-delete") removes = Fires::Yes;
    if ((t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") && k + 1 < w.words.size()) {
      // The command find runs, read past its own prefix commands.
      std::size_t base = r.program_index + 1 + k + 1;
      const auto& words = r.command.words;
      if (base < words.size()) {
        PrefixSkip skip = skip_command_prefixes(words, base);
        if (skip.program < words.size()) {
          if (words[skip.program].unknown()) {
            removes = std::max(removes, Fires::Maybe);
          } else if (program_base_name(words[skip.program].text) == "rm") {
            removes = Fires::Yes;
          }
        }
      }
    }
  }
  return both(root, removes);
}

struct RuleHit {
  Fires fires = Fires::No;
  std::string_view reason;
};

// The built-in rules on the words of a command: the program by its base
// name, past prefix commands, with normalised root targets.
RuleHit word_rules(const CommandReading& r) {
  if (r.program.empty()) return {};
  RuleWords w = rule_words(r);
  const std::string& p = w.program;
  auto root = [](const std::string& a) { return is_root_target(a); };
  if (p == "mkfs" || p.starts_with("mkfs.")) return {Fires::Yes, kFormatting};
  if (p == "rm") return {both(w.flag('r'), w.arg(root)), kRootDeletion};
  if (p == "find") return {find_removes_root(r, w), kRootDeletion};
  if (p == "dd") {
    Fires source = w.arg([](const std::string& a) {
      return a.starts_with("if=/dev/zero") || a.starts_with("if=/dev/random");
    });
    Fires target = w.arg([](const std::string& a) { return a.starts_with("of=/dev/sd"); });
    return {both(source, target), kDiskOverwrite};
  }
  if (p == "chmod") {
    Fires mode = w.arg([](const std::string& a) { return a == "777"; });
    return {both(both(w.flag('r'), mode), w.arg(root)), kRootChmod};
  }
  if (p == "chown") return {both(w.flag('r'), w.arg(root)), kRootChown};
  return {};
}

// The rules that test the text itself, lowercased.
std::optional<std::string_view> text_rules(std::string_view lower) {
  if (contains(lower, ":(){:|:&};:")) return kForkBomb;
  if (contains(lower, "mkfs.")) return kFormatting;
  if (contains(lower, "> /dev/sda")) return kDiskOverwrite;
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

bool ends_name(char c) { return std::string_view(";&|(){}<>!").find(c) != std::string_view::npos; }

// True when `name`, in white-space-free `body`, stands as a command on one
// side of a pipe (a single '|').
bool called_in_pipeline(std::string_view body, std::string_view name) {
  for (std::size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
    std::size_t end = at + name.size();
    bool starts = at == 0 || ends_name(body[at - 1]);
    bool ends = end == body.size() || ends_name(body[end]);
    if (!starts || !ends) continue;
    bool pipe_after = end < body.size() && body[end] == '|' && (end + 1 == body.size() || body[end + 1] != '|');
    bool pipe_before = at > 0 && body[at - 1] == '|' && (at < 2 || body[at - 2] != '|');
    if (pipe_after || pipe_before) return true;
  }
  return false;
}

// The body of a function definition starting at `open` ('{' or '('): up to
// the bracket that closes it, or to the end.
std::string_view function_body(std::string_view t, std::size_t open) {
  if (open >= t.size() || (t[open] != '{' && t[open] != '(')) return t.substr(std::min(open, t.size()));
  char o = t[open];
  char c = o == '{' ? '}' : ')';
  int depth = 0;
  for (std::size_t k = open; k < t.size(); ++k) {
    if (t[k] == o) ++depth;
    if (t[k] == c && --depth == 0) return t.substr(open + 1, k - open - 1);
  }
  return t.substr(open + 1);
}

// The fork bomb in any spelling: the textbook form once white space is
// removed, or a function that calls itself in a pipeline.
bool fork_bomb(std::string_view text) {
  std::string t = without_white(text);
  if (contains(t, ":(){:|:&};:")) return true;
  for (std::size_t at = t.find("()"); at != std::string::npos; at = t.find("()", at + 1)) {
    std::size_t b = at;
    while (b > 0 && !ends_name(t[b - 1])) --b;
    std::string_view name = std::string_view(t).substr(b, at - b);
    if (name.starts_with("function") && name.size() > 8) name.remove_prefix(8);
    if (name.empty()) continue;
    if (called_in_pipeline(function_body(t, at + 2), name)) return true;
  }
  // function NAME { ... } without parentheses.
  static const RE2 keyword_form(R"((?:^|[;&|(){}\s])function\s+([^\s(){};&|<>]+)\s*\{)");
  re2::StringPiece input(text.data(), text.size());
  std::string name;
  while (RE2::FindAndConsume(&input, keyword_form, &name)) {
    std::size_t open = static_cast<std::size_t>(input.data() - text.data()) - 1;
    std::string rest = without_white(text.substr(open));
    if (called_in_pipeline(function_body(rest, 0), name)) return true;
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
      if (w.program == "rm" && lower == "--recursive") {
        w.flags.insert('r');
      } else if (w.program == "rm" && lower == "--force") {
        w.flags.insert('f');
      } else if ((w.program == "chmod" || w.program == "chown") && lower == "--recursive") {
        w.flags.insert('R');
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
  // What is left may only be globs that take any name of some length:
  // *, **, ?*, [a-z]*; a literal character narrows them to a few names.
  for (std::string_view seg : segments) {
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

CommandPolicy::CommandPolicy(const PolicySettings& settings)
    : enabled_(settings.enabled),
      allow_(compile_list(settings.allow)),
      deny_(compile_list(settings.deny)),
      require_approval_(compile_list(settings.require_approval)) {}

PolicyDecision CommandPolicy::check_segment(std::string_view raw, const CommandReading& reading,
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
  RuleHit hit = word_rules(reading);
  if (hit.fires == Fires::Yes) return PolicyDecision::deny(std::string(hit.reason));
  if (hit.fires == Fires::Maybe || reading.program_unknown || reading.shell_unjudged) needs_approval = true;
  if (std::any_of(require_approval_.begin(), require_approval_.end(), matches)) needs_approval = true;
  // A normalised form never allows: only the segment as written can.
  if (!any_match(allow_, segment)) needs_approval = true;
  return PolicyDecision::allow();
}

namespace {

// Every simple command the shell would run for one command text.
struct Collected {
  std::vector<std::pair<std::string, CommandReading>> segments;
  bool uncertain = false;  // something the lexer could not read with certainty, or left unopened
  bool variable = false;
  bool fork_bomb = false;
};

// The top-level segments, and, opened up on a work stack, the texts of
// substitutions, ( ... ) groups, shell command strings and `sh -c`-style
// wrappers. Anything the lexer cannot read with certainty, and any text left
// unopened at the depth limit, can at best need approval.
Collected collect(std::string_view command) {
  Collected c;
  std::unordered_set<std::string> seen;
  std::vector<std::pair<std::string, int>> stack;
  stack.emplace_back(std::string(core::trim_unicode_space(command)), 0);
  while (!stack.empty()) {
    auto [text, depth] = std::move(stack.back());
    stack.pop_back();
    c.fork_bomb = c.fork_bomb || fork_bomb(text);
    LexedCommand lexed = lex_shell(text);
    c.uncertain = c.uncertain || lexed.malformed;
    c.variable = c.variable || lexed.has_variable;
    if (depth >= kMaxDepth) {
      if (seen.insert(text).second && !core::trim_unicode_space(text).empty()) {
        CommandReading reading = read_command(core::trim_unicode_space(text));
        c.segments.emplace_back(text, std::move(reading));
      }
      for (const ShellSegment& s : lexed.segments) {
        if (!s.substitutions.empty() || !wrapper_capture(s.text).empty() || !read_command(s.text).inner.empty()) {
          c.uncertain = true;
        }
      }
      continue;
    }
    for (ShellSegment& s : lexed.segments) {
      if (!seen.insert(s.text).second) continue;
      CommandReading reading = read_command(s.text);
      c.uncertain = c.uncertain || reading.command.malformed;
      std::vector<std::string> inner = std::move(s.substitutions);
      if (std::string w = wrapper_capture(s.text); !w.empty()) inner.push_back(std::move(w));
      for (const std::string& t : reading.inner) inner.push_back(t);
      c.segments.emplace_back(s.text, std::move(reading));
      for (std::string& t : inner) {
        if (!seen.contains(t)) stack.emplace_back(std::move(t), depth + 1);
      }
    }
  }
  return c;
}

}  // namespace

PolicyDecision CommandPolicy::check(std::string_view command) const {
  if (!enabled_) return PolicyDecision::require_approval();
  Collected c = collect(command);
  if (c.fork_bomb) return PolicyDecision::deny(std::string(kForkBomb));
  bool needs_approval = false;
  bool checked = false;
  for (const auto& [text, reading] : c.segments) {
    if (core::trim_unicode_space(text).empty()) continue;
    checked = true;
    PolicyDecision d = check_segment(text, reading, needs_approval);
    if (d.kind == PolicyDecision::Kind::Deny) return d;
  }
  if (!checked || needs_approval || c.uncertain || c.variable) return PolicyDecision::require_approval();
  for (const auto& [text, reading] : c.segments) {
    std::string written = parse_command_words(core::trim_unicode_space(text)).program;
    for (std::string_view p : {std::string_view(written), std::string_view(reading.program)}) {
      if (p == "eval" || p == "source" || p == ".") return PolicyDecision::require_approval();
    }
  }
  return PolicyDecision::allow();
}

std::vector<ShellRedirection> file_redirections(std::string_view command) {
  std::vector<ShellRedirection> out;
  for (auto& [text, reading] : collect(command).segments) {
    for (ShellRedirection& r : reading.command.redirections) {
      if (r.writes_file()) out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace velk::policy
