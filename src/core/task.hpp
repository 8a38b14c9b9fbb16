// Tasks: a thread with its own stop source, joinable with a time bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velk::core {

// A running task. The body receives the task's stop token and must return
// promptly once a stop is requested. Destroying a Task that was neither joined
// nor detached requests a stop and joins it.
class Task {
 public:
  Task() = default;
  explicit Task(std::function<void(std::stop_token)> body);
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Spawns a task; the same as the constructor.
  static Task spawn(std::function<void(std::stop_token)> body) { return Task(std::move(body)); }

  bool valid() const { return state_ != nullptr; }
  bool finished() const;
  void request_stop();
  std::stop_source stop_source() const;
  std::stop_token stop_token() const;

  // Waits until the body returned and joins the thread; does nothing for a
  // task that is empty, joined or detached already.
  void join();
  // Waits at most `limit`. When the body returned in time the thread is joined
  // and true is returned; otherwise the thread is detached (it keeps running
  // with shared ownership of what it captured) and false is returned.
  bool join_for(std::chrono::milliseconds limit);
  // Waits at most `limit` for the body to return, and neither joins nor
  // detaches; true when it has returned.
  bool wait_for(std::chrono::milliseconds limit) const;
  // Lets the task run on by itself.
  void detach();

 private:
  struct State {
    std::mutex mu;  // guards done
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::stop_source stop_;
  std::thread thread_;
};

}  // namespace velk::core
