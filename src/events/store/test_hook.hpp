// A seam through which the C++ tests watch and disturb the SQLite store's
// group commit. Only the C++ test program defines `store_test_hook`; in every
// other build (the Python module, the command line, the benchmarks) the weak,
// hidden reference stays null when linked, and the store never calls it.
#pragma once

#include <cstddef>

namespace velk::events::test_hook {

enum class StorePoint {
  Queued,       // an append joined the queue; `rows` is the queue's length then. Must not throw.
  GroupBegin,   // a group is about to begin its transaction; `rows` is the group's size
  GroupCommit,  // a group is about to commit; `rows` is the group's size
  RowBegin,     // one row is about to begin a transaction of its own; `rows` is 1
};

// Called at each point when defined. Apart from `Queued`, a throw stands for
// a failure in the middle of the commit.
[[gnu::weak, gnu::visibility("hidden")]] void store_test_hook(StorePoint point, std::size_t rows);

}  // namespace velk::events::test_hook
