// How sure a built-in rule is that it fires, and the messages it refuses with.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "policy/path_lookup.hpp"

namespace velk::policy {

inline constexpr std::string_view kForkBomb = "Blocked: Fork bomb";
inline constexpr std::string_view kFormatting = "Blocked: Filesystem formatting";
inline constexpr std::string_view kDiskOverwrite = "Blocked: Disk overwrite";
inline constexpr std::string_view kRootDeletion = "Blocked: Recursive deletion of root filesystem";
inline constexpr std::string_view kRootChmod = "Blocked: Recursive permission change on root";
inline constexpr std::string_view kRootChown = "Blocked: Recursive ownership change on root";
inline constexpr std::string_view kDockerEscape = "Blocked: Docker privilege escalation (container escape to host root)";
inline constexpr std::string_view kNsenter = "Blocked: nsenter into PID 1 (host namespace escape)";

// Words whose value the shell decides only when it runs, or places only the
// running command decides, may complete a rule: then a person decides.
enum class Fires { No, Maybe, Yes };

inline Fires both(Fires a, Fires b) { return std::min(a, b); }

struct RuleHit {
  Fires fires = Fires::No;
  std::string_view reason;
};

// What the rules know of the command around one simple command.
struct RuleContext {
  // The command moves to a place that may be the root, so relative targets
  // ("*", ".") may name it.
  bool cwd_may_be_root = false;
  // The command moves to a place only the running shell knows (an expansion,
  // a home directory, the previous directory, the directory stack, a CDPATH
  // search): a relative target may lead anywhere.
  bool cwd_unknown = false;
  // Something the command runs before this one may make or move a link,
  // so a target may lead elsewhere than the disk shows now.
  bool links_made = false;
  // Something else the command runs may make names on disk (see
  // makes_names), so a glob may match names the disk does not show now: its
  // value is known only when the shell runs.
  bool names_made = false;
  // A glob of a move may match a name another command of the text makes:
  // where the command stands is known only when it runs, for its reads too.
  bool moves_into_made = false;
  // Where paths lead on disk; none: taken as written, resolved lexically.
  const PathLookup* lookup = nullptr;
  // The real directories (besides the working directory) the command moves
  // to with cd, pushd or a prefix command's working-directory option, as
  // the disk shows them: relative targets are judged from each too.
  std::vector<std::string> cwds;
};

}  // namespace velk::policy
