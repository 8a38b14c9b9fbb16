#include "core/file_claim.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto.hpp"

namespace velk::core {

namespace fs = std::filesystem;

namespace {

using Key = std::pair<dev_t, ino_t>;

// Far past SQLite's lock bytes (about 1 GiB into the file), inside off_t;
// a claim's byte lies within 2^48 of it.
constexpr off_t kClaimBytesBase = off_t{1} << 60;

// How long a claim that has its file's lock waits for a process that is just
// reading the holder from the note to let the note go.
constexpr int kNoteTries = 50;
constexpr std::chrono::milliseconds kNoteTryWait{4};

// Descriptors of claimed files let go by earlier claims, by file.
std::mutex& kept_mu() {
  static std::mutex mu;
  return mu;
}
std::map<Key, std::vector<int>>& kept() {
  static auto* fds = new std::map<Key, std::vector<int>>();  // outlives every claim
  return *fds;
}

int reuse(const Key& key) {
  std::lock_guard guard(kept_mu());
  auto it = kept().find(key);
  if (it == kept().end() || it->second.empty()) return -1;
  const int fd = it->second.back();
  it->second.pop_back();
  return fd;
}

void keep(const Key& key, int fd) {
  std::lock_guard guard(kept_mu());
  kept()[key].push_back(fd);
}

struct flock one_byte(short type, off_t at) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return lock;
}

// A claim taken: the byte's lock on a kept descriptor of the file, and the
// note with the holder's process id.
struct Hold {
  int fd = -1;
  Key key{0, 0};
  off_t at = -1;
  int note = -1;
  Hold() = default;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    // The note first: whoever takes the byte next finds it free.
    if (note >= 0) ::close(note);
    if (fd < 0) return;
    if (at >= 0) {
      struct flock lock = one_byte(F_UNLCK, at);
      (void)::fcntl(fd, F_OFD_SETLK, &lock);
    }
    keep(key, fd);
  }
};

// The holder's process id from a note that its holder keeps locked, else "?".
std::string holder_from(const fs::path& note) {
  const int fd = ::open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "?";
  std::string holder = "?";
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string text = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    // (a whole id ends with its line: one cut short by a holder writing it is none)
    if (text.size() >= 2 && text.back() == '\n') {
      text.pop_back();
      if (text.find_first_not_of("0123456789") == std::string::npos) holder = std::move(text);
    }
  }
  ::close(fd);  // a shared lock taken on a note nobody holds goes with it
  return holder;
}

// Opens the note, writes this process's id into it and then locks it; -1
// when it cannot (the claim stands without it: the holder is then named "?").
// The id goes in before the lock: a reader trusts a note only while it is
// locked, and one locked before its id was written showed the id of the
// holder before, a process gone.
int write_note(const fs::path& note) {
  const int fd = ::open(note.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    ::close(fd);
    return -1;
  }
  for (int i = 0;; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || i + 1 >= kNoteTries) {
      ::close(fd);
      return -1;
    }
    std::this_thread::sleep_for(kNoteTryWait);
  }
  return fd;
}

}  // namespace

FileClaimOutcome take_file_claim(const fs::path& file, std::string_view kind, std::string_view name) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  const std::string hash = sha256_hex(fmt::format("{}\n{}", kind, name));

  auto hold = std::make_shared<Hold>();
  if (struct stat st {}; ::stat(file.c_str(), &st) == 0) {
    hold->key = {st.st_dev, st.st_ino};
    hold->fd = reuse(hold->key);
  }
  if (hold->fd < 0) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return FileClaimFailed{file.string(), std::strerror(errno)};
    hold->fd = fd;  // from now on only ever kept, never closed
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      hold->key = {0, 0};
      return FileClaimFailed{file.string(), std::strerror(error)};
    }
    hold->key = {st.st_dev, st.st_ino};
  }

  const off_t at = kClaimBytesBase + static_cast<off_t>(std::stoull(hash.substr(0, 12), nullptr, 16));
  struct flock lock = one_byte(F_WRLCK, at);
  fs::path resolved = fs::weakly_canonical(file, ec);
  if (ec) resolved = file;
  fs::path note = resolved;
  note += fmt::format(".{}-{}.lock", kind, sha256_hex(name).substr(0, 16));
  while (::fcntl(hold->fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return FileClaimHeld{holder_from(note)};
    return FileClaimFailed{file.string(), std::strerror(errno)};
  }
  hold->at = at;
  hold->note = write_note(note);
  return FileClaimTaken{std::move(hold)};
}

}  // namespace velk::core
