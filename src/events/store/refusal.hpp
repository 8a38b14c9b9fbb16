// A test seam that makes the SQLite store refuse appends, so that tests can
// drive every writer into the store's refusal (a full disk) on purpose.
//
// Two environment variables, read when a store opens (so `velk run`,
// `velk serve` and the Python module can all be driven from a test):
//
// - `VELK_TEST_REFUSE_APPENDS=K`, `K:N` or `K:*`: the process's K-th append
//   (counted from 1; an append of a batch counts once per row, and a refused
//   row refuses its whole batch) and the N-1 appends after it (N is 1 when
//   left out; `*` means every later one) are refused.
// - `VELK_TEST_REFUSE_APPENDS_WHILE=<path>`: every append is refused while a
//   file exists at that path.
//
// A refused append writes nothing and fails with the error the store gives
// for a full disk (kRefusedAppendText). The count is shared by every store
// the process opens with the same settings; setting other values starts it
// again from 0. A value that does not parse fails the opening.
//
// C++ tests set the same rule on one store object instead
// (`SqliteEventStore::set_append_refusal_for_test`). A busy write lock is not
// simulated here: tests hold a real one from another connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "events/store/error.hpp"

namespace velk::events {

inline constexpr std::string_view kRefuseAppendsVar = "VELK_TEST_REFUSE_APPENDS";
inline constexpr std::string_view kRefuseAppendsWhileVar = "VELK_TEST_REFUSE_APPENDS_WHILE";
// SQLite's own text for SQLITE_FULL.
inline constexpr std::string_view kRefusedAppendText = "database or disk is full";
inline constexpr std::string_view kErrBadRefuseAppends =
    "{} must be K, K:N or K:* with whole numbers K, N >= 1, got {:?}";

struct AppendRefusalRule {
  static constexpr std::uint64_t kEveryLater = std::numeric_limits<std::uint64_t>::max();
  // The first refused append, counted from 1; 0 refuses none by count.
  std::uint64_t first = 0;
  // How many appends from `first` on are refused; kEveryLater for all.
  std::uint64_t count = 1;
  // Appends are refused while a file exists here; empty for no such file.
  std::filesystem::path while_exists;
};

// Reads "K", "K:N" or "K:*" into `first` and `count`; the error names `var`.
std::expected<AppendRefusalRule, std::string> parse_refuse_appends(std::string_view var, std::string_view text);

// One rule with its count of appends seen. Safe to use from any thread.
class AppendRefusal {
 public:
  explicit AppendRefusal(AppendRefusalRule rule) : rule_(std::move(rule)) {}
  // Counts an append of `rows` rows; whether it is refused.
  bool refuses(std::uint64_t rows);
  // The appended rows counted so far, refused ones included.
  std::uint64_t rows_seen() const { return seen_.load(); }

 private:
  const AppendRefusalRule rule_;
  std::atomic<std::uint64_t> seen_{0};
};

// The refusal a store applies to its appends, which a test may replace
// while the store is in use. Safe to use from any thread.
class AppendRefusalSlot {
 public:
  // Replaces the refusal (none: nothing is refused).
  void set(std::shared_ptr<AppendRefusal> refusal);
  // Counts an append of `rows` rows; whether the refusal refuses it.
  bool refuses(std::uint64_t rows);
  // The rows the refusal has counted since it was set; 0 when none is set.
  std::uint64_t rows_seen() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<AppendRefusal> refusal_;
};

// The refusal the environment asks for, or null when neither variable is
// set (or both are empty).
StoreResult<std::shared_ptr<AppendRefusal>> append_refusal_from_environment();

}  // namespace velk::events
