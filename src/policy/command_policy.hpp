// The command policy: whether one shell command may run, needs a person's
// approval, or is refused.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/project.hpp"
#include "policy/command_reading.hpp"
#include "policy/shell_words.hpp"

namespace re2 {
class RE2;
}

namespace velk::policy {

struct PolicyDecision {
  enum class Kind { Allow, RequireApproval, Deny };
  Kind kind = Kind::RequireApproval;
  std::string reason;  // set for Deny only

  static PolicyDecision allow() { return {Kind::Allow, {}}; }
  static PolicyDecision require_approval() { return {Kind::RequireApproval, {}}; }
  static PolicyDecision deny(std::string reason) { return {Kind::Deny, std::move(reason)}; }
  bool operator==(const PolicyDecision&) const = default;
};

// The settings the policy is built from: the project's `policy` section.
using PolicySettings = config::PolicyConfig;

// A compiled glob together with the text it was compiled from.
struct CompiledGlob {
  std::string source;
  std::shared_ptr<const re2::RE2> re;
  bool matches(std::string_view text) const;
};

// Compiles a command glob (`*` any run, `?` one character, no line breaks)
// into an anchored, case-insensitive expression; absent when it does not compile.
std::optional<CompiledGlob> compile_policy_glob(std::string_view pattern);

struct CommandWords {
  std::string program;
  std::set<char> flags;
  std::vector<std::string> args;
};

CommandWords parse_command_words(std::string_view segment);
// True when `path` names the root: "/" in any spelling ("//", "/.", "/..",
// "/./") or a glob under it that takes every name ("/*", "//*", "/./**").
bool is_root_target(std::string_view path);
// True when an argument is a root target.
bool has_root_target(const std::vector<std::string>& args);
// Trims `text` and appends it unless it is empty.
void push_segment(std::vector<std::string>& list, std::string_view text);

// The redirections to files (>, >>, >|, <>, &>, &>>, >& file) of every
// simple command the shell would run for `command`, substitutions and
// wrappers included; targets de-quoted. Pure, like the check.
std::vector<ShellRedirection> file_redirections(std::string_view command);

// What every simple command the shell would run for `command` (substitutions
// and wrappers included, as for file_redirections) may open for reading: each
// of its words, the program's included, and the targets of its < and <>
// redirections, de-quoted.
std::vector<ShellWord> read_operands(std::string_view command);

// Immutable once built; `check` is safe to call from many threads at once.
class CommandPolicy {
 public:
  explicit CommandPolicy(const PolicySettings& settings);

  PolicyDecision check(std::string_view command) const;

  bool enabled() const { return enabled_; }

  // How thoroughly a piece of a command is judged: a command the shell runs
  // by every rule and list; a later command of a launcher, and a text some
  // other program may run, by the refusing rules only (deny list, built-in
  // rules), an undecided built-in rule needing a person.
  enum class Judged { Whole, LaterCommand, Refusal };

 private:
  // `cwd_may_be_root`: the command moves to a place that may be the root, so
  // relative rule targets ("*", ".") may name it.
  PolicyDecision check_segment(std::string_view segment, const CommandReading& reading, Judged judged,
                               bool cwd_may_be_root, bool& needs_approval) const;
  // For a command whose program is decided only when the shell runs: true
  // when a deny pattern would match it were the program the pattern's first word.
  bool may_be_denied(const CommandReading& reading) const;

  bool enabled_;
  std::vector<CompiledGlob> allow_;
  std::vector<CompiledGlob> deny_;
  std::vector<CompiledGlob> require_approval_;
  // The first words of the deny patterns that name a program.
  std::vector<CompiledGlob> deny_programs_;
};

}  // namespace velk::policy
