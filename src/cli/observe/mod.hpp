// `velk observe`: the full-screen browser of the runs in a project's store.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/observe/app.hpp"
#include "events/store/backend.hpp"

namespace velk::cli::observe {

// Keys from the bytes the terminal sent in raw mode; an escape byte with
// nothing after it is the Esc key.
std::vector<Key> decode_keys(std::string_view bytes);

// Takes over the terminal (raw mode, alternate screen) until q, Esc, Ctrl+c,
// the end of input or SIGTERM/SIGHUP, and restores it on every way out.
std::expected<void, std::string> run(const events::StoreBackend& backend, const std::filesystem::path& root,
                                     const std::optional<std::string>& run_id);

}  // namespace velk::cli::observe
