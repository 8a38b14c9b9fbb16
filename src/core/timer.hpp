// Sleeps and repeating intervals that end promptly on a stop token.
#pragma once

#include <chrono>
#include <stop_token>

namespace velk::core {

// Sleeps for `d`; false when the stop token fired first.
bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop);
// Sleeps until `t`; false when the stop token fired first.
bool sleep_until(std::chrono::steady_clock::time_point t, std::stop_token stop);

// Ticks every `period`; the first tick is immediate. Missed ticks are skipped,
// not bunched up.
class Interval {
 public:
  explicit Interval(std::chrono::nanoseconds period);
  // Waits for the next tick; false when the stop token fired first.
  bool tick(std::stop_token stop);

 private:
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace velk::core
