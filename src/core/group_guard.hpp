// Process groups that end with the engine's process. A group is ended by
// its owner in the ordinary way; should the engine's process die without
// doing so (kill -9, a crash), a guard process it started ends every group
// still watched, with SIGKILL, so that no command of it runs on. The guard
// is one small process per engine process, started with the first group
// watched; it notices the engine's death when the pipe it reads from
// closes, or when it is given a new parent.
#pragma once

#include <sys/types.h>

namespace velk::core {

// Watches the process group `pgid` (a child started as the leader of its
// own group) until unwatch_group. False when no guard could be started:
// the group then ends with the engine only by its owner's hand.
bool watch_group(pid_t pgid);
// Stops watching `pgid`, once it ended (before its id may be used again).
void unwatch_group(pid_t pgid);

}  // namespace velk::core
