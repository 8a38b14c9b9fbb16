/*
 * Runs a body on its own thread and reports its completion through a state block that the thread
 * and the Task share. The thread sets `done` under the mutex and then notifies, which gives waits
 * the time bound that std::thread::join lacks. Shared ownership keeps the block alive for a
 * detached thread.
 */
#include "core/task.hpp"

namespace velk::core {

Task::Task(std::function<void(std::stop_token)> body) : state_(std::make_shared<State>()) {
  // The thread gets copies instead of `this`, since the Task may be moved or destroyed while the
  // body runs.
  auto state = state_;
  auto token = stop_.get_token();
  thread_ = std::thread([state, token, body = std::move(body)]() mutable {
    body(token);
    body = nullptr;  // release captures before reporting completion
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) {
      stop_.request_stop();
      thread_.join();
    }
    state_ = std::move(other.state_);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() {
  if (thread_.joinable()) {
    stop_.request_stop();
    // A thread cannot join itself, so a Task destroyed by its own body is detached.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool Task::finished() const {
  // A default-constructed or moved-from Task has no state and counts as finished.
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

void Task::request_stop() { stop_.request_stop(); }
std::stop_source Task::stop_source() const { return stop_; }
std::stop_token Task::stop_token() const { return stop_.get_token(); }

void Task::join() {
  if (thread_.joinable()) thread_.join();
}

bool Task::join_for(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  bool done;
  {
    std::unique_lock lock(state_->mu);
    done = state_->cv.wait_for(lock, limit, [&] { return state_->done; });
  }
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return done;
}

bool Task::wait_for(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
}

void Task::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace velk::core
