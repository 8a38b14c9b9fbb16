// The check of a stream's hash chain for verify: each row's links, sequence
// and every other column against its hashed event.
#pragma once

#include <cstdint>

#include "core/sqlite.hpp"
#include "events/store/store.hpp"

namespace velk::events {

// Steps `chain` (sql::kChainColumns with its stream bound) to its end on the
// calling thread and checks every row: the number of rows when all hold, or
// the error of the first that does not, in row order (a failing step counts
// as the row where it fails). A stream of more than one batch of rows is
// checked on worker threads while this one reads on; what is reported does
// not depend on it.
StoreResult<std::uint64_t> check_chain(core::sqlite::Statement& chain);

}  // namespace velk::events
