#include "rezu/protected_reads.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <utility>

#include "core/process.hpp"
#include "core/real_path.hpp"
#include "policy/input_names.hpp"
#include "policy/rule_targets.hpp"
#include "policy/shell_words.hpp"
#include "rezu/contracts.hpp"

namespace velk::rezu {
namespace {

using policy::WordPart;

// Braces expand into at most this many words; beyond that the word is taken
// to name anything.
constexpr std::size_t kMaxBraceWords = 1024;
// The directory entries one judgement's globs and completions may read in all.
constexpr std::size_t kMaxEntriesRead = 16384;
// Names behind "@" or "<" judged in one word.
constexpr std::size_t kMaxNamesBehind = 16;
// Flag letters a short option's value may be glued behind.
constexpr std::size_t kMaxGluedFlags = 16;
// The bytes of a list file read for the names in it, and its names.
constexpr std::size_t kMaxListBytes = 1 << 16;
constexpr std::size_t kMaxListNames = 4096;
// Path-like pieces of program texts judged in one judgement, and their length.
constexpr std::size_t kMaxTokens = 1024;
constexpr std::size_t kMaxTokenBytes = 4096;

// /proc/<pid>/environ or /proc/<pid>/task/<tid>/environ, lexically.
bool is_process_environment(std::string_view path) {
  const NormalPath p = normalize_path(path);
  const auto& s = p.segments;
  return p.absolute && s.size() >= 3 && s.front() == "proc" && s.back() == "environ" &&
         (s.size() == 3 || (s.size() == 5 && s[2] == "task"));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino};
}

// `c` for an fnmatch pattern, taken as itself.
void append_literal(std::string& pattern, char c) {
  if (c == '*' || c == '?' || c == '[' || c == '\\') pattern.push_back('\\');
  pattern.push_back(c);
}

// The word's known beginning as path components, up to the first part
// whose value is unknown: the components before the one it stands in, and
// the pattern that component begins with.
struct KnownBeginning {
  bool absolute = false;
  std::vector<PathComponent> components;
  bool unknown = false;   // an unknown part follows
  std::string partial;    // unknown: the pattern the component it stands in begins with
  bool partial_pattern = false;
  std::string partial_text;  // the same, as a name
};

KnownBeginning known_beginning(const std::vector<WordPart>& parts) {
  KnownBeginning k;
  k.absolute = !parts.empty() && parts.front().kind != WordPart::Kind::Unknown && parts.front().text.starts_with('/');
  PathComponent current;
  std::string current_text;
  auto end_component = [&] {
    if (!current.text.empty()) k.components.push_back(std::move(current));
    current = {};
    current_text.clear();
  };
  for (const WordPart& part : parts) {
    if (part.kind == WordPart::Kind::Unknown) {
      k.unknown = true;
      k.partial = std::move(current.text);
      k.partial_pattern = current.pattern;
      k.partial_text = std::move(current_text);
      return k;
    }
    for (char c : part.text) {
      if (c == '/') {
        end_component();
      } else if (part.kind == WordPart::Kind::Plain && (c == '*' || c == '?' || c == '[' || c == '(')) {
        // ( only opens an extglob pattern list in a plain part.
        current.text.push_back(c);
        current.pattern = true;
        current_text.push_back(c);
      } else {
        append_literal(current.text, c);
        current_text.push_back(c);
      }
    }
  }
  end_component();
  // Names need no escaping.
  for (PathComponent& c : k.components) {
    if (!c.pattern) {
      std::string name;
      for (std::size_t i = 0; i < c.text.size(); ++i) {
        if (c.text[i] == '\\' && i + 1 < c.text.size()) ++i;
        name.push_back(c.text[i]);
      }
      c.text = std::move(name);
    }
  }
  return k;
}

// The word from character `offset` of part `p` on.
std::vector<WordPart> value_from(const std::vector<WordPart>& parts, std::size_t p, std::size_t offset) {
  std::vector<WordPart> value;
  if (offset < parts[p].text.size()) value.push_back({parts[p].kind, parts[p].text.substr(offset)});
  value.insert(value.end(), parts.begin() + static_cast<std::ptrdiff_t>(p) + 1, parts.end());
  return value;
}

// The names a curl form field's "@" or "<" value may give curl: one in
// double quotes (backslash escapes), else each of the names it separates by
// ";" (then a field's type, filename or headers) and "," (more files).
std::vector<std::vector<WordPart>> form_file_names(const std::vector<WordPart>& value) {
  std::vector<std::vector<WordPart>> out;
  std::vector<WordPart> current;
  auto push = [&](WordPart::Kind kind, char c) {
    if (current.empty() || current.back().kind != kind) current.push_back({kind, ""});
    current.back().text.push_back(c);
  };
  auto end = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
  };
  if (value.front().kind != WordPart::Kind::Unknown && value.front().text.starts_with('"')) {
    for (std::size_t p = 0; p < value.size(); ++p) {
      if (value[p].kind == WordPart::Kind::Unknown) {
        current.push_back(value[p]);
        continue;
      }
      const std::string& t = value[p].text;
      for (std::size_t i = p == 0 ? 1 : 0; i < t.size(); ++i) {
        if (t[i] == '"') {
          end();
          return out;
        }
        if (t[i] == '\\' && i + 1 < t.size()) ++i;
        push(value[p].kind, t[i]);
      }
    }
    end();
    return out;
  }
  bool split = false;
  for (const WordPart& part : value) {
    if (part.kind == WordPart::Kind::Unknown) {
      current.push_back(part);
      continue;
    }
    for (char c : part.text) {
      if (c == ';' || c == ',') {
        split = true;
        end();
      } else {
        push(part.kind, c);
      }
    }
  }
  end();
  if (!split) out.clear();
  return out;
}

