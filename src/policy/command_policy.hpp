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
// True when an argument is exactly "/" or "/*".
bool has_root_target(const std::vector<std::string>& args);
// Trims `text` and appends it unless it is empty.
void push_segment(std::vector<std::string>& list, std::string_view text);

// Immutable once built; `check` is safe to call from many threads at once.
class CommandPolicy {
 public:
  explicit CommandPolicy(const PolicySettings& settings);

  PolicyDecision check(std::string_view command) const;

  bool enabled() const { return enabled_; }

 private:
  PolicyDecision check_segment(std::string_view segment, bool& needs_approval) const;

  bool enabled_;
  std::vector<CompiledGlob> allow_;
  std::vector<CompiledGlob> deny_;
  std::vector<CompiledGlob> require_approval_;
};

}  // namespace velk::policy
