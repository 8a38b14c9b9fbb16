#include "core/byte_budget.hpp"

#include <algorithm>
#include <utility>

namespace velk::core {

ByteBudget::Charge& ByteBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    address_ = std::move(other.address_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool ByteBudget::Charge::resize(std::size_t bytes) {
  if (bytes == bytes_) return true;
  if (budget_ == nullptr || !budget_->move(address_, bytes_, bytes)) return false;
  bytes_ = bytes;
  return true;
}

ByteBudget::Charge ByteBudget::open(std::string address) {
  Charge charge;
  charge.budget_ = this;
  charge.address_ = std::move(address);
  return charge;
}

std::size_t ByteBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t ByteBudget::used_by(std::string_view address) const {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(std::string(address));
  return it == by_address_.end() ? 0 : it->second;
}

std::size_t ByteBudget::room_for(std::string_view address) const {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(std::string(address));
  const std::size_t mine = it == by_address_.end() ? 0 : it->second;
  return std::min(limits_.total - used_, limits_.per_address - mine);
}

bool ByteBudget::move(const std::string& address, std::size_t from, std::size_t to) {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(address);
  const std::size_t mine = it == by_address_.end() ? 0 : it->second;
  if (to > from) {
    const std::size_t more = to - from;
    if (more > limits_.total - used_ || more > limits_.per_address - mine) return false;
    used_ += more;
    if (it == by_address_.end()) {
      by_address_.emplace(address, more);
    } else {
      it->second += more;
    }
    return true;
  }
  const std::size_t less = from - to;
  used_ -= less;
  if (mine == less) {
    by_address_.erase(it);
  } else {
    it->second -= less;
  }
  return true;
}

}  // namespace velk::core
