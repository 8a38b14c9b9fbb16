#include "core/real_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace velk::core {

namespace fs = std::filesystem;

namespace {

std::error_code os_error(int e) { return std::error_code(e, std::generic_category()); }

// The names of `path` as written ("" for the root of an absolute path).
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) out.push_back(part.string());
  return out;
}

}  // namespace

std::expected<fs::path, std::error_code> descriptor_real_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(os_error(errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // An unlinked file reads back as "<path> (deleted)" and a few kernel
  // objects as "type:[inode]": neither names a place in the file tree.
  if (buf.empty() || buf.front() != '/') return std::unexpected(os_error(ENOENT));
  return fs::path(buf);
}

bool is_inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d) {
    if (d->empty()) continue;  // the trailing "" of "/a/b/"
    if (p == path.end() || *p != *d) return false;
    ++p;
  }
  return true;
}

std::expected<OpenedPath, std::error_code> open_path(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  auto real = descriptor_real_path(fd.get());
  if (!real) return std::unexpected(real.error());
  return OpenedPath{std::move(fd), std::move(*real)};
}

std::expected<fs::path, std::error_code> real_path(const fs::path& path) {
  auto opened = open_path(path);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->real);
}

std::expected<ExistingAncestor, std::error_code> open_existing_ancestor(const fs::path& path) {
  const std::vector<std::string> names = components(path.empty() ? fs::path(".") : path);
  // Walk up from the whole path until something opens; only a missing entry
  // lets the walk go on.
  std::size_t keep = names.size();
  for (;;) {
    fs::path prefix;
    for (std::size_t i = 0; i < keep; ++i) prefix /= names[i];
    if (keep == 0) prefix = ".";
    auto opened = open_path(prefix);
    if (opened) {
      ExistingAncestor out{std::move(*opened), {}};
      for (std::size_t i = keep; i < names.size(); ++i) {
        const std::string& n = names[i];
        if (n.empty() || n == ".") continue;
        if (n == "..") return std::unexpected(os_error(ENOENT));
        out.missing.push_back(n);
      }
      if (!out.missing.empty()) {
        struct stat st {};
        if (::fstat(out.dir.fd.get(), &st) != 0) return std::unexpected(os_error(errno));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
        // The first missing name may still be there as a link to nowhere.
        if (::fstatat(out.dir.fd.get(), out.missing.front().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          return std::unexpected(os_error(ELOOP));
        }
      }
      return out;
    }
    if (opened.error() != std::errc::no_such_file_or_directory || keep == 0) {
      return std::unexpected(opened.error());
    }
    --keep;
  }
}

std::expected<fs::path, std::error_code> prospective_real_path(const fs::path& path) {
  auto anc = open_existing_ancestor(path);
  if (!anc) return std::unexpected(anc.error());
  fs::path out = std::move(anc->dir.real);
  for (const auto& n : anc->missing) out /= n;
  return out;
}

}  // namespace velk::core
