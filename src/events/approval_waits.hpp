// Which approval requests a live process waits for, across the processes of
// one store. The process whose run waits for a request holds a lock on a
// byte of a file beside the store's database (the byte chosen by the
// request's approval id) from before the request is stored until its
// decision is; the kernel lets it go when the process ends in any way. A
// request whose byte nobody holds has no live waiter: a later process may
// offer it again and decide it, taking the same byte while it decides, so
// that one request gets one decision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/bus.hpp"
#include "events/store/store.hpp"

namespace velk::events {

// Holds one request's byte while it lives.
class ApprovalHold {
 public:
  ApprovalHold() = default;
  // `waited_here`: the id this process waits for while the hold lives.
  ApprovalHold(int fd, std::string waited_here);
  ApprovalHold(ApprovalHold&& o) noexcept : fd_(o.fd_), waited_here_(std::move(o.waited_here_)) {
    o.fd_ = -1;
    o.waited_here_.clear();
  }
  ApprovalHold& operator=(ApprovalHold&& o) noexcept;
  ApprovalHold(const ApprovalHold&) = delete;
  ApprovalHold& operator=(const ApprovalHold&) = delete;
  ~ApprovalHold();

 private:
  int fd_ = -1;
  std::string waited_here_;
};

// Marks the request as waited for by this process while the hold lives.
// Holds no lock when the store has no database file or the lock file cannot
// be opened (the request is then only known in this process).
ApprovalHold wait_for_approval(const EventStore& store, std::string_view approval_id);

// Whether a live process (this one included) waits for the request, or is
// deciding it at this moment. False when it cannot be told.
bool approval_waited_for(const EventStore& store, std::string_view approval_id);

// Takes the request to record a decision on it here: none while a live
// process waits for it or decides it. An empty hold when it cannot be told.
std::optional<ApprovalHold> take_approval_to_decide(const EventStore& store, std::string_view approval_id);

// The file beside the store's database (its name with every symlink
// resolved) whose name ends in `suffix`; none for a store without a
// database file.
std::optional<std::filesystem::path> beside_database(const EventStore& store, std::string_view suffix);

// Whether a run of this process waits for the request now.
bool approval_waited_here(std::string_view approval_id);

// The approval channels of a bus's process that did not start: a request
// addressed to one is refused at once, naming it, rather than waiting out
// its deadline with nobody asked.
void channel_not_started(const EventBusPtr& bus, const std::string& name, std::string error);
// Why the channel named `name` of the bus did not start; none when it
// started or was never named. Counts the request it refuses.
std::optional<std::string> refuse_for_unstarted_channel(const EventBus& bus, const std::string& name);
// How many requests of the bus were refused because their channel did not
// start, and those channels, in the order first refused.
std::pair<std::uint64_t, std::vector<std::string>> refused_for_unstarted_channels(const EventBus& bus);

}  // namespace velk::events
