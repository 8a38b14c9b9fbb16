// Where the persistent shell a command will run in stands, and the hold on
// that shell from before the command is judged until it has run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "policy/command_policy.hpp"

namespace velk::rezu {

// Where the shell a command will run in stands, and what earlier commands
// left in it.
struct ShellStanding {
  // The shell's working directory: relative paths start there.
  std::string cwd;
  policy::SessionView view;
};

// A stream's shell taken out of its pool for one command: nothing else runs
// in it while it is held, so the command runs in the state it was judged in.
// Held from before the judging until the command ended (or was not run); the
// shell goes back to the pool when the last holder lets go. A hold on no
// shell stands for a new one, started in the project root when the command
// runs. Thread-safe; implemented by the runtime's shell pool.
class HeldShell {
 public:
  virtual ~HeldShell() = default;
  // Where the held shell stands; none: a new shell, in the project root.
  virtual std::optional<ShellStanding> standing() const = 0;
  // The held shell was found gone when the command was to run in it (it
  // died meanwhile): nothing was run, and the command is to be judged
  // again in a new hold.
  virtual bool lost() const = 0;
  // The command approved to run in the held shell was not read as leaving
  // the shell's own words alone (ApprovalOutcome::leaves_session_words),
  // whoever approved it: once it runs there, what that shell says of
  // itself is no evidence, and its state is unknown until it ends.
  virtual void words_unread() = 0;
};

}  // namespace velk::rezu
