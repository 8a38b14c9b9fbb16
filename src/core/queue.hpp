// A bounded multi-producer queue whose send never blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace velk::core {

enum class SendResult { Sent, Full, Closed };
enum class RecvStatus { Value, Empty, Closed, TimedOut, Stopped };

template <typename T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;
  explicit operator bool() const { return status == RecvStatus::Value; }
};

// Shared between senders and receivers (hold it in a shared_ptr). Values queued
// before close() can still be received; once the queue is closed and drained,
// receivers see Closed.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::size_t capacity() const { return capacity_; }

  // Queues the value unless the queue is full or closed; never blocks.
  SendResult try_send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendResult::Closed;
      if (items_.size() >= capacity_) return SendResult::Full;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return SendResult::Sent;
  }

  RecvResult<T> try_recv() {
    std::lock_guard lock(mu_);
    return pop_locked();
  }

  // Waits for a value until the deadline (none: no limit), the stop token, or
  // close-and-drained, whichever comes first.
  RecvResult<T> recv(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                     std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || closed_; };
    if (deadline) {
      if (!cv_.wait_until(lock, stop, *deadline, ready)) {
        if (stop.stop_requested()) return {RecvStatus::Stopped, std::nullopt};
        return {RecvStatus::TimedOut, std::nullopt};
      }
    } else if (!cv_.wait(lock, stop, ready)) {
      return {RecvStatus::Stopped, std::nullopt};
    }
    return pop_locked();
  }

  RecvResult<T> recv_for(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
    return recv(std::chrono::steady_clock::now() + timeout, std::move(stop));
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  RecvResult<T> pop_locked() {
    if (!items_.empty()) {
      RecvResult<T> r{RecvStatus::Value, std::move(items_.front())};
      items_.pop_front();
      return r;
    }
    return {closed_ ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace velk::core
