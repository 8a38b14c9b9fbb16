// Which process of a store ingests a connector entry: the claim of the entry
// on the store's database file (core/file_claim: by the file's identity, so
// every name of the file meets it), held as long as the claim lives. The
// kernel lets it go when the process ends in any way, so a serve that crashed
// never keeps a restart out.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/file_claim.hpp"

namespace velk::runtime {

// Said by a process that leaves an entry to the one holding it: the entry's
// name, its type and the holder's process id ("?" when unknown).
inline constexpr std::string_view kConnectorLeftLine =
    "connector '{}' ({}): not started: process {} ingests it into this store\n";
// Said when the claim cannot be taken for another reason: name, type, the
// file and the system's words. The entry is not started.
inline constexpr std::string_view kConnectorClaimFailedLine =
    "connector '{}' ({}): not started: cannot lock {}: {}\n";

// Takes the claim of entry `name` on the SQLite store at `db`, not waiting.
inline core::FileClaimOutcome take_connector_claim(const std::filesystem::path& db, std::string_view name) {
  return core::take_file_claim(db, "connector", name);
}

}  // namespace velk::runtime
