/*
 * Carries out the file reads and writes asked for by a tool call and turns each result or error
 * into a ToolOutcome. Both functions join the path onto the project root, open first and then
 * judge what was opened, because a name can come to mean another file between a check and its use.
 * Reading reopens the checked descriptor and streams the content through a Utf8Checker. Writing
 * opens the nearest existing directory, compares the place the write would reach with the allowed
 * directory or the approval, makes missing directories, opens the file and checks again on its
 * descriptor. Truncation comes after all these checks, so a refused write leaves an existing
 * file's content as it was.
 */
#include "engine/file_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/real_path.hpp"
#include "core/utf8.hpp"
#include "rezu/contracts.hpp"
#include "rezu/protected_reads.hpp"
#include "engine/tool_args.hpp"

namespace velk::engine {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 64 * 1024;

// Error 2, for instance, reads "No such file or directory (os error 2)".
std::string os_message(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }
std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

// The joined path: a path that is absolute replaces the root.
fs::path join_root(const std::string& root, const std::string& path) { return fs::path(root) / fs::path(path); }

ToolOutcome read_failed(const fs::path& full, const std::string& why) {
  return ToolOutcome::fail(fmt::format(fmt::runtime(kErrReadFailed), full.string(), why));
}
ToolOutcome write_failed(const fs::path& full, const std::error_code& ec) {
  return ToolOutcome::fail(fmt::format(fmt::runtime(kErrWriteFailed), full.string(), os_message(ec)));
}
ToolOutcome create_failed(const std::error_code& ec) {
  return ToolOutcome::fail(fmt::format(fmt::runtime(kErrCreateDirs), os_message(ec)));
}

}  // namespace

ToolOutcome read_file_tool(const std::string& path, const std::string& project_root,
                           const std::vector<std::string>& protected_reads, bool approved_by_person) {
  const fs::path full = join_root(project_root, path);
  auto opened = core::open_path(full);
  if (!opened) return read_failed(full, os_message(opened.error()));

  // A relative path that stays inside the root needs nobody's approval, so it
  // must really lead inside it. Other paths were shown to a person.
  const bool confined = !path.empty() && path.front() != '/' && !rezu::normalize_path(path).escapes();
  // Compares real paths, so a link counts by where it leads: "docs/link" pointing to a directory
  // elsewhere looks confined by its text but is refused here. An absolute path, or one that climbs
  // out with "..", skips this test.
  if (confined) {
    auto root = core::real_path(project_root);
    if (!root) return read_failed(full, os_message(root.error()));
    if (!core::is_inside(opened->real, *root)) {
      return ToolOutcome::fail(fmt::format(fmt::runtime(kErrReadOutsideRoot), path));
    }
  }

  // A protected file reached by a spelling the judgement could not see (a
  // hard link, a name swapped since) was never shown to a person.
  if (!approved_by_person && rezu::ProtectedReads(protected_reads, project_root).protects_open_file(opened->fd.get())) {
    return ToolOutcome::fail(fmt::format(fmt::runtime(kErrReadProtected), path));
  }

  // The type is settled before the file is opened for reading, since opening a FIFO that way would
  // wait for a writer.
  struct stat st {};
  if (::fstat(opened->fd.get(), &st) != 0) return read_failed(full, os_message(errno_code(errno)));
  if (S_ISDIR(st.st_mode)) return read_failed(full, os_message(errno_code(EISDIR)));
  if (!S_ISREG(st.st_mode)) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrReadNotRegular), path));

  // Reopen the very file that was checked, for reading.
  const std::string self = "/proc/self/fd/" + std::to_string(opened->fd.get());
  // Going through /proc/self/fd keeps to the file already held; opening the path a second time
  // could reach another one if a name or link was changed since.
  core::UniqueFd fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return read_failed(full, os_message(errno_code(errno)));

  std::string kept;  // at most the limit and one byte more, so the cut sees where it falls
  core::Utf8Checker utf8;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(full, os_message(errno_code(errno)));
    }
    const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    if (!utf8.feed(got)) return read_failed(full, std::string(kErrNotUtf8));
    // Keeps up to 8001 bytes. A file of exactly 8000 bytes is returned whole, while one byte more
    // makes cut_text shorten it and add its note. Reading goes on after that only to check the
    // remaining bytes.
    if (kept.size() <= kReadFileLimit) kept.append(got.substr(0, kReadFileLimit + 1 - kept.size()));
  }
  // feed accepts a piece that ends inside a character, so a file that stops in the middle of one
  // shows up only here.
  if (!utf8.complete()) return read_failed(full, std::string(kErrNotUtf8));
  return ToolOutcome::ok(cut_text(kept, kReadFileLimit));
}

