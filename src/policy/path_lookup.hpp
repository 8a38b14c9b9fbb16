// Where a path a command names leads on disk, as the shell that runs the
// command will find it. The policy itself never touches the filesystem: a
// caller that may look hands it a lookup, and without one a path is taken as
// written, resolved lexically.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::policy {

struct PathFound {
  enum class Kind {
    Real,      // `path`: an existing place, symbolic links followed
    Missing,   // `path`: a place not there yet, below an existing one
    Process,   // `path`: "/proc/<pid>" of a process, then the names below it
    Anywhere,  // through a process's cwd, root or descriptors: it may lead anywhere
  };
  Kind kind = Kind::Real;
  std::string path;
};

class PathLookup {
 public:
  virtual ~PathLookup() = default;
  // Where `path` (relative paths against the shell's working directory)
  // leads, every component taken as a name. Safe to call from many threads.
  virtual PathFound resolve(std::string_view path) const = 0;

  // The names in directory `dir` (relative to the shell's working
  // directory; "" for it) that the fnmatch `pattern` matches as the shell
  // matches by default (a leading "." only when written; "\\" escapes), in
  // byte order. None when the directory cannot be listed whole, or when
  // more than `limit` names match (the listing stops there).
  virtual std::optional<std::vector<std::string>> names_matching(std::string_view dir, std::string_view pattern,
                                                                 std::size_t limit = SIZE_MAX) const = 0;

  // The permission bits (07777) of what `path` leads to, links followed, as
  // stat gives them; none when it cannot be told.
  virtual std::optional<unsigned> permissions(std::string_view /*path*/) const { return std::nullopt; }

  // Whether a walk of the tree under `dir` that follows every symbolic link
  // (find -L) reaches the root directory: none when it cannot be told
  // within the bounded number of entries one walk may read.
  virtual std::optional<bool> links_reach_root(std::string_view /*dir*/) const { return std::nullopt; }
};

}  // namespace velk::policy
