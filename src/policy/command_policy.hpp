// The command policy: whether one shell command may run, needs a person's
// approval, or is refused.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/project.hpp"
#include "policy/command_collection.hpp"
#include "policy/command_reading.hpp"
#include "policy/path_lookup.hpp"
#include "policy/policy_glob.hpp"
#include "policy/rule_targets.hpp"
#include "policy/rule_verdict.hpp"
#include "policy/shell_words.hpp"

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

// A command longer than this goes to a person unread: reading one holds
// several hundred times its length in words, which a reply the size a
// model may send would turn into more memory than the machine has.
inline constexpr std::size_t kMaxJudgedCommandBytes = 256 * 1024;

// The settings the policy is built from: the project's `policy` section.
using PolicySettings = config::PolicyConfig;

// What earlier commands left in the shell a command runs in, as far as it
// changes what the command's words mean.
struct SessionView {
  // The shell's state could not be read, or holds what the policy cannot
  // follow (a changed PATH, a trap, an option that changes how words are
  // read): every command needs a person.
  bool unknown = false;
  // Names that run something else than the program of that name: functions.
  // A command naming one as a program needs a person.
  std::vector<std::string> functions;
  // Whether a program name runs another file than the PATH search finds (the
  // shell hashed it elsewhere): a command naming one as a program needs a
  // person. Asked only for the names a command runs, as each answer looks
  // at the disk; none: no name does.
  std::function<bool(const std::string&)> hashed_elsewhere;
  // Alias names: a command holding one as a word needs a person.
  std::vector<std::string> aliases;
  // CDPATH is set: a relative cd operand is searched there.
  bool cdpath = false;
  // cdable_vars or cdspell is on: a cd may go elsewhere than it names.
  bool cd_elsewhere = false;
  // The shell's PATH, when it is not the one the shell started with: the
  // program of a built-in rule or a deny pattern is looked up along it, and
  // one found outside the system's folders needs a person.
  std::optional<std::string> path;
  // Files the command itself sources (as written) whose text was judged on
  // its own, and whether one of them sets PATH.
  std::vector<std::string> sourced;
  bool sourced_path = false;
  // The shell is not interactive: it never shows PS0, PS1 or PS2, so what
  // they are set to runs nothing.
  bool prompts_unused = false;
};

// The redirections to files (>, >>, >|, <>, &>, &>>, >& file) of every
// simple command the shell would run for `command`, substitutions and
// wrappers included; targets de-quoted. Pure, like the check.
// Each function below that takes a command's text reads it whole; the
// forms taking `read` (collect(command, nullptr), or only_whole of the one
// reading a judgment makes, CommandPolicy::read) read nothing again.
std::vector<ShellRedirection> file_redirections(std::string_view command);
std::vector<ShellRedirection> file_redirections(const Collected& read);

// What every simple command the shell would run for `command` (substitutions
// and wrappers included, as for file_redirections) may open for reading: each
// of its words, the program's included, and the targets of its < and <>
// redirections, de-quoted; then, after all of those, the path each `file:`
// URL in them names, as the programs that fetch URLs read it (see file_urls.hpp).
std::vector<ShellWord> read_operands(std::string_view command);
std::vector<ShellWord> read_operands(const Collected& read);

// The real directories the simple commands of `command` may run in: the
// working directory first, then each place its cd, pushd and launchers'
// working-directory options lead to, as the disk shows them.
std::vector<std::string> working_directories(std::string_view command, const PathLookup& paths,
                                             const SessionView* session = nullptr);
std::vector<std::string> working_directories(const Collected& read, std::string_view command, const PathLookup& paths,
                                             const SessionView* session = nullptr);

// Whether a simple command of `command` may stand where only the running
// shell or a launcher knows (a cd to an expansion, popd, find -execdir or
// -okdir, a chdir the judge cannot read): its relative reads may then name
// any file of that name.
bool stands_somewhere_unknown(std::string_view command, const PathLookup& paths,
                              const SessionView* session = nullptr);

// Both at once, for a command read once: the directories of
// working_directories and whether it stands somewhere unknown.
struct Standing {
  std::vector<std::string> directories;
  bool somewhere_unknown = false;
};
Standing where_it_stands(const Collected& read, std::string_view command, const PathLookup& paths,
                         const SessionView* session = nullptr);

// Immutable once built; `check` is safe to call from many threads at once.
class CommandPolicy {
 public:
  explicit CommandPolicy(const PolicySettings& settings);

  // Without `paths`, the check is pure: targets are read as written and
  // resolved lexically. With it, the built-in rules judge each target by
  // where it leads on disk (links followed).
  // With `session`, the command runs in a shell earlier commands changed.
  PolicyDecision check(std::string_view command, const PathLookup* paths = nullptr,
                       const SessionView* session = nullptr) const;

  // The one reading of `command` a judgment makes (collect with the first
  // words of the deny patterns): `check` consults it for the rules, and
  // only_whole of it serves every read past them.
  Collected read(std::string_view command) const;
  // `check` of a command already read by `read` (the same text).
  PolicyDecision check(const Collected& read, std::string_view command, const PathLookup* paths = nullptr,
                       const SessionView* session = nullptr) const;

  bool enabled() const { return enabled_; }

 private:
  PolicyDecision check_segment(const Piece& piece, const RuleContext& context, bool& needs_approval) const;
  // True when a deny pattern whose first word names a program would match
  // the command were that word its program: for any such word when the
  // program is decided only when the shell runs, or for the words the
  // program's glob may expand to.
  bool may_be_denied(const CommandReading& reading, const ShellWord* program_glob) const;

  bool enabled_;
  std::vector<CompiledGlob> allow_;
  std::vector<CompiledGlob> deny_;
  std::vector<CompiledGlob> require_approval_;
  // The first words of the deny patterns that name a program.
  std::vector<CompiledGlob> deny_programs_;
};

}  // namespace velk::policy
