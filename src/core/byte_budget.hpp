// A budget of bytes shared out between client addresses: what the HTTP server
// may hold at once for requests that have not proven who sent them.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velk::core {

// Every byte held is held by one `Charge`, which belongs to one address.
// Invariant: `used()` is the sum of the live charges and never passes
// `limits().total`; the charges of one address never pass
// `limits().per_address`. A change that would pass either is refused and
// changes nothing. Thread-safe; the budget must outlive its charges.
class ByteBudget {
 public:
  struct Limits {
    std::size_t total = 0;
    std::size_t per_address = 0;
  };

  class Charge {
   public:
    Charge() = default;  // holds nothing, belongs to no budget
    Charge(Charge&& other) noexcept { *this = std::move(other); }
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { release(); }

    // Holds `bytes` in all from now on, more or fewer than before; false,
    // with nothing changed, when holding more would pass a limit (always
    // false for more than nothing on a charge of no budget).
    bool resize(std::size_t bytes);
    // Gives back everything held; the charge then holds nothing.
    void release() { (void)resize(0); }
    std::size_t bytes() const { return bytes_; }

   private:
    friend class ByteBudget;
    ByteBudget* budget_ = nullptr;
    std::string address_;
    std::size_t bytes_ = 0;
  };

  explicit ByteBudget(Limits limits) : limits_(limits) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // A charge of nothing for the client at `address`.
  Charge open(std::string address);

  Limits limits() const { return limits_; }
  std::size_t used() const;
  std::size_t used_by(std::string_view address) const;
  // How many more bytes the client at `address` could be charged now.
  std::size_t room_for(std::string_view address) const;

 private:
  bool move(const std::string& address, std::size_t from, std::size_t to);

  const Limits limits_;
  mutable std::mutex mu_;  // guards used_ and by_address_
  std::size_t used_ = 0;
  // Addresses holding more than nothing.
  std::unordered_map<std::string, std::size_t> by_address_;
};

}  // namespace velk::core
