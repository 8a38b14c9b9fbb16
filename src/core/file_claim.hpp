// A claim on a file by its identity (device and inode): which process of a
// store serves a pipeline or ingests a connector entry. The claim is an
// open-file-description lock on one byte of the file itself, far past
// anything SQLite locks, at an offset chosen by the claim's kind and name;
// every name of the file (a symlink, a chain of them, a hard link) reaches
// the same file and so the same lock. The kernel lets it go when the holder
// ends in any way, so a process that crashed never keeps a restart out.
//
// Beside the file's resolved name, a note file (`<file>.<kind>-<hash>.lock`)
// holds the holder's process id, under a lock of its own, so that a process
// that finds the claim held can name the holder ("?" when it holds it
// through another name of the file, or is still writing the note).
//
// A descriptor opened on the file is never closed: closing any descriptor of
// a file drops the record locks that SQLite's own connections of this process
// hold on it. One that a claim lets go is kept, by the file's identity, for
// the next claim of the same file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace velk::core {

struct FileClaimTaken {
  std::shared_ptr<void> hold;  // the claim lasts while this does
};
struct FileClaimHeld {
  std::string holder;  // the holding process's id, or "?"
};
struct FileClaimFailed {
  std::string file;    // the file that could not be opened or locked
  std::string reason;  // the system's words
};
using FileClaimOutcome = std::variant<FileClaimTaken, FileClaimHeld, FileClaimFailed>;

// Takes the claim `kind`/`name` on the file at `file` (made when missing,
// with its folder, as the SQLite store would make them), not waiting.
// `kind` is a short word of the caller's ("serve", "connector"): claims of
// different kinds never meet, whatever their names.
FileClaimOutcome take_file_claim(const std::filesystem::path& file, std::string_view kind, std::string_view name);

}  // namespace velk::core
