// Which process of a store ingests a connector entry: an exclusive lock on a
// file beside the store's database (its path with links resolved), one file
// per entry name, held as long as the claim lives. The kernel lets it go when
// the process ends in any way, so a serve that crashed never keeps a restart
// out. The file holds the holder's process id.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace velk::runtime {

// Said by a process that leaves an entry to the one holding it: the entry's
// name, its type and the holder's process id ("?" when unknown).
inline constexpr std::string_view kConnectorLeftLine =
    "connector '{}' ({}): not started: process {} ingests it into this store\n";
// Said when the claim cannot be taken for another reason: name, type, the
// lock file and the system's words. The entry is not started.
inline constexpr std::string_view kConnectorClaimFailedLine =
    "connector '{}' ({}): not started: cannot lock {}: {}\n";

struct ClaimTaken {
  std::shared_ptr<void> hold;  // the claim lasts while this does
};
struct ClaimHeld {
  std::string holder;  // the holding process's id, or "?"
};
struct ClaimFailed {
  std::string lock_file;
  std::string reason;
};
using ClaimOutcome = std::variant<ClaimTaken, ClaimHeld, ClaimFailed>;

// Takes the claim of entry `name` on the SQLite store at `db`, not waiting.
ClaimOutcome take_connector_claim(const std::filesystem::path& db, std::string_view name);

}  // namespace velk::runtime
