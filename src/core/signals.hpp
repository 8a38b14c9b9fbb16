// Process-wide signal setup shared by every entry point, and the Ctrl-C
// scope of the commands that run engine work in the foreground.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace velk::core {

// Ignores SIGPIPE so that writes to a closed pipe or socket fail with EPIPE
// instead of ending the process. Safe to call more than once.
void ignore_sigpipe();

// Turns SIGINT into a call of `on_interrupt` for as long as the scope lives,
// without any work in a signal handler.
//
// The constructor blocks SIGINT in the calling thread, so every thread the
// caller starts afterwards (engine tasks, step threads) has it blocked too,
// and starts one signal thread that takes the signal. The first SIGINT calls
// `on_interrupt` on that thread; later ones are consumed and do nothing.
// Child processes start with an empty mask (core::spawn resets it).
//
// The destructor stops the signal thread, consumes SIGINTs still pending for
// the process (none is left to reach the host's handler), and restores the
// calling thread's signal mask. The SIGINT disposition is never changed.
//
// When the host ignores SIGINT (a job started in the background), the scope
// does nothing: nothing is blocked and no thread is started.
//
// Construct and destroy on the same thread, before the engine threads start
// and after they have been stopped.
class InterruptScope {
 public:
  explicit InterruptScope(std::function<void()> on_interrupt);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // True once a SIGINT arrived while the scope was active.
  bool interrupted() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velk::core
