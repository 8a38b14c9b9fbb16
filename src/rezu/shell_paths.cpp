/*
 * Works out where a path written in a shell command leads, one component at a time, without
 * opening the file it ends at. A place is a resolved path plus a kind, and each step turns one
 * place and one name into the next, following symbolic links itself so that process directories
 * are noticed before a lookup would pass through them. Globs are walked depth first over the same
 * steps, with each directory read charged to an entry budget. Lookups are remembered for the life
 * of the walk, so a long-lived object keeps its first answers. The lookup class wraps one such
 * walk in a mutex.
 */
#include "rezu/shell_paths.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "core/real_path.hpp"

namespace velk::rezu {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
// Directories a `**` descends at most; deeper, the walk is cut short.
constexpr std::size_t kMaxGlobstarDepth = 32;

// Entries of a process's directory through which a path leaves it.
constexpr std::array<std::string_view, 6> kLeavingEntries = {"cwd", "root", "fd", "task", "map_files", "mem"};
// Names in /dev that stand for the opening process's descriptors.
constexpr std::array<std::string_view, 4> kDescriptorDevices = {"fd", "stdin", "stdout", "stderr"};

bool is_number(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The C library's matching of extended groups ("!(", "*(", ...) takes time
// that grows exponentially with their nesting and their number: eight
// nested "!(" take seconds per name. Patterns past these bounds are not
// matched that way; they are taken to match every name under an option.
constexpr int kMaxExtendedGroups = 3;
constexpr int kMaxExtendedDepth = 2;

// Counts a "(" only behind one of ?*+@!, since only those open a group. "!(a|*(b))" has two groups
// at depth two and passes; a third level inside it, or a fourth group side by side, fails.
bool extended_groups_within_bounds(std::string_view pattern) {
  int groups = 0, depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '(' && i > 0 && std::string_view("?*+@!").find(pattern[i - 1]) != std::string_view::npos) {
      if (++groups > kMaxExtendedGroups || ++depth > kMaxExtendedDepth) return false;
    } else if (c == ')' && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Whether the glob `pattern` matches `name` as the shell reads it by
// default (`by_default`) or as a glob option may make it read.
bool glob_match(const std::string& pattern, const char* name, bool* by_default = nullptr) {
  // FNM_PERIOD makes a leading dot match only a written dot. For "*" and ".env" this call fails
  // and the looser one below succeeds, so the result is true with `by_default` false.
  const bool plain = ::fnmatch(pattern.c_str(), name, FNM_PERIOD) == 0;
  if (by_default) *by_default = plain;
  // `by_default` already holds the strict answer here, so an oversized pattern matches each name
  // but is still told apart from a default match.
  if (!extended_groups_within_bounds(pattern)) return true;
  return plain || ::fnmatch(pattern.c_str(), name, FNM_CASEFOLD | FNM_EXTMATCH) == 0;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// "/a/b" gives "/a", while "/a" and "/" both give "/", so climbing stops at the top as it does in
// the kernel.
std::string parent_of(const std::string& real) {
  const std::size_t slash = real.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return real.substr(0, slash);
}

std::string read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    // readlink cuts a long target without an error and adds no terminator. A result that fills the
    // buffer may therefore be cut, and is read again at twice the size; only a shorter one is
    // known to be whole.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// A pattern's text as a name: its escaping backslashes removed.
std::string unescape(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    out.push_back(pattern[i]);
  }
  return out;
}

}  // namespace

std::string ShellPlace::path() const {
  std::string out = real;
  for (const std::string& n : names) out = join(out, n);
  return out;
}

std::vector<PathComponent> path_components(std::string_view path, bool& absolute) {
  absolute = !path.empty() && path.front() == '/';
  std::vector<PathComponent> out;
  // Empty pieces are dropped: "/a//b/" gives "a" and "b" with `absolute` set. "." and ".." are
  // kept, because what they mean depends on the place they are applied to.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) out.push_back({std::string(path.substr(at, slash - at)), false});
    at = slash + 1;
  }
  return out;
}

ShellPathWalk::ShellPathWalk(std::string root, std::size_t entry_budget, std::stop_token stop)
    : root_(std::move(root)), budget_(entry_budget), stop_(std::move(stop)) {}

ShellPlace ShellPathWalk::root() const {
  if (!root_place_) {
    ShellPlace p;
    auto real = core::real_path(root_);
    p.real = real ? real->string() : root_;
    root_place_ = std::move(p);
  }
  return *root_place_;
}

const ShellPathWalk::Entry& ShellPathWalk::entry(const std::string& full) const {
  // The blank entry goes in before the lstat, so a failure is remembered with its errno just as a
  // success is.
  auto [at, added] = entries_.try_emplace(full);
  Entry& e = at->second;
  if (!added) return e;
  struct stat st {};
  // lstat, not stat: the link itself must be seen, so that its target can be stepped through name
  // by name.
  if (::lstat(full.c_str(), &st) != 0) {
    e.error = errno;
    return e;
  }
  e.mode = st.st_mode;
  if (S_ISLNK(st.st_mode)) e.link = read_link(full);
  return e;
}

// A failed statfs is remembered as "not procfs".
bool ShellPathWalk::is_procfs(const std::string& dir) const {
  auto [at, added] = procfs_.try_emplace(dir, false);
  if (added) {
    struct statfs fs {};
    at->second = ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  }
  return at->second;
}

bool ShellPathWalk::is_plain_directory(const std::string& path) const {
  const Entry& e = entry(path);
  return e.error == 0 && S_ISDIR(e.mode);
}

ShellPlace ShellPathWalk::resolve(std::string_view path) const {
  const std::string key(path);
  if (auto at = resolved_.find(key); at != resolved_.end()) return at->second;
  bool absolute = false;
  const std::vector<PathComponent> parts = path_components(path, absolute);
  ShellPlace at = absolute ? filesystem_root() : root();
  // Links are followed before the next name applies, so "link/.." is the parent of the link's
  // target, not the directory that holds the link.
  for (const PathComponent& c : parts) at = step(at, c.text);
  return resolved_.emplace(key, std::move(at)).first->second;
}

ShellPlace ShellPathWalk::filesystem_root() {
  ShellPlace p;
  p.real = "/";
  return p;
}

ShellPlace ShellPathWalk::step(const ShellPlace& from, std::string_view name) const {
  // The count starts anew for each name stepped from here, and is shared by all links met while
  // following that name's target.
  int links = 0;
  return step_with_links(from, name, links);
}

// The transition table of the walk. The new place starts as a copy of `from`, so flags such as
// `by_option` and `climbed_missing` carry along. Environment, Through and Broken are final: later
// names, ".." included, leave them unchanged.
ShellPlace ShellPathWalk::step_with_links(const ShellPlace& from, std::string_view name, int& links) const {
  using Kind = ShellPlace::Kind;
  ShellPlace p = from;
  switch (from.kind) {
    case Kind::Environment:
    case Kind::Through:
    case Kind::Broken:
      return p;
    case Kind::Missing:
      if (name.empty() || name == ".") return p;
      if (name == "..") {
        // The shell may create the missing name before the path is used, so ".." just takes it
        // back. From /p, "new" gives Missing with one name, ".." makes it Real at /p again, and
        // ".env" is then looked up there. Missing holds at least one name on entry, so the pop has
        // something to remove.
        p.climbed_missing = true;
        p.names.pop_back();
        if (p.names.empty()) p.kind = Kind::Real;
        return p;
      }
      p.names.emplace_back(name);
      return p;
    case Kind::Process:
      if (name.empty() || name == ".") return p;
      if (name == "..") {
        if (p.names.empty()) {
          p.kind = Kind::Real;
          p.real = "/proc";
          p.directory = true;
        } else {
          p.names.pop_back();
        }
        return p;
      }
      // Only directly inside the process's directory; names further down are gathered as text,
      // with no lookup on disk.
      if (p.names.empty() && name == "environ") {
        p.kind = Kind::Environment;
      } else if (p.names.empty() &&
                 std::find(kLeavingEntries.begin(), kLeavingEntries.end(), name) != kLeavingEntries.end()) {
        p.kind = Kind::Through;
      } else {
        p.names.emplace_back(name);
      }
      return p;
    case Kind::Real:
      break;
  }
  // Tested before "." and "..", because the kernel too refuses "file/.." when "file" is no
  // directory.
  if (!from.directory) {
    p.kind = Kind::Broken;
    return p;
  }
  if (name.empty() || name == ".") return p;
  if (name == "..") {
    p.real = parent_of(from.real);
    return p;
  }
  // Must come before the lstat: "self" is a link that leads to whichever process reads it, which
  // here would be the engine. The name is tested first, so statfs runs only for names that could
  // be process entries.
  if ((name == "self" || name == "thread-self" || is_number(name)) && is_procfs(from.real)) {
    // thread-self is a thread's directory, under its process's task/.
    p.kind = name == "thread-self" ? Kind::Through : Kind::Process;
    p.real = join(from.real, name);
    p.names.clear();
    return p;
  }
  // These lead to the descriptors of whichever process opens them, so following them here would
  // describe the engine's own.
  if (from.real == "/dev" &&
      std::find(kDescriptorDevices.begin(), kDescriptorDevices.end(), name) != kDescriptorDevices.end()) {
    p.kind = Kind::Through;
    return p;
  }
  const std::string full = join(from.real, name);
  const Entry& e = entry(full);
  if (e.error != 0) {
    // Only a name that is not there can be stepped below as text; other errors, such as a refused
    // search permission, end the path.
    if (e.error == ENOENT) {
      p.kind = Kind::Missing;
      p.names = {std::string(name)};
    } else {
      p.kind = Kind::Broken;
    }
    return p;
  }
  if (S_ISLNK(e.mode)) {
    const std::string& target = e.link;
    // An empty target means readlink failed. A link to itself gets here again and again until the
    // count passes kMaxLinks, and ends as Broken.
    if (target.empty() || ++links > kMaxLinks) {
      p.kind = Kind::Broken;
      return p;
    }
    bool absolute = false;
    const std::vector<PathComponent> parts = path_components(target, absolute);
    // A relative target starts in the directory that holds the link. Copying `from` also keeps its
    // flags, so an absolute target replaces only the path.
    ShellPlace at = from;
    if (absolute) {
      at.real = "/";
      at.directory = true;
    }
    for (const PathComponent& c : parts) at = step_with_links(at, c.text, links);
    return at;
  }
  p.directory = S_ISDIR(e.mode);
  p.real = full;
  return p;
}

// False means the listing did not finish: either `each` asked to stop or the budget or stop token
// ended it, and only the latter sets `cut_short_`. A directory that cannot be opened counts as
// empty and returns true.
bool ShellPathWalk::list(const ShellPlace& dir, const std::function<bool(std::string_view)>& each) {
  std::string path;
  if (dir.kind == ShellPlace::Kind::Real && dir.directory) {
    path = dir.real;
  } else if (dir.kind == ShellPlace::Kind::Process) {
    // Every process's directory holds the same names as the engine's own.
    path = "/proc/self";
    for (const std::string& n : dir.names) path = join(path, n);
  } else {
    return true;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
  if (!d) return true;
  while (const dirent* e = ::readdir(d.get())) {
    // Checked after an entry is read, so a directory with exactly as many entries as the budget is
    // still whole. "." and ".." are charged too: with 3 left, a directory holding "a" and "b"
    // reports one of them and is cut short at the other.
    if (budget_ == 0 || stop_.stop_requested()) {
      cut_short_ = true;
      return false;
    }
    --budget_;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!each(name)) return false;
  }
  return true;
}

bool ShellPathWalk::walk(bool absolute, const std::vector<PathComponent>& components,
                         const std::function<bool(const ShellPlace&)>& visit) {
  const ShellPlace start = absolute ? filesystem_root() : root();
  // A glob whose listings alone take more entries than the budget has left
  // is given up before any name it matches is looked at: looking at each
  // (a stat, links followed) costs many times more than listing it.
  const bool globbed = std::any_of(components.begin(), components.end(), [](const PathComponent& c) { return c.pattern; });
  if (globbed && start.kind == ShellPlace::Kind::Real && start.directory) {
    std::size_t counted = 0;
    if (!count_listings(start.real, components, 0, counted)) {
      cut_short_ = true;
      return false;
    }
  }
  return walk_from(start, components, 0, visit);
}

bool ShellPathWalk::count_listings(const std::string& dir, const std::vector<PathComponent>& components,
                                   std::size_t index, std::size_t& counted) const {
  if (index == components.size()) return true;
  const PathComponent& c = components[index];
  if (!c.pattern) return count_listings(join(dir, c.text), components, index + 1, counted);
  // Below a `**` the walk itself keeps its own bound.
  if (c.text == "**") return true;
  // Gathered first and descended after the block closes the directory, so the recursion holds no
  // descriptors open.
  std::vector<std::string> below;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return true;
    while (const dirent* e = ::readdir(d.get())) {
      if (++counted > budget_ || stop_.stop_requested()) return false;
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || index + 1 == components.size() || e->d_type != DT_DIR) continue;
      // The names the walk goes on below: those the pattern matches, that
      // are directories for sure.
      if (glob_match(c.text, e->d_name)) below.push_back(join(dir, name));
    }
  }
  for (const std::string& next : below) {
    if (!count_listings(next, components, index + 1, counted)) return false;
  }
  return true;
}

