// Process-wide signal setup shared by every entry point.
#pragma once

namespace velk::core {

// Ignores SIGPIPE so that writes to a closed pipe or socket fail with EPIPE
// instead of ending the process. Safe to call more than once.
void ignore_sigpipe();

}  // namespace velk::core
