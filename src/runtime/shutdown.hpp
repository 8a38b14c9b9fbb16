// Ending what a runtime started in the background.
#pragma once
#include <chrono>

#include "runtime/mod.hpp"

namespace velk::runtime {

inline constexpr std::chrono::seconds kPluginStopWait{5};

// Cancels every started connector and output, then waits for each in start
// order, at most 5 s apiece (a task that overruns is left to end by itself).
// The runtime's list is empty afterwards; a second call does nothing.
void stop_plugins(Runtime& runtime);

}  // namespace velk::runtime