ToolOutcome write_file_tool(const std::string& path, const std::string& content, const std::string& project_root,
                            const std::vector<std::string>& allowed_dirs, bool approved_by_person,
                            const std::optional<rezu::WriteTarget>& approved) {
  const fs::path full = join_root(project_root, path);
  const std::string name = full.filename().string();
  // A path such as "src/" has an empty file name, and "." or ".." names a directory, so none of
  // these can be a file to write.
  if (name.empty() || name == "." || name == "..") return write_failed(full, errno_code(EISDIR));
  auto not_approved = [&] { return ToolOutcome::fail(fmt::format(fmt::runtime(kErrWriteNotApproved), path)); };
  // This also guarantees that approved holds a value wherever it is read below under
  // approved_by_person.
  if (approved_by_person && !approved) return not_approved();

  // The allowed directory the contract let this path through for, if any.
  std::optional<std::string> dir;
  // The first directory that contains the path is the one the real location is held to, both
  // before anything is created and again after opening.
  if (!allowed_dirs.empty() && !approved_by_person) {
    rezu::FileAccessContract contract(allowed_dirs, {}, project_root);
    for (const auto& d : allowed_dirs) {
      if (contract.inside(path, d)) {
        dir = d;
        break;
      }
    }
  }

  const fs::path parent = full.parent_path();
  auto anc = core::open_existing_ancestor(parent.empty() ? fs::path(".") : parent);
  if (!anc) return create_failed(anc.error());
  // Nothing missing means the opened ancestor is the parent itself, which may turn out to be a
  // file. When parts are missing, mkdirat below reports that case.
  if (anc->missing.empty()) {
    struct stat dir_st {};
    if (::fstat(anc->dir.fd.get(), &dir_st) != 0) return create_failed(errno_code(errno));
    if (!S_ISDIR(dir_st.st_mode)) return create_failed(errno_code(ENOTDIR));
  }

  // Works out where the file would land before any directory is made, so a refusal here creates
  // nothing. With "out" allowed and "out/link" leading to /srv, the path "out/link/f" gives the
  // target /srv/f, which is not inside the real path of "out".
  if (dir) {
    auto allowed = core::prospective_real_path(join_root(project_root, *dir));
    if (!allowed) return create_failed(allowed.error());
    fs::path target = anc->dir.real;
    for (const auto& m : anc->missing) target /= m;
    target /= name;
    if (!core::is_inside(target, *allowed)) {
      return ToolOutcome::fail(fmt::format(fmt::runtime(kErrWriteOutsideDir), path, *dir));
    }
  }

  if (approved_by_person) {
    fs::path target = anc->dir.real;
    for (const auto& m : anc->missing) target /= m;
    target /= name;
    // The same real location must come out as at the time of approval; a link changed since then
    // gives another string.
    if (target.string() != approved->real) return not_approved();
  }

  // Missing directories are made one by one from the opened directory above
  // them, and each is opened without following a link put there meanwhile.
  core::UniqueFd at = std::move(anc->dir.fd);
  for (const auto& m : anc->missing) {
    // EEXIST is accepted because something may have made the entry meanwhile; the openat that
    // follows then fails unless it is a real directory.
    if (::mkdirat(at.get(), m.c_str(), 0777) != 0 && errno != EEXIST) return create_failed(errno_code(errno));
    core::UniqueFd next(::openat(at.get(), m.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return create_failed(errno_code(errno));
    at = std::move(next);
  }

  struct stat st {};
  // Looks at the name itself, without following a link, so that links, directories and special
  // files get their own message before any open. A failure here, as for a file that does not exist
  // yet, is left to openat.
  if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrWriteSymlink), path));
    if (S_ISDIR(st.st_mode)) return write_failed(full, errno_code(EISDIR));
    if (!S_ISREG(st.st_mode)) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrWriteNotRegular), path));
  }
  // Not truncated on opening: only once it is known to be a regular file in the right place.
  // An approved write finds the very file approved, or makes the one approved.
  int create = O_CREAT;
  // Without O_CREAT a file that has vanished gives ENOENT, and with O_EXCL a file that has
  // appeared gives EEXIST; both are reported below as no longer approved.
  if (approved_by_person) create = approved->existed ? 0 : O_CREAT | O_EXCL;
  // O_NONBLOCK keeps the open from waiting for a reader if the name has become a FIFO, and
  // O_NOFOLLOW makes a link put there since the look above fail with ELOOP.
  core::UniqueFd fd(::openat(at.get(), name.c_str(), O_WRONLY | create | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    if (errno == ELOOP) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrWriteSymlink), path));
    if (approved_by_person && (errno == EEXIST || errno == ENOENT)) return not_approved();
    return write_failed(full, errno_code(errno));
  }
  // Refills st from the descriptor, since the name may have been given to another file after
  // fstatat. The tests below rely on these values.
  if (::fstat(fd.get(), &st) != 0) return write_failed(full, errno_code(errno));
  if (approved_by_person) {
    auto real = core::descriptor_real_path(fd.get());
    if (!real || real->string() != approved->real) return not_approved();
    // An equal path is not enough for a file that existed: one deleted and made anew under the
    // same name normally has another inode.
    if (approved->existed && (st.st_dev != approved->device || st.st_ino != approved->inode)) return not_approved();
  }
  if (!S_ISREG(st.st_mode)) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrWriteNotRegular), path));
  if (st.st_nlink > 1 && !approved_by_person) {
    return ToolOutcome::fail(fmt::format(fmt::runtime(kErrWriteLinked), path));
  }
  if (dir) {
    auto real = core::descriptor_real_path(fd.get());
    // Resolved afresh, as directories may have been created or moved since the first comparison.
    auto allowed = core::prospective_real_path(join_root(project_root, *dir));
    if (!real || !allowed || !core::is_inside(*real, *allowed)) {
      return ToolOutcome::fail(fmt::format(fmt::runtime(kErrWriteOutsideDir), path, *dir));
    }
  }
  if (::ftruncate(fd.get(), 0) != 0) return write_failed(full, errno_code(errno));
  std::string_view rest = content;
  // write may take fewer bytes than offered, so the loop continues with the rest.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_failed(full, errno_code(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can be the first call to report a delayed write error, so its result counts. release
  // gives the descriptor up beforehand, so that fd does not close it a second time.
  if (::close(fd.release()) != 0) return write_failed(full, errno_code(errno));
  return ToolOutcome::ok(fmt::format(fmt::runtime(kWrittenFormat), content.size(), path));
}

}  // namespace velk::engine
