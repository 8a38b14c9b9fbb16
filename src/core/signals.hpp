// Process-wide signal setup shared by every entry point, and the stop scope
// of the commands that run engine work in the foreground.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace velk::core {

// Ignores SIGPIPE so that writes to a closed pipe or socket fail with EPIPE
// instead of ending the process. Safe to call more than once.
void ignore_sigpipe();

// Turns SIGINT (Ctrl-C) and SIGTERM (a service manager's stop) into one call
// of `on_stop` for as long as the scope lives, without any work in a signal
// handler.
//
// The constructor blocks the taken signals in the calling thread, so every
// thread the caller starts afterwards (engine tasks, step threads) has them
// blocked too, and starts one signal thread that takes them. A thread the
// host started before the scope may still have them unblocked, and the
// kernel may hand it the signal: for as long as the scope lives, the taken
// signals' disposition is a handler that only writes the signal's number to
// the scope's pipe, so the signal reaches the scope whichever thread gets it.
// The first taken signal calls `on_stop` on the signal thread; later ones are
// consumed and do nothing. Child processes start with an empty mask
// (core::spawn resets it).
//
// The destructor gives the host its dispositions back, stops the signal
// thread, consumes taken signals still pending for the process (none is left
// to reach the host's handler), and restores the calling thread's signal
// mask.
//
// A signal the host ignores when the scope begins (SIGINT of a job started in
// the background) is not taken and stays ignored. When the scope cannot set
// itself up (no descriptor or thread to be had), it takes nothing: the mask
// is left as it was and each signal keeps its previous disposition.
//
// Construct and destroy on the same thread, before the engine threads start
// and after they have been stopped.
class InterruptScope {
 public:
  explicit InterruptScope(std::function<void()> on_stop);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // True once a taken signal arrived while the scope was active.
  bool interrupted() const;
  // The first taken signal that arrived (SIGINT or SIGTERM), 0 when none did.
  int signal_number() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velk::core
