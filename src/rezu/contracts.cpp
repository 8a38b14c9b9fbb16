/*
 * Decides whether a file write, a shell redirection or a read may go ahead, needs a person or is
 * refused. Paths are compared segment by segment after normalisation, and for writes also by where
 * ShellPathWalk leads on disk. Writes and redirections share judge_target, which tries deny
 * patterns, protected paths, link count and allowed directories in that order and hands one walk
 * to the steps that resolve paths. Separately, judged_write_target notes which file a write would
 * reach, so that an approval can be tied to it.
 */
#include "rezu/contracts.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/real_path.hpp"
#include "rezu/shell_paths.hpp"

namespace velk::rezu {
namespace {

// Each prefix is followed by the path exactly as the caller passed it. The orchestrator searches a
// redirection's reason for that text to put the display form in its place, so a normalised path
// would not be found.
constexpr std::string_view kWriteDenied = "File write denied by pattern: ";
constexpr std::string_view kNoAllowedDirs = "No allowed_dirs configured, file write requires approval: ";
constexpr std::string_view kWriteOutside = "File write outside allowed directories: ";
constexpr std::string_view kReadOutside = "File read outside project root: ";
constexpr std::string_view kWriteProtected = "Write to protected path: ";
constexpr std::string_view kRedirectOutside = "Redirection outside allowed paths: ";
constexpr std::string_view kWriteLinked = "Write to a file with several links: ";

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
      // Without the backslash a "." in a file name would match any character, and a "(" could keep
      // the expression from compiling.
      if (kMeta.find(c) != std::string_view::npos) expr.push_back('\\');
      expr.push_back(c);
    }
  }
  expr += "$";
  RE2::Options opts;
  // A failed compile is reported by the empty result, so RE2 need not log it too.
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, opts);
  if (!re->ok()) return std::nullopt;
  return FileGlob{std::string(pattern), std::move(re)};
}

std::string NormalPath::text() const {
  std::string out;
  for (const std::string& s : segments) {
    // Only a relative path's first segment goes without a slash: a, b gives "/a/b" when absolute,
    // "a/b" when not.
    if (absolute || !out.empty()) out.push_back('/');
    out += s;
  }
  if (out.empty()) return absolute ? std::string("/") : std::string(".");
  return out;
}

