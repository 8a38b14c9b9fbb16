#include "policy/command_policy.hpp"

#include <re2/re2.h>

#include <array>
#include <unordered_set>
#include <utility>

#include "core/utf8.hpp"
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

bool any_arg(const CommandWords& w, auto pred) {
  for (const std::string& a : w.args) {
    if (pred(a)) return true;
  }
  return false;
}

// The built-in rules that refuse host-destroying commands, whatever the lists say.
std::optional<std::string_view> builtin_denial(std::string_view segment) {
  std::string lower = ascii_lower(segment);
  CommandWords w = parse_command_words(segment);
  auto flag = [&](char c) { return w.flags.contains(c); };
  if (contains(lower, ":(){:|:&};:")) return kForkBomb;
  if (contains(lower, "mkfs.")) return kFormatting;
  if (contains(lower, "> /dev/sda")) return kDiskOverwrite;
  if (w.program == "rm" && flag('r') && flag('f') && has_root_target(w.args)) return kRootDeletion;
  if (w.program == "dd" &&
      any_arg(w, [](const std::string& a) { return a.starts_with("if=/dev/zero") || a.starts_with("if=/dev/random"); }) &&
      any_arg(w, [](const std::string& a) { return a.starts_with("of=/dev/sd"); }))
    return kDiskOverwrite;
  if (w.program == "chmod" && (flag('r') || flag('R')) &&
      any_arg(w, [](const std::string& a) { return a == "777"; }) &&
      any_arg(w, [](const std::string& a) { return a == "/"; }))
    return kRootChmod;
  if (w.program == "chown" && (flag('r') || flag('R')) && any_arg(w, [](const std::string& a) { return a == "/"; }))
    return kRootChown;
  if (docker_escape(lower)) return kDockerEscape;
  if (contains(lower, "nsenter") && contains(lower, "-t 1")) return kNsenter;
  return std::nullopt;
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

bool has_root_target(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "/" || a == "/*") return true;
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

PolicyDecision CommandPolicy::check_segment(std::string_view raw, bool& needs_approval) const {
  std::string_view segment = core::trim_unicode_space(raw);
  for (const CompiledGlob& g : deny_) {
    if (g.matches(segment)) return PolicyDecision::deny(std::string(kDenyRulePrefix) + g.source);
  }
  if (auto reason = builtin_denial(segment)) return PolicyDecision::deny(std::string(*reason));
  if (any_match(require_approval_, segment) || !any_match(allow_, segment)) needs_approval = true;
  return PolicyDecision::allow();
}

PolicyDecision CommandPolicy::check(std::string_view command) const {
  if (!enabled_) return PolicyDecision::require_approval();

  // Collect every simple command the shell would run: the top-level segments,
  // and, opened up on a work stack, the texts of substitutions and `sh -c`
  // wrappers. Anything the lexer cannot read with certainty, and any text left
  // unopened at the depth limit, can at best need approval.
  std::vector<std::string> segments;
  std::unordered_set<std::string> seen;
  bool uncertain = false;
  bool variable = false;
  std::vector<std::pair<std::string, int>> stack;
  stack.emplace_back(std::string(core::trim_unicode_space(command)), 0);
  while (!stack.empty()) {
    auto [text, depth] = std::move(stack.back());
    stack.pop_back();
    LexedCommand lexed = lex_shell(text);
    uncertain = uncertain || lexed.malformed;
    variable = variable || lexed.has_variable;
    if (depth >= kMaxDepth) {
      if (seen.insert(text).second) push_segment(segments, text);
      for (const ShellSegment& s : lexed.segments) {
        if (!s.substitutions.empty() || !wrapper_capture(s.text).empty()) uncertain = true;
      }
      continue;
    }
    for (ShellSegment& s : lexed.segments) {
      if (!seen.insert(s.text).second) continue;
      segments.push_back(s.text);
      std::vector<std::string> inner = std::move(s.substitutions);
      if (std::string w = wrapper_capture(s.text); !w.empty()) inner.push_back(std::move(w));
      for (std::string& t : inner) {
        if (!seen.contains(t)) stack.emplace_back(std::move(t), depth + 1);
      }
    }
  }

  bool needs_approval = false;
  bool checked = false;
  for (const std::string& s : segments) {
    if (core::trim_unicode_space(s).empty()) continue;
    checked = true;
    PolicyDecision d = check_segment(s, needs_approval);
    if (d.kind == PolicyDecision::Kind::Deny) return d;
  }
  if (!checked || needs_approval || uncertain || variable) return PolicyDecision::require_approval();
  for (const std::string& s : segments) {
    std::string program = parse_command_words(core::trim_unicode_space(s)).program;
    if (program == "eval" || program == "source") return PolicyDecision::require_approval();
  }
  return PolicyDecision::allow();
}

}  // namespace velk::policy
