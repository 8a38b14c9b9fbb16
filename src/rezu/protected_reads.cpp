#include "rezu/protected_reads.hpp"

#include <fnmatch.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "config/env_refs.hpp"
#include "core/real_path.hpp"
#include "policy/shell_lexer.hpp"
#include "policy/shell_words.hpp"
#include "rezu/contracts.hpp"

namespace velk::rezu {
namespace {

// Braces are expanded in words up to this long and into at most this many
// words; beyond that the word is taken to name anything.
constexpr std::size_t kMaxBraceText = 4096;
constexpr std::size_t kMaxBraceWords = 1024;
// A glob is judged by its matches while they are at most this many.
constexpr std::size_t kMaxGlobMatches = 4096;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// /proc/<pid>/environ or /proc/<pid>/task/<tid>/environ, lexically.
bool is_process_environment(std::string_view path) {
  const NormalPath p = normalize_path(path);
  const auto& s = p.segments;
  return p.absolute && s.size() >= 3 && s.front() == "proc" && s.back() == "environ" &&
         (s.size() == 3 || (s.size() == 5 && s[2] == "task"));
}

// For /proc/<pid>/cwd/<rest> (as written, before any ".." is applied): <rest>.
// The link leads to the process's working directory, which for the shell's
// processes is not the engine's.
std::optional<std::string> process_cwd_rest(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> head;
  std::size_t at = 1;
  while (head.size() < 3 && at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view seg = path.substr(at, slash - at);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") head.push_back(seg);
    at = slash + 1;
  }
  if (head.size() != 3 || head[0] != "proc" || head[2] != "cwd") return std::nullopt;
  return at < path.size() ? std::string(path.substr(at)) : std::string(".");
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino};
}

// The words of a sequence expression `x..y` or `x..y..step` (numbers, or
// single letters), or none when `inner` is not one.
std::optional<std::vector<std::string>> sequence_words(std::string_view inner, std::size_t limit) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dots = inner.find("..", at);
    parts.push_back(inner.substr(at, dots == std::string_view::npos ? std::string_view::npos : dots - at));
    if (dots == std::string_view::npos) break;
    at = dots + 2;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<long long> {
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::size_t i = s.front() == '-' || s.front() == '+' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k) {
      if (!is_digit(s[k])) return std::nullopt;
    }
    return std::strtoll(std::string(s).c_str(), nullptr, 10);
  };
  long long step = 1;
  if (parts.size() == 3) {
    auto st = number(parts[2]);
    if (!st) return std::nullopt;
    step = *st == 0 ? 1 : (*st < 0 ? -*st : *st);
  }
  auto a = number(parts[0]), b = number(parts[1]);
  const bool letters = !a && !b && parts[0].size() == 1 && parts[1].size() == 1;
  if (!letters && (!a || !b)) return std::nullopt;
  const long long from = letters ? parts[0].front() : *a, to = letters ? parts[1].front() : *b;
  const long long count = (from <= to ? to - from : from - to) / step + 1;
  std::vector<std::string> words;
  if (count > static_cast<long long>(limit)) return words;  // too many: the caller gives up
  // Numbers written with a leading zero are padded to the wider width.
  auto zero_led = [](std::string_view s) {
    const std::size_t first = !s.empty() && s.front() == '-' ? 1 : 0;
    return s.size() > first + 1 && s[first] == '0';
  };
  const std::size_t width =
      !letters && (zero_led(parts[0]) || zero_led(parts[1])) ? std::max(parts[0].size(), parts[1].size()) : 0;
  for (long long v = from, n = 0; n < count; ++n, v += from <= to ? step : -step) {
    if (letters) {
      words.emplace_back(1, static_cast<char>(v));
      continue;
    }
    std::string digits = std::to_string(v < 0 ? -v : v);
    const std::size_t sign = v < 0 ? 1 : 0;
    if (digits.size() + sign < width) digits.insert(0, width - digits.size() - sign, '0');
    words.push_back((v < 0 ? "-" : "") + digits);
  }
  return words;
}

