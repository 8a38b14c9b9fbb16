// Sleeps and repeating intervals that end promptly on a stop token.
#pragma once

#include <chrono>
#include <stop_token>

namespace velk::core {

// Sleeps for `d`; false when the stop token fired first.
bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop);
// Sleeps until `t`; false when the stop token fired first.
bool sleep_until(std::chrono::steady_clock::time_point t, std::stop_token stop);

// What an interval does with ticks that fell due while nobody waited.
enum class MissedTicks {
  Burst,  // each one completes at once on the following waits, until caught up
  Skip,   // they are dropped; the next tick is the next multiple of the period
};

// Ticks every `period`; the first tick is immediate.
class Interval {
 public:
  explicit Interval(std::chrono::nanoseconds period, MissedTicks missed = MissedTicks::Burst);
  // Waits for the next tick; false when the stop token fired first.
  bool tick(std::stop_token stop);

 private:
  std::chrono::nanoseconds period_;
  MissedTicks missed_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace velk::core
