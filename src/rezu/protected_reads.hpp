// Reads that need a person whatever the policy allows: the files the
// engine's own secrets were loaded from (the `.env` files), and the
// environment of a process (/proc/<pid>/environ), which holds them once
// loaded. A path counts by where it really leads and by the file itself
// (device and inode), so neither a symbolic nor a hard link hides one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rezu/shell_paths.hpp"

namespace velk::policy {
struct ShellWord;
struct WordPart;
}

namespace velk::rezu {

inline constexpr std::string_view kReadProtected = "Read of protected path: ";

// A word of a shell command that may open a protected file: its index, and
// whether it surely does or only may (a part of it is known only when the
// shell runs, or the look was cut short).
struct ShellReadHit {
  std::size_t word = 0;
  bool certain = false;
};

class ProtectedReads {
 public:
  ProtectedReads() = default;
  // `files`: the protected files, by absolute path; `root`: the directory
  // relative paths and shell words are taken against (the project root,
  // where the shells start).
  ProtectedReads(std::vector<std::string> files, std::string root);

  // The same protected files, with relative paths and shell words taken
  // against `root` (a place a command moves to before it reads). A copy for
  // one judgment makes copies for the same judgment.
  ProtectedReads from(std::string root) const;

  // A copy for one judgment: it, its copies and those `from` makes look at
  // the protected files once (which are there, where, which file), and take
  // them as that for as long as they live. Each judgment makes its own;
  // without one, every call looks anew.
  ProtectedReads for_one_judgment() const;

  // True when `path` (relative paths against the root) names a process's
  // environment, or leads to a protected file: by its real path, or being
  // that very file; where the engine's process opens it, and where a
  // process of the shell session would (through a process's cwd, root, fd,
  // task, map_files or mem it may lead to any file).
  bool protects_path(std::string_view path) const;

  // True when the open descriptor `fd` is a protected file (same device and
  // inode) or a process's environment.
  bool protects_open_file(int fd) const;

  // The first word of `words` by which a process of the shell session may
  // open a protected file or a process's environment, judged where that
  // process stands (see rezu/shell_paths.hpp): as written, through symbolic
  // links, `..`, globs or braces, as the value of an `--option=` or `key=`,
  // and as a name behind "@" or "<" anywhere in the word (curl -d@file,
  // -F f=@file;type=x, -F f=<file).
  // A word with a part whose value is known only when the shell runs (an
  // expansion, a tilde) is judged by where its known beginning leads: it may
  // name a protected file when the unknown part can complete it to one, can
  // continue it into a directory (from where `..` leads anywhere), or the
  // beginning leads through a process's directory; a word that begins with
  // such a part may name any, once a protected file exists. A word named
  // for sure is preferred to one that only may. The index in `words`; none
  // when no word may. A glob reads at most a bounded number of directory
  // entries in all; past the bound, or once `stop` fires, the word may name one.
  std::optional<ShellReadHit> shell_read(const std::vector<policy::ShellWord>& words,
                                        std::stop_token stop = {}) const;

  // The first word of `words` that may open a protected file when a program
  // reads it from a place only the running shell or a launcher knows (find
  // -execdir, cd to an expansion): a relative name (the word, an option's
  // value after "=", a name behind "@" or "<") whose last component is, or
  // as a glob may be, the name of a protected file there is, or a word whose
  // value the shell decides. Never certain.
  std::optional<ShellReadHit> shell_read_from_anywhere(const std::vector<policy::ShellWord>& words) const;

  // Whether the names in the list file `list` (relative to the root), as a
  // program reading names from it takes them, name a protected file: for
  // sure (also when the list is one itself), or only may (it is no regular
  // file, too long, or cannot be read). None when no name does or the file
  // is not there.
  std::optional<ShellReadHit> list_read(std::string_view list, std::stop_token stop = {}) const;

 private:
  // The protected files as they are at one judgement: those there, as
  // given; where each really is; and its device and inode.
  struct Snapshot {
    std::vector<std::string> present;
    std::vector<std::string> reals;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ids;
  };
  Snapshot snapshot() const;
  Snapshot look() const;
  bool leads_to_protected(std::string_view path, const Snapshot& now) const;
  bool is_protected_open(int fd, const Snapshot& now) const;

  // Whether a word names a protected file, may name one (its value is
  // known only when the shell runs), or names none.
  enum class Reach { None, MayName, Names };
  Reach word_reach(const std::vector<policy::WordPart>& parts, const Snapshot& now, ShellPathWalk& walk) const;
  Reach field_reach(std::vector<policy::WordPart> field, const Snapshot& now, ShellPathWalk& walk) const;
  Reach place_reach(const ShellPlace& place, const Snapshot& now) const;
  Reach place_reach_by_default(const ShellPlace& place, const Snapshot& now) const;

  std::vector<std::string> files_;
  std::string root_;
  // For one judgment: the snapshot taken once.
  struct Judgment {
    std::mutex mutex;
    std::optional<Snapshot> snapshot;
  };
  std::shared_ptr<Judgment> judgment_;
};

}  // namespace velk::rezu