bool ShellPathWalk::walk_from(const ShellPlace& at, const std::vector<PathComponent>& components, std::size_t index,
                              const std::function<bool(const ShellPlace&)>& visit) {
  if (index == components.size()) return visit(at);
  const PathComponent& c = components[index];
  const bool listable = (at.kind == ShellPlace::Kind::Real && at.directory) || at.kind == ShellPlace::Kind::Process;
  // A place that cannot be listed gives a pattern nothing to match, so it is stepped as the
  // literal name. That keeps final kinds final and lets Missing grow by one name.
  if (!c.pattern || !listable) {
    return walk_from(step(at, c.pattern ? unescape(c.text) : c.text), components, index + 1, visit);
  }
  // With globstar a `**` component stands for any number of directories,
  // none among them: go on from here, and below (links to directories are
  // not followed), as deep as kMaxGlobstarDepth.
  const bool globstar = c.text == "**" && at.kind == ShellPlace::Kind::Real;
  if (globstar) {
    ShellPlace here = at;
    here.by_option = true;
    if (!walk_from(here, components, index + 1, visit)) return false;
  }
  bool matched = false, go = true;
  const bool complete = list(at, [&](std::string_view entry) {
    const std::string name(entry);
    bool by_default = false;
    if (!glob_match(c.text, name.c_str(), &by_default)) return true;
    // Only default matches count, so a pattern matched solely through an option is also tried as
    // written further down.
    matched = matched || by_default;
    ShellPlace next = step(at, name);
    // Once set, the flag stays for the rest of the path: one optional match makes the whole result
    // optional.
    next.by_option = next.by_option || !by_default;
    go = walk_from(next, components, index + 1, visit);
    // Without globstar `**` acts as `*`, so the step above already went one level down unflagged.
    // The descent below keeps the same index and reaches those places again as optional ones, so
    // `visit` may see a place twice.
    if (go && globstar && is_plain_directory(join(at.real, name))) {
      if (globstar_depth_ >= kMaxGlobstarDepth) {
        cut_short_ = true;
        go = false;
        return false;
      }
      next.by_option = true;
      ++globstar_depth_;
      go = walk_from(next, components, index, visit);
      --globstar_depth_;
    }
    return go;
  });
  if (!complete || !go) return false;
  // A pattern that matches nothing (as the shell reads it by default) stays as written.
  if (!matched) return walk_from(step(at, unescape(c.text)), components, index + 1, visit);
  return true;
}

