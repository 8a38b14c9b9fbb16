/*
 * Claims a connector name by taking an exclusive flock on a file beside the database. The lock
 * alone decides: the pid inside only tells others who holds it, so a file left behind by an ended
 * process can be claimed again. The claim lasts as long as the returned hold, whose last owner
 * closes the descriptor and thereby frees the lock.
 */
#include "runtime/connector_claim.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/crypto.hpp"

namespace velk::runtime {

namespace fs = std::filesystem;

namespace {

struct LockFd {
  int fd = -1;
  ~LockFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ClaimOutcome take_connector_claim(const fs::path& db, std::string_view name) {
  std::error_code ec;
  // Resolving the path lets different spellings of one database lead to the same lock file.
  fs::path real = fs::weakly_canonical(db, ec);
  if (ec) real = db;
  fs::path path = real;
  // Hashing gives a fixed-length file name whatever characters the connector name contains.
  path += fmt::format(".connector-{}.lock", core::sha256_hex(name).substr(0, 16));
  if (real.has_parent_path()) fs::create_directories(real.parent_path(), ec);
  auto lock = std::make_shared<LockFd>();
  lock->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lock->fd < 0) return ClaimFailed{path.string(), std::strerror(errno)};
  while (::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
    // A signal interrupted the attempt, so it is simply repeated.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return ClaimFailed{path.string(), std::strerror(errno)};
    char buf[32] = {};
    const ssize_t n = ::pread(lock->fd, buf, sizeof buf - 1, 0);
    std::string holder = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    // An empty or non-numeric content, as when the holder has not written its pid yet, is reported
    // as "?".
    if (holder.empty() || holder.find_first_not_of("0123456789") != std::string::npos) holder = "?";
    return ClaimHeld{std::move(holder)};
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  // Truncating first keeps digits of a longer old pid from remaining; a failed write does not cost
  // the claim.
  if (::ftruncate(lock->fd, 0) == 0) (void)!::pwrite(lock->fd, pid.data(), pid.size(), 0);
  return ClaimTaken{std::move(lock)};
}

}  // namespace velk::runtime
