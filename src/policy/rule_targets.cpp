#include "policy/rule_targets.hpp"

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

}  // namespace velk::policy
