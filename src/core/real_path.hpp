#pragma once
// Where a path really leads. Symbolic links are resolved by the kernel: a path
// is opened first (O_PATH: no side effect on FIFOs or devices) and the real
// path of the opened descriptor is read back from /proc/self/fd, so what is
// checked is what was opened. Callers that confine access to a directory
// check the opened descriptor with `is_inside` and then work through it.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/process.hpp"

namespace velk::core {

// The real path of an open descriptor, as the kernel reports it.
std::expected<std::filesystem::path, std::error_code> descriptor_real_path(int fd);

// True when `path` is `dir` or lies below it, compared whole component by
// whole component ("/a/bc" is not inside "/a/b"). Both must be absolute and
// normal (real paths are).
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

// An existing path opened with O_PATH (close-on-exec), with its real path.
struct OpenedPath {
  UniqueFd fd;
  std::filesystem::path real;
};

// Opens `path`, following symbolic links, and reads back its real path.
std::expected<OpenedPath, std::error_code> open_path(const std::filesystem::path& path);

// The real path of an existing `path` (open_path without keeping the descriptor).
std::expected<std::filesystem::path, std::error_code> real_path(const std::filesystem::path& path);

// The deepest existing directory among `path` and its ancestors, opened, and
// the names below it that do not exist yet, in order ("." and empty names
// dropped). Fails with ELOOP when the first missing name is a symbolic link
// whose target is missing (creating it would follow the link), with ENOENT
// when ".." follows a missing name, with ENOTDIR when the deepest existing
// entry is not a directory but names follow it, and with any error other than
// ENOENT met on the way.
struct ExistingAncestor {
  OpenedPath dir;
  std::vector<std::string> missing;
};
std::expected<ExistingAncestor, std::error_code> open_existing_ancestor(const std::filesystem::path& path);

// The real path `path` leads to, or would lead to once its missing names are
// created as plain directories or files: the real path of its deepest
// existing ancestor followed by the missing names. Errors as for
// open_existing_ancestor.
std::expected<std::filesystem::path, std::error_code> prospective_real_path(const std::filesystem::path& path);

}  // namespace velk::core