ShellPlace resolve_shell_path(std::string_view path, const std::string& root) {
  // Resolving never lists a directory, so a budget of zero is enough.
  return ShellPathWalk(root, 0).resolve(path);
}

ShellPlace ShellPathLookup::place(std::string_view path) const {
  // Resolving fills the walk's caches even though it is const, so concurrent callers must take
  // turns. The place is returned by value and stays usable after the lock is released.
  const std::lock_guard lock(mutex_);
  return places_.resolve(path);
}

policy::PathFound ShellPathLookup::resolve(std::string_view path) const {
  using Found = policy::PathFound::Kind;
  const ShellPlace at = place(path);
  switch (at.kind) {
    case ShellPlace::Kind::Real: return {Found::Real, at.real};
    case ShellPlace::Kind::Missing: return {Found::Missing, at.path()};
    case ShellPlace::Kind::Process:
    case ShellPlace::Kind::Environment: {
      std::string p = at.real;
      for (const std::string& n : at.names) p += "/" + n;
      // The step to Environment does not add this name to `names`, so it is put back here.
      if (at.kind == ShellPlace::Kind::Environment) p += "/environ";
      return {Found::Process, p};
    }
    case ShellPlace::Kind::Through: return {Found::Anywhere, {}};
    case ShellPlace::Kind::Broken: return {Found::Missing, std::string(path)};
  }
  return {Found::Anywhere, {}};
}

