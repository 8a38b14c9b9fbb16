/*
 * Counts bytes against a shared total and a per-address cap, with one mutex over both tallies.
 * Opening a charge registers it under its address; resizing hands the old and new sizes to move,
 * which checks the limits and updates both tallies in one locked step. Closing returns the bytes
 * before dropping the registration.
 */
#include "core/byte_budget.hpp"

#include <algorithm>
#include <utility>

namespace velk::core {

ByteBudget::Charge& ByteBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    close();
    // The open charge changes hands, so its address's count of charges stays the same; clearing
    // the source's budget keeps its destructor from leaving a second time.
    budget_ = std::exchange(other.budget_, nullptr);
    address_ = std::move(other.address_);
    bytes_ = std::exchange(other.bytes_, 0);
    first_ = std::exchange(other.first_, false);
  }
  return *this;
}

bool ByteBudget::Charge::resize(std::size_t bytes) {
  if (bytes == bytes_) return true;
  if (budget_ == nullptr || !budget_->move(address_, first_, bytes_, bytes)) return false;
  bytes_ = bytes;
  return true;
}

void ByteBudget::Charge::close() {
  if (budget_ == nullptr) return;
  // Bytes go back while the entry still exists, since leave erases it with the last charge.
  release();
  budget_->leave(address_);
  budget_ = nullptr;
  first_ = false;
}

ByteBudget::Charge ByteBudget::open(std::string address) {
  Charge charge;
  {
    std::lock_guard lock(mu_);
    Holder& holder = by_address_[address];
    charge.first_ = holder.charges == 0;
    ++holder.charges;
  }
  charge.budget_ = this;
  charge.address_ = std::move(address);
  return charge;
}

void ByteBudget::leave(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  if (--it->second.charges == 0) by_address_.erase(it);
}

std::size_t ByteBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t ByteBudget::used_by(std::string_view address) const {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(std::string(address));
  return it == by_address_.end() ? 0 : it->second.bytes;
}

std::size_t ByteBudget::room_for(std::string_view address) const {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(std::string(address));
  const bool first = it == by_address_.end();
  const std::size_t mine = first ? 0 : it->second.bytes;
  return std::min(free_for(first), limits_.per_address - mine);
}

std::size_t ByteBudget::free_for(bool first) const {
  const std::size_t reserve = std::min(limits_.reserve, limits_.total);
  // With total 100, reserve 20 and 85 used, a first charge may take 15 more; another gets 0,
  // because 85 is already past 80.
  const std::size_t usable = first ? limits_.total : limits_.total - reserve;
  return usable > used_ ? usable - used_ : 0;
}

bool ByteBudget::move(const std::string& address, bool first, std::size_t from, std::size_t to) {
  std::lock_guard lock(mu_);
  // An open charge keeps its address's entry.
  Holder& holder = by_address_[address];
  if (to > from) {
    const std::size_t more = to - from;
    // Comparing the increase with the room left, instead of adding first, keeps the sums from
    // overflowing.
    if (more > free_for(first) || more > limits_.per_address - holder.bytes) return false;
    used_ += more;
    holder.bytes += more;
    return true;
  }
  const std::size_t less = from - to;
  used_ -= less;
  holder.bytes -= less;
  return true;
}

}  // namespace velk::core
