/*
 * Sleeps on a condition variable that nobody notifies, so the deadline or a stop request ends the
 * wait. Interval advances an absolute due time by whole periods, which keeps late wake-ups from
 * adding up.
 */
#include "core/timer.hpp"

#include <condition_variable>
#include <mutex>

namespace velk::core {

bool sleep_until(std::chrono::steady_clock::time_point t, std::stop_token stop) {
  std::mutex mu;  // guards nothing: the wait below needs one
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, t, [] { return false; });
  // Asks the token, so a stop that coincides with the deadline still gives false.
  return !stop.stop_requested();
}

bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) {
  return sleep_until(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
                     std::move(stop));
}

// A period of zero or less becomes 1 ns, because tick divides by it.
Interval::Interval(std::chrono::nanoseconds period, MissedTicks missed)
    : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)),
      missed_(missed),
      next_(std::chrono::steady_clock::now()) {}

bool Interval::tick(std::stop_token stop) {
  if (!sleep_until(next_, stop)) return false;
  auto now = std::chrono::steady_clock::now();
  next_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_);
  if (missed_ == MissedTicks::Skip && next_ <= now) {
    // With a period of 10, next_ at 20 and now at 45, this is 25 / 10 + 1 = 3, so the next tick is
    // at 50.
    auto behind = (now - next_) / period_ + 1;
    next_ += behind * std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_);
  }
  return true;
}

}  // namespace velk::core
