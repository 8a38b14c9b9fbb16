// Where the persistent shell a command will run in stands, and a step's hold
// on that shell from before its first command is judged until the step ends.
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

// A stream's shell taken out of its pool for one step: nothing else runs in
// it while it is held, so each of the step's commands runs in the state it
// was judged in, and what one command leaves (a directory, a variable) is
// there for the step's next. Held from the step's first shell command until
// the step ends; the shell then goes back to the pool when the last holder
// lets go. A hold on no shell stands for a new one, started in the project
// root when the next command runs. Thread-safe; implemented by the runtime's
// shell pool.
class HeldShell {
 public:
  virtual ~HeldShell() = default;
  // Where the held shell stands now, read before a command is judged; none:
  // a new shell, in the project root (the step had none yet, or its shell
  // ended). The command then runs in that very shell or not at all.
  virtual std::optional<ShellStanding> standing() = 0;
  // The shell the last command was judged in was found gone when the
  // command was to run (it died meanwhile): nothing was run, and the
  // command is to be judged again (standing() anew).
  virtual bool lost() const = 0;
  // The command approved to run in the held shell was not read as leaving
  // the shell's own words alone (ApprovalOutcome::leaves_session_words),
  // whoever approved it: once it runs there, what that shell says of
  // itself is no evidence, and its state is unknown until it ends.
  virtual void words_unread() = 0;
};

}  // namespace velk::rezu
