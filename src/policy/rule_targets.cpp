#include "policy/rule_targets.hpp"

#include <algorithm>

namespace velk::policy {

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

std::string lexical_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::string out;
  for (std::string_view seg : absolute_segments(path)) {
    out.push_back('/');
    out.append(seg);
  }
  return out.empty() ? std::string("/") : out;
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

bool climbs_to_root(std::string_view path, bool cwd_may_be_root) {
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

PathFound target_place(std::string_view path, const PathLookup* lookup) {
  if (!lookup) return {PathFound::Kind::Real, lexical_path(path)};
  // The directory part holds no glob: it is resolved; the glob components
  // (and ".." after them) are kept as written, to be read by is_root_target.
  std::size_t cut = path.size();
  const std::size_t glob = path.find_first_of("*?[");
  if (glob != std::string_view::npos) {
    const std::size_t slash = path.rfind('/', glob);
    cut = slash == std::string_view::npos ? 0 : slash;
  }
  // A plain name last is the entry itself, a link included (rm removes the
  // link, chown -R changes it): only the directory it stands in is resolved.
  if (glob == std::string_view::npos) {
    const std::size_t slash = path.rfind('/');
    const std::string_view last = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (!last.empty() && last != "." && last != "..") cut = slash == std::string_view::npos ? 0 : slash;
  }
  std::string_view head = path.substr(0, cut);
  std::string_view rest = path.substr(cut);
  if (head.empty() && !path.starts_with("/")) head = ".";
  if (head.empty()) head = "/";
  PathFound found = lookup->resolve(head);
  if (found.kind == PathFound::Kind::Anywhere || rest.empty()) return found;
  if (!rest.starts_with("/")) found.path.push_back('/');
  found.path.append(rest);
  if (found.kind != PathFound::Kind::Process) found.path = lexical_path(found.path);
  return found;
}

namespace {

// One component of a glob path: the slashes before it, and its text as an
// fnmatch pattern and as the name it is when it holds no glob.
struct GlobComponent {
  std::string slashes;
  std::string pattern;
  std::string literal;
  bool glob = false;
};

std::vector<GlobComponent> glob_components(std::string_view pattern) {
  std::vector<GlobComponent> out;
  GlobComponent cur;
  bool between = true;  // in the slashes before a component
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool escaped = pattern[i] == '\\' && i + 1 < pattern.size();
    const char c = escaped ? pattern[i + 1] : pattern[i];
    if (escaped) ++i;
    if (c == '/') {
      if (!between) {
        out.push_back(std::move(cur));
        cur = {};
        between = true;
      }
      cur.slashes.push_back('/');
      continue;
    }
    between = false;
    if (escaped) {
      cur.pattern.push_back('\\');
    } else if (c == '*' || c == '?' || c == '[') {
      cur.glob = true;
    }
    cur.pattern.push_back(c);
    cur.literal.push_back(c);
  }
  if (!between || !cur.slashes.empty()) out.push_back(std::move(cur));
  return out;
}

// `path`, as written from `base`, as the lookup takes it.
std::string from_base(std::string_view path, std::string_view base) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.starts_with('/')) return p;
  if (base.empty()) return p;
  return p.empty() ? std::string(base) : std::string(base) + "/" + p;
}

}  // namespace

std::optional<std::vector<std::string>> expand_disk_glob(std::string_view pattern, std::string_view base,
                                                         const PathLookup& lookup, GlobBudget& budget) {
  const std::vector<GlobComponent> components = glob_components(pattern);
  std::vector<std::string> paths = {""};
  bool globbed = false;
  bool last_listed = false;
  auto spend = [&](std::size_t bytes) {
    if (budget.names == 0 || bytes > budget.bytes) return false;
    --budget.names;
    budget.bytes -= bytes;
    return true;
  };
  for (std::size_t n = 0; n < components.size(); ++n) {
    GlobComponent c = components[n];
    // A name written after a glob is matched only where it is there (a
    // link leading nowhere included): it is looked up as a pattern of itself.
    if (!c.glob && globbed && n + 1 == components.size() && !c.literal.empty() && c.literal != "." &&
        c.literal != "..") {
      c.glob = true;
    }
    last_listed = c.glob;
    std::vector<std::string> next;
    for (const std::string& path : paths) {
      const std::string dir = path + c.slashes;
      if (!c.glob) {
        if (!spend(dir.size() + c.literal.size())) return std::nullopt;
        next.push_back(dir + c.literal);
        continue;
      }
      globbed = true;
      // Nothing matches below a name not there, or one the shell cannot
      // open (a file, a link loop).
      const std::string from = from_base(dir, base);
      if (lookup.resolve(from.empty() ? "." : from).kind == PathFound::Kind::Missing) continue;
      if (budget.listings == 0) return std::nullopt;
      --budget.listings;
      const auto names = lookup.names_matching(from, c.pattern);
      if (!names) return std::nullopt;
      for (const std::string& name : *names) {
        if (!spend(dir.size() + name.size())) return std::nullopt;
        next.push_back(dir + name);
      }
    }
    paths = std::move(next);
    if (paths.empty()) return paths;
  }
  if (!globbed) return std::vector<std::string>{};
  // "." and ".." after a glob are there where the folder before them is.
  if (!last_listed) {
    std::erase_if(paths, [&](const std::string& p) {
      return lookup.resolve(from_base(p, base)).kind == PathFound::Kind::Missing;
    });
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace velk::policy