// Appends the words of `text` with its `{a,b}` and `{x..y[..step]}`
// expressions expanded as the shell expands them, left to right; false once
// they pass `limit` words, or for a text too long to expand.
bool expand_braces_into(const std::string& text, std::vector<std::string>& out, std::size_t limit) {
  if (text.size() > kMaxBraceText) return false;
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    // The matching "}" and the commas at this depth.
    std::vector<std::size_t> commas;
    std::size_t close = std::string::npos;
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) {
        close = i;
        break;
      }
      if (text[i] == ',' && depth == 1) commas.push_back(i);
    }
    if (close == std::string::npos) break;
    std::vector<std::string> alternatives;
    if (!commas.empty()) {
      std::size_t from = open + 1;
      for (std::size_t c : commas) {
        alternatives.push_back(text.substr(from, c - from));
        from = c + 1;
      }
      alternatives.push_back(text.substr(from, close - from));
    } else if (auto seq = sequence_words(std::string_view(text).substr(open + 1, close - open - 1), limit)) {
      if (seq->empty()) return false;
      alternatives = std::move(*seq);
    } else {
      continue;  // no expression: the brace is an ordinary character
    }
    const std::string prefix = text.substr(0, open), suffix = text.substr(close + 1);
    for (const std::string& alt : alternatives) {
      if (!expand_braces_into(prefix + alt + suffix, out, limit)) return false;
    }
    return true;
  }
  out.push_back(text);
  return out.size() <= limit;
}

// A word beginning with "~" or "~name" with the home directory in its place;
// unchanged when there is none to put.
std::string expand_tilde(const std::string& text) {
  if (text.empty() || text.front() != '~') return text;
  const std::size_t slash = text.find('/');
  const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    const char* h = std::getenv("HOME");
    if (!h) return text;
    home = h;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return text;
    home = found->pw_dir;
  }
  return slash == std::string::npos ? home : home + text.substr(slash);
}

// The paths an unquoted glob of `pattern` (absolute) gives; none when they
// are more than kMaxGlobMatches.
std::optional<std::vector<std::string>> glob_matches(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  const bool matched = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0;
  const bool too_many = matched && g.gl_pathc > kMaxGlobMatches;
  if (matched && !too_many) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (too_many) return std::nullopt;
  return out;
}

// `text` with the characters that globs and fnmatch read specially escaped.
std::string escape_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A word's value as far as it is known before the shell runs: `literal`, the
// value itself, while every expansion in it is a variable the engine never
// takes for a secret; otherwise `pattern`, an fnmatch pattern in which every
// unknown expansion is "*".
struct WordValue {
  std::string literal;
  std::string pattern;
  bool unknown = false;
};

WordValue word_value(std::string_view text, bool glob) {
  WordValue v;
  auto unknown = [&](std::size_t& i, std::size_t end) {
    v.pattern.push_back('*');
    v.unknown = true;
    i = std::max(end, i + 1);
  };
  auto known = [&](std::string_view value) {
    v.literal.append(value);
    v.pattern.append(escape_pattern(value));
  };
  // PWD follows the shell's own `cd`, never the engine's directory.
  auto variable = [](std::string_view name) -> std::optional<std::string> {
    if (name == "PWD" || !config::is_plain_environment_name(name)) return std::nullopt;
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '$' && next == '(') {
      unknown(i, policy::end_of_shell_unit(text, i));
    } else if (c == '$' && next == '{') {
      const std::size_t close = text.find('}', i + 2);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
      const std::string_view name = text.substr(i + 2, end - i - 3);
      bool plain = !name.empty() && is_name_start(name.front());
      for (char n : name) plain = plain && is_name_char(n);
      auto value = plain ? variable(name) : std::nullopt;
      if (!value) {
        unknown(i, end);
        continue;
      }
      known(*value);
      i = end;
    } else if (c == '$' && is_name_start(next)) {
      std::size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      auto value = variable(text.substr(i + 1, end - i - 1));
      if (!value) {
        unknown(i, end);
        continue;
      }
      known(*value);
      i = end;
    } else if (c == '$' && next != '\0' && (is_digit(next) || std::string_view("@*#?$!-").find(next) != std::string_view::npos)) {
      unknown(i, i + 2);
    } else if (c == '`' || ((c == '<' || c == '>') && next == '(')) {
      unknown(i, policy::end_of_shell_unit(text, i));
    } else {
      v.literal.push_back(c);
      if (!glob || (c != '*' && c != '?' && c != '[')) {
        v.pattern.append(escape_pattern(std::string_view(&c, 1)));
      } else {
        v.pattern.push_back(c);
      }
      ++i;
    }
  }
  return v;
}

}  // namespace

ProtectedReads::ProtectedReads(std::vector<std::string> files, std::string root)
    : files_(std::move(files)), root_(std::move(root)) {}

ProtectedReads::Snapshot ProtectedReads::snapshot() const {
  Snapshot now;
  for (const std::string& file : files_) {
    auto opened = core::open_path(file);
    if (!opened) continue;
    now.present.push_back(file);
    now.reals.push_back(opened->real.string());
    if (auto id = file_id(opened->fd.get())) now.ids.push_back(*id);
  }
  return now;
}

bool ProtectedReads::protects_path(std::string_view path) const { return leads_to_protected(path, snapshot()); }

bool ProtectedReads::protects_open_file(int fd) const { return is_protected_open(fd, snapshot()); }

