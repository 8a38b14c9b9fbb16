// Reads that need a person whatever the policy allows: the files the
// engine's own secrets were loaded from (the `.env` files), and the
// environment of a process (/proc/<pid>/environ), which holds them once
// loaded. A path counts by where it really leads and by the file itself
// (device and inode), so neither a symbolic nor a hard link hides one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::policy {
struct ShellWord;
}

namespace velk::rezu {

inline constexpr std::string_view kReadProtected = "Read of protected path: ";

class ProtectedReads {
 public:
  ProtectedReads() = default;
  // `files`: the protected files, by absolute path; `root`: the directory
  // relative paths and shell words are taken against (the project root,
  // where the shells start).
  ProtectedReads(std::vector<std::string> files, std::string root);

  // True when `path` (relative paths against the root) names a process's
  // environment, or leads to a protected file: by its real path, or being
  // that very file.
  bool protects_path(std::string_view path) const;

  // True when the open descriptor `fd` is a protected file (same device and
  // inode) or a process's environment.
  bool protects_open_file(int fd) const;

  // The first word of `words` by which the shell may open a protected file:
  // as written, through a symbolic link, `..`, a glob, braces or a tilde, as
  // the value of an `--option=` or `key=`; or by an expansion whose value
  // nobody knows before it runs, wherever the rest of the word allows that
  // value to name one (a word that is wholly such an expansion may name
  // any, once a protected file exists). Variables that the engine never
  // takes for secrets (HOME, USER, ...) count by their value. The index in
  // `words`; none when no word may.
  std::optional<std::size_t> shell_read(const std::vector<policy::ShellWord>& words) const;

 private:
  // The protected files as they are at one judgement: those there, as
  // given; where each really is; and its device and inode.
  struct Snapshot {
    std::vector<std::string> present;
    std::vector<std::string> reals;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ids;
  };
  Snapshot snapshot() const;
  bool leads_to_protected(std::string_view path, const Snapshot& now) const;
  bool is_protected_open(int fd, const Snapshot& now) const;

  // Whether a word names a protected file, may name one (its value is
  // known only when the shell runs), or names none.
  enum class Reach { None, MayName, Names };
  Reach word_reach(const policy::ShellWord& word, std::string_view text, const Snapshot& now) const;
  bool unknown_value_may_read(std::string_view pattern, const Snapshot& now) const;

  std::vector<std::string> files_;
  std::string root_;
};

}  // namespace velk::rezu
