// The built-in file tools "read_file" and "write_file". Paths are joined onto
// the project root; a path the file contract lets through without a person
// (a read inside the root, a write inside an allowed directory) must also
// lead there once symbolic links are followed: the file is opened first and
// the opened descriptor's real path is checked, so what is checked is what is
// read or written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tool_context.hpp"
#include "rezu/contracts.hpp"

namespace velk::engine {

inline constexpr std::size_t kReadFileLimit = 8000;

inline constexpr std::string_view kErrReadFailed = "failed to read {}: {}";
inline constexpr std::string_view kErrCreateDirs = "failed to create directories: {}";
inline constexpr std::string_view kErrWriteFailed = "failed to write {}: {}";
inline constexpr std::string_view kWrittenFormat = "Written {} bytes to {}";
inline constexpr std::string_view kErrNotUtf8 = "stream did not contain valid UTF-8";
// Refusals name the path as the model gave it.
inline constexpr std::string_view kErrReadOutsideRoot = "refused to read {}: it leads outside the project root";
inline constexpr std::string_view kErrWriteOutsideDir = "refused to write {}: it leads outside the allowed directory {}";
inline constexpr std::string_view kErrReadNotRegular = "refused to read {}: not a regular file";
inline constexpr std::string_view kErrReadProtected = "refused to read {}: it is a protected file";
inline constexpr std::string_view kErrWriteNotRegular = "refused to write {}: not a regular file";
inline constexpr std::string_view kErrWriteSymlink = "refused to write {}: it is a symbolic link";
inline constexpr std::string_view kErrWriteLinked = "refused to write {}: the file has several links";
inline constexpr std::string_view kErrWriteNotApproved =
    "refused to write {}: it no longer leads to the file that was approved";

// Reads a regular file as UTF-8 in chunks, keeping only what the result
// shows: at most 8000 bytes, cut back to a character boundary and followed by
// "...\n[truncated at 8000 chars]" when the file is longer. Invalid UTF-8
// anywhere in the file fails the read. Unless `approved_by_person`, the
// opened file must not be one of `protected_reads` (the same file, however
// reached) nor a process's environment.
ToolOutcome read_file_tool(const std::string& path, const std::string& project_root,
                           const std::vector<std::string>& protected_reads = {}, bool approved_by_person = false);

// Writes `content` to a regular file, creating it (and missing parent
// directories, each from its opened parent) or truncating it. The final name
// is never followed when it is a symbolic link. Unless a person approved the
// call: `allowed_dirs` are the file contract's directories, and a path inside
// one of them must really lead there; and an existing file with more than one
// link is refused, as found on the opened descriptor before anything is
// truncated or written (a link made after the contract judged the path would
// otherwise let the write change a file elsewhere). A call a person approved
// writes only the file they approved, `approved`: the path must still lead
// to the same real path, and to the same file (device and inode) when one
// was there, or to no file yet when none was (it is then created
// exclusively); otherwise, or without `approved`, the write is refused.
ToolOutcome write_file_tool(const std::string& path, const std::string& content, const std::string& project_root,
                            const std::vector<std::string>& allowed_dirs, bool approved_by_person = false,
                            const std::optional<rezu::WriteTarget>& approved = std::nullopt);

}  // namespace velk::engine
