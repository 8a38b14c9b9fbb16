// Hashing, MAC, constant-time comparison and secure random bytes (OpenSSL).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
// Lowercase hexadecimal SHA-256 of `data` (64 characters).
std::string sha256_hex(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
std::string to_hex(const std::uint8_t* data, std::size_t n);
// Equal length and content, compared in time independent of the content.
bool constant_time_equal(std::string_view a, std::string_view b);
// Fills `out` with `n` cryptographically secure random bytes. Aborts if the
// system cannot supply them (there is no safe fallback).
void random_bytes(void* out, std::size_t n);

// Incremental SHA-256, for hashing several pieces without concatenating.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Sha256Digest finish();
  std::string finish_hex();
  // Starts a new digest on the same context, after `finish`. Much cheaper
  // than a new Sha256 where many short texts are hashed: the digest is not
  // looked up again, so threads hashing at once do not contend on a lock.
  void reset();

 private:
  void* ctx_;
};

}  // namespace velk::core