bool ProtectedReads::leads_to_protected(std::string_view path, const Snapshot& now) const {
  const std::string full = join_path(root_, path);
  if (is_process_environment(full)) return true;
  // A shell's processes stand in the root (see the caveat on `cd`).
  if (auto rest = process_cwd_rest(full); rest && leads_to_protected(*rest, now)) return true;
  auto opened = core::open_path(full);
  return opened && is_protected_open(opened->fd.get(), now);
}

bool ProtectedReads::is_protected_open(int fd, const Snapshot& now) const {
  if (auto real = core::descriptor_real_path(fd)) {
    if (is_process_environment(real->string())) return true;
    if (std::find(now.reals.begin(), now.reals.end(), real->string()) != now.reals.end()) return true;
  }
  auto id = file_id(fd);
  return id && std::find(now.ids.begin(), now.ids.end(), *id) != now.ids.end();
}

std::optional<std::size_t> ProtectedReads::shell_read(const std::vector<policy::ShellWord>& words) const {
  // A word known to name a protected file is the one the reason shows; a
  // word that only may (an expansion) comes second.
  const Snapshot now = snapshot();
  std::optional<std::size_t> may;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const policy::ShellWord& w = words[i];
    Reach reach = word_reach(w, w.text, now);
    // An option's or assignment's value may name a file too.
    if (const std::size_t eq = w.text.find('='); reach != Reach::Names && eq != std::string::npos && eq + 1 < w.text.size())
      reach = std::max(reach, word_reach(w, std::string_view(w.text).substr(eq + 1), now));
    if (reach == Reach::Names) return i;
    if (reach == Reach::MayName && !may) may = i;
  }
  return may;
}

ProtectedReads::Reach ProtectedReads::word_reach(const policy::ShellWord& w, std::string_view text,
                                                 const Snapshot& now) const {
  std::string literal(text);
  if (w.expands) {
    // A process substitution alone names a pipe, never a file.
    if ((w.raw.starts_with("<(") || w.raw.starts_with(">(")) &&
        policy::end_of_shell_unit(w.raw, 0) == w.raw.size())
      return Reach::None;
    WordValue value = word_value(text, w.glob);
    if (value.unknown) return unknown_value_may_read(value.pattern, now) ? Reach::MayName : Reach::None;
    literal = std::move(value.literal);
  }
  std::vector<std::string> spellings;
  if (!w.brace_expansion) {
    spellings.push_back(std::move(literal));
  } else if (!expand_braces_into(literal, spellings, kMaxBraceWords)) {
    return Reach::MayName;
  }
  for (std::string& s : spellings) {
    // "~+" and "~-" are the shell's current and previous directories.
    if (w.tilde && (s.starts_with("~+") || s.starts_with("~-"))) return now.reals.empty() ? Reach::None : Reach::MayName;
    if (w.tilde) s = expand_tilde(s);
    if (s.empty()) continue;
    if (leads_to_protected(s, now)) return Reach::Names;
    if (!w.glob) continue;
    auto matches = glob_matches(s.front() == '/' ? s : escape_pattern(root_) + "/" + s);
    if (!matches) return Reach::MayName;  // too many to judge one by one
    for (const std::string& match : *matches) {
      if (leads_to_protected(match, now)) return Reach::Names;
    }
  }
  return Reach::None;
}

bool ProtectedReads::unknown_value_may_read(std::string_view pattern, const Snapshot& now) const {
  std::vector<std::string> targets = now.reals;
  targets.insert(targets.end(), now.present.begin(), now.present.end());
  // A word that is wholly an expansion may name anything: it needs a person
  // where a protected file exists ("cat $(ls -A)").
  if (pattern.find_first_not_of('*') == std::string_view::npos) return !targets.empty();
  // Otherwise: every spelling of every protected file the value could
  // complete to, with the pattern taken as written, against the root, and
  // both normalised.
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::absolute(root_, ec);
  for (std::size_t i = 0, n = ec ? 0 : targets.size(); i < n; ++i) {
    const auto rel = std::filesystem::path(targets[i]).lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") targets.push_back("/proc/self/cwd/" + rel.string());
  }
  for (std::string_view env : {"/proc/self/environ", "/proc/1/environ", "/proc/self/task/1/environ"})
    targets.emplace_back(env);
  std::vector<std::string> patterns = {std::string(pattern), escape_pattern(root_) + "/" + std::string(pattern)};
  for (std::size_t i = 0, n = patterns.size(); i < n; ++i) patterns.push_back(normalize_path(patterns[i]).text());
  for (const std::string& p : patterns) {
    for (const std::string& t : targets) {
      if (::fnmatch(p.c_str(), t.c_str(), 0) == 0) return true;
    }
  }
  return false;
}

}  // namespace velk::rezu
