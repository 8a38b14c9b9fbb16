// Where a path leads for a process of an agent's shell session, judged from
// the engine's own process. `/proc/self`, `/proc/thread-self`, `/proc/<pid>`,
// `/dev/fd` and `/dev/std*` stand for such a process, whose working directory
// (where relative paths start) is the session's, not the engine's; so a path
// is never opened here: each component is looked up with lstat and each
// symbolic link read and followed, until it reaches a place on disk, a name
// not there yet, or the directory of a process. Through a process's `cwd`,
// `root`, `fd`, `task`, `map_files` or `mem` a path may lead anywhere.
//
// Components may be glob patterns, matched against the entries of the
// directory reached; a walk reads at most a bounded number of directory
// entries and ends early when its stop fires.
//
// A walk object and a lookup serve one judgment, during which the disk is
// taken not to change: each question they put to it (the real path of the
// working directory, an entry's lstat and link, whether a directory is a
// process file system, where a whole path leads) is asked once, and asked
// anew by the next judgment's objects.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policy/path_lookup.hpp"

namespace velk::rezu {

struct ShellPlace {
  enum class Kind {
    Real,         // an existing file or directory: `real`
    Missing,      // names not there yet (`names`) below the existing directory `real`
    Process,      // the directory of a process, or an ordinary entry below it (`names`)
    Environment,  // a process's environment
    Through,      // through a process's cwd, root, fd, task, map_files or mem: any place
    Broken,       // a path the kernel refuses: a link loop, a name under a file, no access
  };
  Kind kind = Kind::Real;
  std::string real;
  std::vector<std::string> names;
  bool directory = true;         // Real: a directory, links followed
  // A ".." came after a name not there yet (and was taken lexically).
  bool climbed_missing = false;
  // Reached through a glob only as a shell option may read it (dotglob or a
  // set GLOBIGNORE, nocaseglob, extglob, globstar): a match the shell makes
  // once a command sets the option, in the same command line or earlier in
  // the persistent shell.
  bool by_option = false;

  // Real: `real`; Missing: `real` with the missing names appended.
  std::string path() const;
};

// One component of a walked path: a name, or an fnmatch pattern matched
// against the entry names of the directory reached ("." and ".." never
// match). A pattern matches as the shell reads it by default (names beginning
// with a dot only when the pattern does too, case-sensitive, `**` as `*`)
// and also as any of the glob options may make it read (dot names,
// any case, extglob forms, `**` as any number of directories), the latter
// places marked `by_option`.
struct PathComponent {
  std::string text;
  bool pattern = false;
};

// The components of `path` split at "/", all names; `absolute` set when it
// begins with "/".
std::vector<PathComponent> path_components(std::string_view path, bool& absolute);

class ShellPathWalk {
 public:
  // `root`: the session's working directory, where relative walks start.
  // `entry_budget`: the directory entries all walks together may read.
  ShellPathWalk(std::string root, std::size_t entry_budget, std::stop_token stop = {});

  // Calls `visit` with each place `components` lead to from the root (from
  // "/" when `absolute`), a pattern giving one place per matching entry.
  // `visit` returns false to end the walk. False when the walk ended before
  // every place was visited: `visit` ended it, the entry budget ran out or the
  // stop fired (see `cut_short`).
  bool walk(bool absolute, const std::vector<PathComponent>& components,
            const std::function<bool(const ShellPlace&)>& visit);

  // Calls `each` with the entry names of a Real directory or a process's
  // directory ("." and ".." left out) until it returns false. False when the
  // listing was cut short (budget, stop, or `each`).
  bool list(const ShellPlace& dir, const std::function<bool(std::string_view)>& each);

  // The place one more name leads to from `from`.
  ShellPlace step(const ShellPlace& from, std::string_view name) const;

  // Where `path` leads (relative paths from the root), all components taken
  // as names.
  ShellPlace resolve(std::string_view path) const;

  // The walk's starting places.
  ShellPlace root() const;
  static ShellPlace filesystem_root();

  // Whether `path` is a directory itself, not a link to one.
  bool is_plain_directory(const std::string& path) const;

  // The budget ran out or the stop fired: some place was never looked at.
  bool cut_short() const { return cut_short_; }

 private:
  ShellPlace step_with_links(const ShellPlace& from, std::string_view name, int& links) const;
  // Adds to `counted` the entries the walk of `components` from `dir` lists,
  // going on only below names listed as directories (so never more than
  // the walk reads); false once that passes the budget left.
  bool count_listings(const std::string& dir, const std::vector<PathComponent>& components, std::size_t index,
                      std::size_t& counted) const;
  bool walk_from(const ShellPlace& at, const std::vector<PathComponent>& components, std::size_t index,
                 const std::function<bool(const ShellPlace&)>& visit);

  // What lstat said of an entry (`error` its errno, 0 when found), and
  // the target of a link ("" when it could not be read).
  struct Entry {
    int error = 0;
    mode_t mode = 0;
    std::string link;
  };
  const Entry& entry(const std::string& full) const;
  bool is_procfs(const std::string& dir) const;

  // Levels of directories a `**` has descended below where it stands.
  std::size_t globstar_depth_ = 0;
  std::string root_;
  std::size_t budget_;
  std::stop_token stop_;
  bool cut_short_ = false;
  // The disk's answers, asked once (a walk object is used by one thread).
  mutable std::optional<ShellPlace> root_place_;
  mutable std::unordered_map<std::string, Entry> entries_;
  mutable std::unordered_map<std::string, bool> procfs_;
  mutable std::unordered_map<std::string, ShellPlace> resolved_;
};

// Convenience: where `path` (relative paths against `root`) leads for the
// shell's processes, all components taken as names.
ShellPlace resolve_shell_path(std::string_view path, const std::string& root);

// The command policy's view of the disk, as the shell's processes see it
// from `root`: a place of a process is Process, through a process's cwd,
// root or descriptors Anywhere, a path the kernel refuses (a link loop, a
// name under a file) is taken as missing.
class ShellPathLookup : public policy::PathLookup {
 public:
  explicit ShellPathLookup(std::string root) : root_(std::move(root)), places_(root_, 0) {}
  policy::PathFound resolve(std::string_view path) const override;
  std::optional<std::vector<std::string>> names_matching(std::string_view dir, std::string_view pattern,
                                                         std::size_t limit = SIZE_MAX) const override;
  std::optional<unsigned> permissions(std::string_view path) const override;
  std::optional<bool> links_reach_root(std::string_view dir) const override;

 private:
  // Where `path` leads, asked once per lookup.
  ShellPlace place(std::string_view path) const;

  std::string root_;
  // The walk that resolves paths, and the answers it keeps; calls may come
  // from several threads.
  mutable std::mutex mutex_;
  ShellPathWalk places_;
};

}  // namespace velk::rezu