// Characters that end a path-like piece of a program's text.
bool ends_token(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'' || c == '"' || c == '`' || c == '(' ||
         c == ')' || c == '{' || c == '}' || c == '[' || c == ']' || c == '<' || c == '>' || c == '|' || c == ';' ||
         c == '&' || c == ',' || c == ':' || c == '=' || c == '$' || c == '+' || c == '!';
}

// The path-like pieces of a word that holds more than one (known text split
// where a program's syntax would end a name; unknown parts end one too).
std::vector<std::string> path_tokens(const std::vector<WordPart>& parts) {
  std::vector<std::string> out;
  std::string current;
  bool split = false;
  auto end = [&] {
    if (!current.empty() && current.size() <= kMaxTokenBytes) out.push_back(std::move(current));
    current.clear();
  };
  for (const WordPart& part : parts) {
    if (part.kind == WordPart::Kind::Unknown) {
      split = true;
      end();
      continue;
    }
    for (char c : part.text) {
      if (ends_token(c)) {
        split = true;
        end();
      } else {
        current.push_back(c);
      }
    }
  }
  end();
  if (!split) out.clear();
  return out;
}

}  // namespace

ProtectedReads::ProtectedReads(std::vector<std::string> files, std::string root)
    : files_(std::move(files)), root_(std::move(root)) {}

ProtectedReads ProtectedReads::from(std::string root) const {
  ProtectedReads there(files_, std::move(root));
  there.judgment_ = judgment_;
  return there;
}

ProtectedReads ProtectedReads::for_one_judgment() const {
  ProtectedReads copy = *this;
  copy.judgment_ = std::make_shared<Judgment>();
  return copy;
}

ProtectedReads::Snapshot ProtectedReads::snapshot() const {
  if (!judgment_) return look();
  const std::lock_guard lock(judgment_->mutex);
  if (!judgment_->snapshot) judgment_->snapshot = look();
  return *judgment_->snapshot;
}

