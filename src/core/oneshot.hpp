// A one-shot reply: one value sent once, received once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace velk::core {

template <typename T>
class OneShot {
  struct State {
    std::mutex mu;  // guards value, sent and dropped
    std::condition_variable_any cv;
    std::optional<T> value;
    bool sent = false;
    bool dropped = false;  // the sender went away without sending
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (!s_) return;
      std::lock_guard lock(s_->mu);
      if (!s_->sent) {
        s_->dropped = true;
        s_->cv.notify_all();
      }
    }
    // False when a value was already sent.
    bool send(T value) {
      std::lock_guard lock(s_->mu);
      if (s_->sent) return false;
      s_->value = std::move(value);
      s_->sent = true;
      s_->cv.notify_all();
      return true;
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // The value; nullopt when the sender was dropped unsent, the stop token
    // fired, or the time-out passed.
    std::optional<T> recv(std::stop_token stop = {},
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
      std::unique_lock lock(s_->mu);
      auto ready = [&] { return s_->sent || s_->dropped; };
      bool ok = timeout ? s_->cv.wait_for(lock, stop, *timeout, ready) : s_->cv.wait(lock, stop, ready);
      if (!ok || !s_->value) return std::nullopt;
      std::optional<T> out = std::move(s_->value);
      s_->value.reset();
      return out;
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace velk::core
