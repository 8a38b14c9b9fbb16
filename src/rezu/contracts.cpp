#include "rezu/contracts.hpp"

#include <re2/re2.h>

#include <algorithm>

namespace velk::rezu {
namespace {

constexpr std::string_view kWriteDenied = "File write denied by pattern: ";
constexpr std::string_view kNoAllowedDirs = "No allowed_dirs configured, file write requires approval: ";
constexpr std::string_view kWriteOutside = "File write outside allowed directories: ";
constexpr std::string_view kReadOutside = "File read outside project root: ";

std::string concat(std::string_view a, std::string_view b) {
  std::string s(a);
  s.append(b);
  return s;
}

}  // namespace

bool FileGlob::matches(std::string_view text) const { return re && RE2::FullMatch(text, *re); }

std::optional<FileGlob> glob_to_regex(std::string_view pattern) {
  constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
  std::string expr = "^";
  for (char c : pattern) {
    if (c == '*') {
      expr += ".*";
    } else if (c == '?') {
      expr += ".";
    } else {
      if (kMeta.find(c) != std::string_view::npos) expr.push_back('\\');
      expr.push_back(c);
    }
  }
  expr += "$";
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, opts);
  if (!re->ok()) return std::nullopt;
  return FileGlob{std::string(pattern), std::move(re)};
}

std::string NormalPath::text() const {
  std::string out;
  for (const std::string& s : segments) {
    if (absolute || !out.empty()) out.push_back('/');
    out += s;
  }
  if (out.empty()) return absolute ? std::string("/") : std::string(".");
  return out;
}

NormalPath normalize_path(std::string_view path) {
  NormalPath p;
  p.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(i, end - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!p.segments.empty() && p.segments.back() != "..") {
        p.segments.pop_back();
      } else if (!p.absolute) {
        p.segments.emplace_back(seg);
      }
    } else {
      p.segments.emplace_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return p;
}

NormalPath join_normalized(std::string_view root, std::string_view path) {
  if (root.empty() || (!path.empty() && path.front() == '/')) return normalize_path(path);
  std::string joined(root);
  joined.push_back('/');
  joined.append(path);
  return normalize_path(joined);
}

FileAccessContract::FileAccessContract(std::vector<std::string> allowed_dirs,
                                     const std::vector<std::string>& deny_patterns, std::string project_root)
    : allowed_dirs_(std::move(allowed_dirs)), root_(std::move(project_root)) {
  for (const std::string& p : deny_patterns) {
    if (auto g = glob_to_regex(p)) deny_.push_back(std::move(*g));
  }
}

bool FileAccessContract::inside(std::string_view path, std::string_view dir) const {
  bool dir_relative = dir.empty() || dir.front() != '/';
  if (dir_relative && normalize_path(path).escapes()) return false;
  NormalPath p = join_normalized(root_, path);
  NormalPath d = join_normalized(root_, dir);
  if (p.absolute != d.absolute) return false;
  if (d.escapes() || p.escapes()) return false;
  if (d.segments.size() > p.segments.size()) return false;
  return std::equal(d.segments.begin(), d.segments.end(), p.segments.begin());
}

WriteVerdict FileAccessContract::judge_write(std::string_view path) const {
  std::string normal = normalize_path(path).text();
  std::string rooted = join_normalized(root_, path).text();
  for (const FileGlob& g : deny_) {
    if (g.matches(path) || g.matches(normal) || g.matches(rooted)) {
      return {WriteVerdict::Kind::Denied, concat(kWriteDenied, path)};
    }
  }
  if (allowed_dirs_.empty()) return {WriteVerdict::Kind::RequiresApproval, concat(kNoAllowedDirs, path)};
  for (const std::string& dir : allowed_dirs_) {
    if (inside(path, dir)) return {WriteVerdict::Kind::Approved, {}};
  }
  return {WriteVerdict::Kind::RequiresApproval, concat(kWriteOutside, path)};
}

WriteVerdict FileAccessContract::judge_read(std::string_view path) const {
  bool absolute = !path.empty() && path.front() == '/';
  if (absolute || normalize_path(path).escapes()) {
    return {WriteVerdict::Kind::RequiresApproval, concat(kReadOutside, path)};
  }
  return {WriteVerdict::Kind::Approved, {}};
}

}  // namespace velk::rezu