ProtectedReads::Snapshot ProtectedReads::look() const {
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

bool ProtectedReads::protects_path(std::string_view path) const {
  const Snapshot now = snapshot();
  return leads_to_protected(path, now) || place_reach(resolve_shell_path(path, root_), now) == Reach::Names;
}

bool ProtectedReads::protects_open_file(int fd) const { return is_protected_open(fd, snapshot()); }

bool ProtectedReads::leads_to_protected(std::string_view path, const Snapshot& now) const {
  const std::string full = join_path(root_, path);
  if (is_process_environment(full)) return true;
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

std::optional<ShellReadHit> ProtectedReads::shell_read_from_anywhere(const std::vector<policy::ShellWord>& words) const {
  const Snapshot now = snapshot();
  if (now.present.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const std::string& file : now.present) names.push_back(file.substr(file.rfind('/') + 1));
  // A last component that is, or may expand to, a protected file's name.
  auto may_name = [&](std::string_view text, bool glob) {
    if (text.starts_with('/') || text.empty()) return false;
    const std::string last(text.substr(text.rfind('/') == std::string_view::npos ? 0 : text.rfind('/') + 1));
    for (const std::string& name : names) {
      if (last == name || (glob && ::fnmatch(last.c_str(), name.c_str(), FNM_PERIOD) == 0)) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const policy::ShellWord& w = words[i];
    if (w.unknown() || w.tilde) {
      // Only its beginning is known: a relative one may end in any name.
      if (!w.text.starts_with('/')) return ShellReadHit{i, false};
      continue;
    }
    const std::string pattern = w.glob ? policy::glob_pattern(w) : w.text;
    if (may_name(pattern, w.glob)) return ShellReadHit{i, false};
    for (std::size_t at = w.text.find_first_of("=@<"); at != std::string::npos;
         at = w.text.find_first_of("=@<", at + 1)) {
      if (may_name(std::string_view(w.text).substr(at + 1), w.glob)) return ShellReadHit{i, false};
    }
  }
  return std::nullopt;
}

std::optional<ShellReadHit> ProtectedReads::shell_read(const std::vector<policy::ShellWord>& words,
                                                      std::stop_token stop) const {
  const Snapshot now = snapshot();
  ShellPathWalk walk(root_, kMaxEntriesRead, std::move(stop));
  std::optional<ShellReadHit> may;
  std::size_t tokens_left = kMaxTokens;
  // A word's reach depends on its parts alone: a word met again (commands
  // read inside others list their words at each level) is judged once.
  std::unordered_map<std::string, Reach> judged;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::vector<WordPart>& parts = words[i].parts;
    std::string key;
    for (const WordPart& part : parts) {
      key.push_back(static_cast<char>('0' + static_cast<int>(part.kind)));
      key += std::to_string(part.text.size());
      key.push_back(':');
      key += part.text;
    }
    const auto [seen, first] = judged.try_emplace(std::move(key), Reach::None);
    if (!first) {
      if (seen->second == Reach::MayName && !may) may = ShellReadHit{i, false};
      continue;
    }
    Reach reach = word_reach(parts, now, walk);
    // An option's or assignment's value may name a file too: after "=", or
    // glued to a short option ("-a.env", "-nf.env").
    for (std::size_t p = 0; reach != Reach::Names && p < parts.size(); ++p) {
      if (parts[p].kind == WordPart::Kind::Unknown) break;
      const std::size_t eq = parts[p].text.find('=');
      if (eq == std::string::npos) continue;
      const std::vector<WordPart> value = value_from(parts, p, eq + 1);
      if (!value.empty()) reach = std::max(reach, word_reach(value, now, walk));
      break;
    }
    // A name behind "@" or "<", wherever it stands in the word: curl's
    // -d@file, -F f=@file and -F f=<file, --data-urlencode name@file, -H
    // @file, a compiler's @file of arguments.
    std::size_t names_left = kMaxNamesBehind;
    for (std::size_t p = 0; reach != Reach::Names && p < parts.size(); ++p) {
      if (parts[p].kind == WordPart::Kind::Unknown) continue;
      const std::string& t = parts[p].text;
      for (std::size_t at = t.find_first_of("@<"); reach != Reach::Names && at != std::string::npos && names_left > 0;
           at = t.find_first_of("@<", at + 1)) {
        --names_left;
        const std::vector<WordPart> name = value_from(parts, p, at + 1);
        if (name.empty()) continue;
        reach = std::max(reach, word_reach(name, now, walk));
        for (const std::vector<WordPart>& piece : form_file_names(name)) {
          if (reach == Reach::Names) break;
          reach = std::max(reach, word_reach(piece, now, walk));
        }
      }
    }
    if (reach != Reach::Names && !parts.empty() && parts.front().kind != WordPart::Kind::Unknown) {
      const std::string& head = parts.front().text;
      if (head.size() >= 2 && head[0] == '-' && head[1] != '-') {
        for (std::size_t k = 2; reach != Reach::Names && k <= std::min(head.size(), kMaxGluedFlags + 1) &&
                                std::isalnum(static_cast<unsigned char>(head[k - 1]));
             ++k) {
          const std::vector<WordPart> value = value_from(parts, 0, k);
          if (!value.empty()) reach = std::max(reach, word_reach(value, now, walk));
        }
      }
    }
    // A word that holds a program's text (python3 -c, awk, a quoted script)
    // may open a file it names: its path-like pieces are judged as names the
    // program may open.
    if (reach == Reach::None) {
      for (const std::string& token : path_tokens(parts)) {
        if (tokens_left == 0) break;
        --tokens_left;
        if (word_reach({{WordPart::Kind::Quoted, token}}, now, walk) != Reach::None) {
          reach = Reach::MayName;
          break;
        }
      }
    }
    if (reach == Reach::Names) return ShellReadHit{i, true};
    if (reach == Reach::MayName && !may) may = ShellReadHit{i, false};
    seen->second = reach;
  }
  return may;
}

std::optional<ShellReadHit> ProtectedReads::list_read(std::string_view list, std::stop_token stop) const {
  const Snapshot now = snapshot();
  const std::string full = join_path(root_, list);
  if (is_process_environment(full)) return ShellReadHit{0, true};
  auto opened = core::open_path(full);
  if (!opened) return std::nullopt;
  if (is_protected_open(opened->fd.get(), now)) return ShellReadHit{0, true};
  struct stat st {};
  if (::fstat(opened->fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxListBytes) {
    return ShellReadHit{0, false};
  }
  const core::UniqueFd fd(::open(("/proc/self/fd/" + std::to_string(opened->fd.get())).c_str(),
                                 O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return ShellReadHit{0, false};
  std::string text(kMaxListBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) return ShellReadHit{0, false};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxListBytes) return ShellReadHit{0, false};
  text.resize(got);
  const auto names = policy::list_names(text, kMaxListNames);
  if (!names) return ShellReadHit{0, false};
  std::vector<policy::ShellWord> words;
  for (const std::string& n : *names) {
    policy::ShellWord w;
    w.text = n;
    w.raw = n;
    w.quoted = true;
    w.parts.push_back({WordPart::Kind::Quoted, n});
    words.push_back(std::move(w));
  }
  auto hit = shell_read(words, std::move(stop));
  if (hit) hit->word = 0;
  return hit;
}

ProtectedReads::Reach ProtectedReads::word_reach(const std::vector<WordPart>& parts, const Snapshot& now,
                                                 ShellPathWalk& walk) const {
  // A process substitution alone names a pipe, never a file.
  if (parts.size() == 1 && parts.front().kind == WordPart::Kind::Unknown &&
      (parts.front().text.starts_with("<(") || parts.front().text.starts_with(">(")))
    return Reach::None;
  auto fields = policy::expand_braces(parts, kMaxBraceWords);
  if (!fields) return Reach::MayName;
  Reach reach = Reach::None;
  for (std::vector<WordPart>& field : *fields) {
    reach = std::max(reach, field_reach(std::move(field), now, walk));
    if (reach == Reach::Names) break;
  }
  return reach;
}

ProtectedReads::Reach ProtectedReads::field_reach(std::vector<WordPart> field, const Snapshot& now,
                                                  ShellPathWalk& walk) const {
  // A leading tilde is a home directory, which the shell decides.
  if (!field.empty() && field.front().kind == WordPart::Kind::Plain && field.front().text.starts_with('~')) {
    const std::size_t slash = field.front().text.find('/');
    std::string rest = slash == std::string::npos ? std::string() : field.front().text.substr(slash);
    field.front() = {WordPart::Kind::Unknown, field.front().text.substr(0, slash)};
    if (!rest.empty()) field.insert(field.begin() + 1, WordPart{WordPart::Kind::Plain, std::move(rest)});
  }
  const KnownBeginning known = known_beginning(field);
  const bool any_protected = !now.present.empty();
  Reach reach = Reach::None;
  if (!known.unknown) {
    walk.walk(known.absolute, known.components, [&](const ShellPlace& place) {
      reach = std::max(reach, place_reach(place, now));
      return reach != Reach::Names;
    });
    if (walk.cut_short() && reach != Reach::Names) reach = Reach::MayName;
    return reach;
  }
  // The unknown part completes the component it stands in, and may go on
  // with "/" and more; so it reaches whatever its beginning can be
  // completed to, and from a directory anything.
  const bool may_climb = !known.partial_pattern &&
                         (known.partial_text.empty() || known.partial_text == "." || known.partial_text == "..");
  const std::string completion = known.partial + "*";
  walk.walk(known.absolute, known.components, [&](const ShellPlace& dir) {
    using Kind = ShellPlace::Kind;
    switch (dir.kind) {
      // Into a process's directory: its cwd, root and environment are one
      // name away.
      case Kind::Environment:
      case Kind::Through:
      case Kind::Process:
        reach = Reach::Names;
        return false;
      case Kind::Missing:
      case Kind::Broken:
        return true;
      case Kind::Real:
        break;
    }
    if (!dir.directory) return true;
    // Below a process file system every process's directory is one name away.
    const ShellPlace probe = walk.step(dir, "self");
    if (probe.kind == Kind::Process) {
      reach = Reach::Names;
      return false;
    }
    if (!any_protected) return true;
    if (may_climb) {
      reach = Reach::MayName;
      return false;
    }
    walk.list(dir, [&](std::string_view name) {
      if (::fnmatch(completion.c_str(), std::string(name).c_str(), 0) != 0) return true;
      const ShellPlace entry = walk.step(dir, name);
      const bool leads_on = entry.kind != Kind::Broken && !(entry.kind == Kind::Real && !entry.directory);
      if (leads_on || place_reach(entry, now) != Reach::None) reach = Reach::MayName;
      return reach == Reach::None;
    });
    return reach == Reach::None;
  });
  if (walk.cut_short() && reach != Reach::Names) reach = Reach::MayName;
  return reach;
}

ProtectedReads::Reach ProtectedReads::place_reach(const ShellPlace& place, const Snapshot& now) const {
  const Reach reach = place_reach_by_default(place, now);
  // A match only a glob option makes is one the shell may make.
  return place.by_option && reach == Reach::Names ? Reach::MayName : reach;
}

ProtectedReads::Reach ProtectedReads::place_reach_by_default(const ShellPlace& place, const Snapshot& now) const {
  using Kind = ShellPlace::Kind;
  switch (place.kind) {
    // Through a process's directory a path may lead to any file, a
    // process's environment among them.
    case Kind::Environment:
    case Kind::Through:
      return Reach::Names;
    // Nothing there to read. (A ".." after a missing name was taken
    // lexically on the way, so "new/../.env" reaches ".env".)
    case Kind::Missing:
    case Kind::Process:
    case Kind::Broken:
      return Reach::None;
    case Kind::Real:
      break;
  }
  if (place.directory) return Reach::None;
  if (std::find(now.reals.begin(), now.reals.end(), place.real) != now.reals.end()) return Reach::Names;
  struct stat st {};
  if (::stat(place.real.c_str(), &st) != 0) return Reach::None;
  const std::pair<std::uint64_t, std::uint64_t> id{st.st_dev, st.st_ino};
  return std::find(now.ids.begin(), now.ids.end(), id) != now.ids.end() ? Reach::Names : Reach::None;
}

}  // namespace velk::rezu
