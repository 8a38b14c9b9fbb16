#pragma once
// Small file-system helpers shared by the areas that read whole files.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace velk::core {

// Reads the whole file at `path` (close-on-exec, retrying interrupted reads).
// A failure carries the operating system's error, e.g. no_such_file_or_directory
// for a missing file or is_a_directory for a directory.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace velk::core
