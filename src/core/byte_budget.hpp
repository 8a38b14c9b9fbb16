// A budget of bytes shared out between client addresses: what the HTTP server
// may hold at once for requests that have not proven who sent them. Part of
// it is kept for addresses that hold nothing, so that however many bytes a
// few busy addresses hold, a newcomer finds room.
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
// `limits().per_address`. The last `limits().reserve` bytes of the total go
// only to charges opened while their address had no other charge open (the
// first of each address); every other charge must leave them free. A change
// that would pass a limit is refused and changes nothing. Thread-safe; the
// budget must outlive its charges.
class ByteBudget {
 public:
  struct Limits {
    std::size_t total = 0;
    std::size_t per_address = 0;
    std::size_t reserve = 0;  // of the total; at most the total
  };

  class Charge {
   public:
    Charge() = default;  // holds nothing, belongs to no budget
    Charge(Charge&& other) noexcept { *this = std::move(other); }
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { close(); }

    // Holds `bytes` in all from now on, more or fewer than before; false,
    // with nothing changed, when holding more would pass a limit (always
    // false for more than nothing on a charge of no budget).
    bool resize(std::size_t bytes);
    // Gives back everything held; the charge then holds nothing.
    void release() { (void)resize(0); }
    std::size_t bytes() const { return bytes_; }

   private:
    friend class ByteBudget;
    // Gives back everything and leaves the budget.
    void close();
    ByteBudget* budget_ = nullptr;
    std::string address_;
    std::size_t bytes_ = 0;
    bool first_ = false;  // opened while its address had no other: may use the reserve
  };

  explicit ByteBudget(Limits limits) : limits_(limits) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // A charge of nothing for the client at `address`; it counts as open until
  // it is dropped (or assigned over).
  Charge open(std::string address);

  Limits limits() const { return limits_; }
  std::size_t used() const;
  std::size_t used_by(std::string_view address) const;
  // How many bytes a charge opened now for the client at `address` could
  // hold (from the reserve too when the address has no charge open).
  std::size_t room_for(std::string_view address) const;

 private:
  struct Holder {
    std::size_t bytes = 0;
    std::size_t charges = 0;  // open charges
  };
  bool move(const std::string& address, bool first, std::size_t from, std::size_t to);
  void leave(const std::string& address);
  // Bytes of the total still free to a charge that may (`first`) or may not
  // use the reserve. Needs mu_.
  std::size_t free_for(bool first) const;

  const Limits limits_;
  mutable std::mutex mu_;  // guards used_ and by_address_
  std::size_t used_ = 0;
  // Addresses with a charge open.
  std::unordered_map<std::string, Holder> by_address_;
};

}  // namespace velk::core