// Works on the text alone, one segment per round. "a/../../b" pushes "a", removes it, keeps the
// second ".." and ends as "../b"; "/../x" ends as "/x".
NormalPath normalize_path(std::string_view path) {
  NormalPath p;
  p.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  // The bound includes path.size() so that an empty path or one ending in "/" yields one last
  // empty segment, which is dropped.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(i, end - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // A kept ".." is not removed by the next one: "../.." must stay two levels up, not cancel
      // out.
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

std::string join_path(std::string_view root, std::string_view path) {
  if (root.empty() || (!path.empty() && path.front() == '/')) return std::string(path);
  std::string joined(root);
  joined.push_back('/');
  joined.append(path);
  return joined;
}

NormalPath join_normalized(std::string_view root, std::string_view path) {
  return normalize_path(join_path(root, path));
}

FileAccessContract::FileAccessContract(std::vector<std::string> allowed_dirs,
                                       const std::vector<std::string>& deny_patterns, std::string project_root,
                                       std::optional<std::string> store_file)
    : allowed_dirs_(std::move(allowed_dirs)), root_(std::move(project_root)) {
  for (const std::string& p : deny_patterns) {
    if (auto g = glob_to_regex(p)) deny_.push_back(std::move(*g));
  }
  for (std::string_view name : kProtectedNames) protected_.emplace_back(name);
  if (store_file && !store_file->empty()) {
    // The empty suffix stands for the store file itself.
    for (std::string_view suffix : {"", "-wal", "-shm"}) protected_.push_back(*store_file + std::string(suffix));
  }
}

// A directory counts as inside itself, and an empty `dir` means the project root.
bool FileAccessContract::inside(std::string_view path, std::string_view dir) const {
  bool dir_relative = dir.empty() || dir.front() != '/';
  // Refused before joining: with root "/p" and dir "src", "../p/src/a" would join to "/p/src/a"
  // and pass although it leaves the root as written.
  if (dir_relative && normalize_path(path).escapes()) return false;
  NormalPath p = join_normalized(root_, path);
  NormalPath d = join_normalized(root_, dir);
  if (p.absolute != d.absolute) return false;
  if (d.escapes() || p.escapes()) return false;
  // std::equal below reads as many segments from `p` as `d` has, so `p` must not be the shorter
  // one.
  if (d.segments.size() > p.segments.size()) return false;
  // Whole segments are compared, so "/p/src2/a" is not inside "/p/src".
  return std::equal(d.segments.begin(), d.segments.end(), p.segments.begin());
}

std::optional<WriteVerdict> FileAccessContract::denied_by_pattern(std::string_view path) const {
  std::string normal = normalize_path(path).text();
  std::string rooted = join_normalized(root_, path).text();
  for (const FileGlob& g : deny_) {
    // Three spellings are tried so that a pattern may be relative or absolute: with root "/p",
    // "./a/../.env" is also tested as ".env" and "/p/.env".
    if (g.matches(path) || g.matches(normal) || g.matches(rooted)) {
      return WriteVerdict{WriteVerdict::Kind::Denied, concat(kWriteDenied, path)};
    }
  }
  return std::nullopt;
}

bool FileAccessContract::is_protected(std::string_view path) const {
  return is_protected(path, ShellPathWalk(root_, 0));
}

bool FileAccessContract::is_protected(std::string_view path, const ShellPathWalk& places) const {
  NormalPath target = join_normalized(root_, path);
  auto leads_into = [](const NormalPath& p, const NormalPath& dir) {
    return p.absolute == dir.absolute && dir.segments.size() <= p.segments.size() &&
           std::equal(dir.segments.begin(), dir.segments.end(), p.segments.begin());
  };
  // Through a process's directory (its cwd, root, open files, ...) a write
  // may land anywhere.
  const ShellPlace place = places.resolve(path);
  if (place.kind == ShellPlace::Kind::Through || place.kind == ShellPlace::Kind::Environment) return true;
  // Where the write really lands: symbolic links on the way resolved, names
  // not there yet appended.
  auto real_target = resolve(path, places);
  for (const std::string& entry : protected_) {
    NormalPath guarded = join_normalized(root_, entry);
    // The written path alone is enough for a hit, even when the disk cannot resolve it.
    if (leads_into(target, guarded)) return true;
    // An unresolved target is not approved by this: really_inside needs a resolved path too, so
    // judge_target still asks a person.
    if (!real_target) continue;
    auto real_guarded = resolve(entry, places);
    // Catches other ways in: if "tools" is a link to "lib/t", a write to "lib/t/x" matches only
    // once both are resolved.
    if (real_guarded && core::is_inside(*real_target, *real_guarded)) return true;
  }
  return false;
}

std::optional<std::filesystem::path> FileAccessContract::resolve(std::string_view path,
                                                                 const ShellPathWalk& places) const {
  // As a process of the shell session resolves it.
  // A ".." after a name not there yet depends on what that name becomes.
  const ShellPlace place = places.resolve(path);
  if (place.climbed_missing) return std::nullopt;
  if (place.kind == ShellPlace::Kind::Real) return std::filesystem::path(place.real);
  if (place.kind == ShellPlace::Kind::Missing) return std::filesystem::path(place.path());
  return std::nullopt;
}

bool FileAccessContract::has_several_links(std::string_view path) const {
  struct stat st {};
  // A failed stat, as for a file not there yet, counts as no extra links. Directories are left out
  // because they commonly have several links anyway.
  return ::stat(join_path(root_, path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

bool FileAccessContract::really_inside(std::string_view path, std::string_view dir) const {
  return really_inside(path, dir, ShellPathWalk(root_, 0));
}

bool FileAccessContract::really_inside(std::string_view path, std::string_view dir,
                                       const ShellPathWalk& places) const {
  // The textual test comes first and spares the disk lookups when it fails. It is not enough
  // alone: a link in an allowed directory may lead out of it.
  if (!inside(path, dir)) return false;
  auto real_target = resolve(path, places);
  auto real_dir = resolve(dir, places);
  return real_target && real_dir && core::is_inside(*real_target, *real_dir);
}

WriteVerdict FileAccessContract::judge_write(std::string_view path) const {
  return judge_target(path, false, ShellPathWalk(root_, 0));
}

WriteVerdict FileAccessContract::judge_redirect(std::string_view target) const {
  return judge_target(target, true, ShellPathWalk(root_, 0));
}

WriteVerdict FileAccessContract::judge_target(std::string_view path, bool redirect,
                                              const ShellPathWalk& places) const {
  // Must come first: the later checks can only ask for approval or approve, which would hide a
  // refusal.
  if (auto denied = denied_by_pattern(path)) return *denied;
  // Comes before the allowed directories, or allowing "." would approve a write to ".env".
  if (is_protected(path, places)) return {WriteVerdict::Kind::RequiresApproval, concat(kWriteProtected, path)};
  if (has_several_links(path)) return {WriteVerdict::Kind::RequiresApproval, concat(kWriteLinked, path)};
  // A redirection with no allowed directories skips this, finds nothing in the loop and gets the
  // redirection reason instead.
  if (!redirect && allowed_dirs_.empty()) {
    return {WriteVerdict::Kind::RequiresApproval, concat(kNoAllowedDirs, path)};
  }
  for (const std::string& dir : allowed_dirs_) {
    if (really_inside(path, dir, places)) return {WriteVerdict::Kind::Approved, {}};
  }
  return {WriteVerdict::Kind::RequiresApproval, concat(redirect ? kRedirectOutside : kWriteOutside, path)};
}

std::optional<WriteTarget> judged_write_target(std::string_view path, std::string_view root) {
  // An absolute `path` replaces `root` here.
  const std::filesystem::path full = std::filesystem::path(root) / std::filesystem::path(path);
  const std::string name = full.filename().string();
  // Without a proper last name, as in "a/" or "a/..", there is no file to identify.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::filesystem::path parent = full.parent_path();
  auto anc = core::open_existing_ancestor(parent.empty() ? std::filesystem::path(".") : parent);
  if (!anc) return std::nullopt;
  std::filesystem::path real = anc->dir.real;
  // If only "/p/a" exists, "/p/a/b/f" is rebuilt from "/p/a", the missing "b" and the name "f".
  for (const std::string& m : anc->missing) real /= m;
  real /= name;
  WriteTarget t{real.string()};
  struct stat st {};
  // Looked up through the open directory, so the path is not walked again. With parents missing,
  // the ancestor could hold an unrelated file of the same name. A link as the last name is not
  // followed: the device and inode are its own.
  if (anc->missing.empty() && ::fstatat(anc->dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    t.existed = true;
    t.device = st.st_dev;
    t.inode = st.st_ino;
  }
  return t;
}

WriteVerdict FileAccessContract::judge_read(std::string_view path) const {
  bool absolute = !path.empty() && path.front() == '/';
  // An absolute path needs approval even when it points below the root; "a/../b" passes,
  // "a/../../b" does not.
  if (absolute || normalize_path(path).escapes()) {
    return {WriteVerdict::Kind::RequiresApproval, concat(kReadOutside, path)};
  }
  return {WriteVerdict::Kind::Approved, {}};
}

}  // namespace velk::rezu
