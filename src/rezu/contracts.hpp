// Boundary contracts on files: the file-write contract and the read rule.
// Paths are judged as they will be used: relative paths are taken against the
// project root. A write passes only when its path lies inside an allowed
// directory both as written (normalised lexically) and where the kernel
// resolves it for a process of the shell session (rezu/shell_paths.hpp):
// component by component, each symbolic link followed before a ".." after it
// is applied, names not there yet appended; a path through a process's
// directory (its cwd, root, fd, ...) may lead anywhere and counts as protected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace velk::rezu {

// A file glob: `*` matches any run (also "/"), `?` one character; neither
// matches a line break; case-sensitive, anchored at both ends.
struct FileGlob {
  std::string source;
  std::shared_ptr<const re2::RE2> re;
  bool matches(std::string_view text) const;
};

// Absent when the expression does not compile.
std::optional<FileGlob> glob_to_regex(std::string_view pattern);

// A lexically normalised path: empty and "." segments dropped, ".." removing
// the segment before it; a leading ".." is kept for relative paths and
// dropped at the root of absolute ones.
struct NormalPath {
  bool absolute = false;
  std::vector<std::string> segments;
  std::string text() const;  // "/" or "." for no segments
  bool escapes() const { return !absolute && !segments.empty() && segments.front() == ".."; }
};

NormalPath normalize_path(std::string_view path);
// `path` as the kernel is handed it: as it is when absolute or `root` is
// empty, otherwise root + "/" + path; nothing collapsed, so ".." is applied
// after the links before it.
std::string join_path(std::string_view root, std::string_view path);
// join_path, normalised.
NormalPath join_normalized(std::string_view root, std::string_view path);

// The file a `write_file` call was judged to write, for the engine's own
// process: where its path really leads (links followed, missing names
// appended), and the file there at that moment (device and inode), if any.
// A person who approves the call approves this file and no other.
struct WriteTarget {
  std::string real;
  bool existed = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const WriteTarget&) const = default;
};

// None when the path cannot be resolved (a ".." after a missing name, a
// link to nowhere, no permission).
std::optional<WriteTarget> judged_write_target(std::string_view path, std::string_view root);

struct WriteVerdict {
  enum class Kind { Approved, RequiresApproval, Denied };
  Kind kind;
  std::string reason;
};

// The project's own store and configuration, relative to the project root:
// a write there would change what the next run trusts (its policy, tools,
// agents, pipelines, secrets or recorded events), so only a person allows it.
// Folders protect everything below them.
inline constexpr std::string_view kProtectedNames[] = {".velk", "project.yml", ".env", "agents", "tools",
                                                        "pipelines"};

class ShellPathWalk;

// Each judgment looks at the disk once per path: a write or redirection's
// target, the protected paths and the allowed directories are resolved once
// in it.
class FileAccessContract {
 public:
  // `store_file`, when set, is the resolved event-store file: it is protected
  // together with its "-wal" and "-shm" companions, wherever it lies.
  FileAccessContract(std::vector<std::string> allowed_dirs, const std::vector<std::string>& deny_patterns,
                     std::string project_root, std::optional<std::string> store_file = std::nullopt);

  // A file write: deny patterns refuse; a protected path needs a person
  // ("Write to protected path: <path>") whatever allowed_dirs says, and so
  // does an existing regular file with more than one link ("Write to a file
  // with several links: <path>"): writing it changes every name it has. Then
  // the allowed directories decide, on the written and on the resolved path.
  WriteVerdict judge_write(std::string_view path) const;
  // The target of a shell output redirection, as the shell will open it
  // (relative targets against the project root): as judge_write; any target
  // outside needs a person with "Redirection outside allowed paths: <target>".
  WriteVerdict judge_redirect(std::string_view target) const;
  // True when `path` (relative to the project root) names a protected path,
  // as written or by where it really leads.
  bool is_protected(std::string_view path) const;
  // Reads inside the project root are approved; an absolute path, or one that
  // leaves the root after normalisation, needs approval.
  WriteVerdict judge_read(std::string_view path) const;

  // True when `path` lies inside the allowed directory `dir`, both
  // normalised lexically.
  bool inside(std::string_view path, std::string_view dir) const;
  // True when `path` lies inside `dir` lexically and where the kernel
  // resolves both.
  bool really_inside(std::string_view path, std::string_view dir) const;

 private:
  std::optional<WriteVerdict> denied_by_pattern(std::string_view path) const;
  // The same judgments, with paths resolved by `places` (rooted at the
  // project root), which answers each path once.
  WriteVerdict judge_target(std::string_view path, bool redirect, const ShellPathWalk& places) const;
  bool is_protected(std::string_view path, const ShellPathWalk& places) const;
  bool really_inside(std::string_view path, std::string_view dir, const ShellPathWalk& places) const;
  // Where the kernel leads `path` (relative to the project root), or would
  // once its missing names are made; none when it cannot be found (a ".."
  // after a missing name, a link to nowhere, no permission).
  std::optional<std::filesystem::path> resolve(std::string_view path, const ShellPathWalk& places) const;
  // An existing regular file, links followed, with more than one name.
  bool has_several_links(std::string_view path) const;

  std::vector<std::string> allowed_dirs_;
  std::vector<FileGlob> deny_;
  std::string root_;
  std::vector<std::string> protected_;
};

}  // namespace velk::rezu
