#include "events/approval_waits.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "core/crypto.hpp"
#include "events/store/sqlite.hpp"

namespace velk::events {
namespace {

namespace fs = std::filesystem;

int open_lock_file(const EventStore& store) {
  const auto path = beside_database(store, ".approvals.lock");
  if (!path) return -1;
  return ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// The request's byte: 60 bits of its id's hash, inside off_t.
struct flock request_byte(std::string_view approval_id, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(std::stoull(core::sha256_hex(approval_id).substr(0, 15), nullptr, 16));
  lock.l_len = 1;
  return lock;
}

// Open-file-description locks: another descriptor of the same process
// meets them too, and closing the descriptor lets them go.
bool try_lock(int fd, std::string_view approval_id) {
  struct flock lock = request_byte(approval_id, F_WRLCK);
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The ids runs of this process wait for now (a multiset: the same id is
// never waited for twice, but nothing depends on it).
std::mutex& here_mu() {
  static std::mutex mu;
  return mu;
}
std::multiset<std::string, std::less<>>& here() {
  static auto* ids = new std::multiset<std::string, std::less<>>();  // outlives every hold
  return *ids;
}

struct Unstarted {
  std::map<std::string, std::string> why;  // channel name -> its start's error
  std::vector<std::string> refused_for;
  std::uint64_t refused = 0;
};
// Per bus, by its identity: a bus that is gone keeps its key alive but is
// never found again, and its entry goes at the next change.
std::mutex& unstarted_mu() {
  static std::mutex mu;
  return mu;
}
std::map<const EventBus*, std::pair<std::weak_ptr<EventBus>, Unstarted>>& unstarted() {
  static auto* m = new std::map<const EventBus*, std::pair<std::weak_ptr<EventBus>, Unstarted>>();
  return *m;
}
Unstarted* unstarted_of(const EventBus& bus) {
  auto it = unstarted().find(&bus);
  if (it == unstarted().end() || it->second.first.expired()) return nullptr;
  return &it->second.second;
}

}  // namespace

std::optional<fs::path> beside_database(const EventStore& store, std::string_view suffix) {
  const auto* sqlite = dynamic_cast<const SqliteEventStore*>(&store);
  const auto db = sqlite ? sqlite->database_file() : std::nullopt;
  if (!db) return std::nullopt;
  std::error_code ec;
  fs::path path = fs::weakly_canonical(*db, ec);
  if (ec) path = *db;
  path += std::string(suffix);
  return path;
}

ApprovalHold::ApprovalHold(int fd, std::string waited_here) : fd_(fd), waited_here_(std::move(waited_here)) {
  if (waited_here_.empty()) return;
  std::lock_guard lock(here_mu());
  here().insert(waited_here_);
}

bool approval_waited_here(std::string_view approval_id) {
  std::lock_guard lock(here_mu());
  return here().contains(approval_id);
}

void channel_not_started(const EventBusPtr& bus, const std::string& name, std::string error) {
  std::lock_guard lock(unstarted_mu());
  auto& m = unstarted();
  std::erase_if(m, [](const auto& entry) { return entry.second.first.expired(); });
  auto& entry = m[bus.get()];
  entry.first = bus;
  entry.second.why[name] = std::move(error);
}

std::optional<std::string> refuse_for_unstarted_channel(const EventBus& bus, const std::string& name) {
  std::lock_guard lock(unstarted_mu());
  Unstarted* u = unstarted_of(bus);
  if (!u) return std::nullopt;
  auto it = u->why.find(name);
  if (it == u->why.end()) return std::nullopt;
  if (std::find(u->refused_for.begin(), u->refused_for.end(), name) == u->refused_for.end())
    u->refused_for.push_back(name);
  ++u->refused;
  return it->second;
}

std::pair<std::uint64_t, std::vector<std::string>> refused_for_unstarted_channels(const EventBus& bus) {
  std::lock_guard lock(unstarted_mu());
  Unstarted* u = unstarted_of(bus);
  if (!u) return {0, {}};
  return {u->refused, u->refused_for};
}

ApprovalHold& ApprovalHold::operator=(ApprovalHold&& o) noexcept {
  if (this != &o) {
    this->~ApprovalHold();
    fd_ = o.fd_;
    waited_here_ = std::move(o.waited_here_);
    o.fd_ = -1;
    o.waited_here_.clear();
  }
  return *this;
}

ApprovalHold::~ApprovalHold() {
  if (!waited_here_.empty()) {
    std::lock_guard lock(here_mu());
    if (auto it = here().find(waited_here_); it != here().end()) here().erase(it);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  waited_here_.clear();
}

ApprovalHold wait_for_approval(const EventStore& store, std::string_view approval_id) {
  int fd = open_lock_file(store);
  // A fresh id's byte is free: only a request already stored is ever taken
  // by a process that decides it.
  if (fd >= 0 && !try_lock(fd, approval_id)) {
    ::close(fd);
    fd = -1;
  }
  return ApprovalHold(fd, std::string(approval_id));
}

bool approval_waited_for(const EventStore& store, std::string_view approval_id) {
  const int fd = open_lock_file(store);
  if (fd < 0) return false;
  struct flock lock = request_byte(approval_id, F_WRLCK);
  int got;
  while ((got = ::fcntl(fd, F_OFD_GETLK, &lock)) != 0 && errno == EINTR) {
  }
  ::close(fd);
  return got == 0 && lock.l_type != F_UNLCK;
}

std::optional<ApprovalHold> take_approval_to_decide(const EventStore& store, std::string_view approval_id) {
  const int fd = open_lock_file(store);
  if (fd < 0) return ApprovalHold();
  if (!try_lock(fd, approval_id)) {
    const bool held = errno == EAGAIN || errno == EACCES;
    ::close(fd);
    if (held) return std::nullopt;
    return ApprovalHold();
  }
  return ApprovalHold(fd, {});
}

}  // namespace velk::events