std::optional<std::vector<std::string>> ShellPathLookup::names_matching(std::string_view dir,
                                                                        std::string_view pattern,
                                                                        std::size_t limit) const {
  // The entries one listing may read; a larger directory is left unknown.
  constexpr std::size_t kMaxEntries = 16384;
  ShellPathWalk walk(root_, kMaxEntries);
  const ShellPlace at = place(dir);
  // Below a name not there, or a file, a glob matches nothing.
  if (at.kind == ShellPlace::Kind::Missing || (at.kind == ShellPlace::Kind::Real && !at.directory)) {
    return std::vector<std::string>{};
  }
  if (at.kind != ShellPlace::Kind::Real) return std::nullopt;
  const std::string pat(pattern);
  std::vector<std::string> names;
  const bool whole = walk.list(at, [&](std::string_view name) {
    const std::string n(name);
    if (::fnmatch(pat.c_str(), n.c_str(), FNM_PERIOD) == 0) names.push_back(n);
    // Goes on until one name past the limit, which tells a full result from an overflowing one:
    // with a limit of 2, the third match stops the listing and the answer is unknown.
    return names.size() <= limit;
  });
  if (!whole || walk.cut_short() || names.size() > limit) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<unsigned> ShellPathLookup::permissions(std::string_view path) const {
  const ShellPlace at = place(path);
  struct stat st {};
  if (at.kind != ShellPlace::Kind::Real || ::stat(at.real.c_str(), &st) != 0) return std::nullopt;
  // The mask keeps setuid, setgid and sticky along with the nine access bits, and drops the file
  // type.
  return static_cast<unsigned>(st.st_mode & 07777);
}

// Searches the tree below `dir`, going through links to directories, for one that leads to "/". No
// value means it could not tell: the budget ran out, or an entry leads through a process's
// directory.
std::optional<bool> ShellPathLookup::links_reach_root(std::string_view dir) const {
  // The entries one walk may read; a larger tree is left unknown.
  constexpr std::size_t kMaxEntries = 16384;
  const ShellPlace start = place(dir);
  if (start.kind != ShellPlace::Kind::Real) return start.kind == ShellPlace::Kind::Missing ? std::optional(false) : std::nullopt;
  if (start.real == "/") return true;
  ShellPathWalk walk(root_, kMaxEntries);
  std::vector<std::string> todo = {start.real};
  std::set<std::string> seen = {start.real};
  bool reaches = false;
  bool unknown = false;
  while (!todo.empty() && !reaches && !unknown) {
    const ShellPlace at = place(todo.back());
    todo.pop_back();
    if (at.kind != ShellPlace::Kind::Real || !at.directory) continue;
    const bool whole = walk.list(at, [&](std::string_view name) {
      const ShellPlace to = walk.step(at, name);
      if (to.kind == ShellPlace::Kind::Through) unknown = true;
      if (to.kind == ShellPlace::Kind::Real && to.directory) {
        if (to.real == "/") reaches = true;
        // Keyed by resolved path, so links that form a cycle or share a target queue a directory
        // once and the search ends.
        if (seen.insert(to.real).second) todo.push_back(to.real);
      }
      return !reaches && !unknown;
    });
    // An unfinished listing is expected once the root was found, since the callback stops it then;
    // otherwise something went unseen.
    if (!whole && !reaches) unknown = true;
  }
  if (reaches) return true;
  if (unknown || walk.cut_short()) return std::nullopt;
  return false;
}

}  // namespace velk::rezu
