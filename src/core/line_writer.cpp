#include "core/line_writer.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>

#include "core/prompt_line.hpp"
#include "core/task.hpp"

namespace velk::core {
namespace {

// How long one wait for the descriptor lasts before the stop is looked at.
constexpr int kPollSliceMs = 100;
// How long close waits for the thread once stopped (a write racing another
// writer of the same descriptor may still block; the thread is then left).
constexpr std::chrono::milliseconds kJoinWait{1000};
constexpr std::chrono::milliseconds kDestroyWait{500};

std::size_t lines_in(std::string_view text) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
}

}  // namespace

struct LineWriter::State {
  int fd = -1;
  std::size_t capacity = 0;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::string queued;       // bytes not yet written
  std::size_t unsaid = 0;   // lines dropped since the last note
  std::size_t dropped = 0;  // lines dropped in all
  bool closed = false;      // writes are dropped
  bool broken = false;      // the descriptor failed: nothing more is written
  std::FILE* file = nullptr;
  Task thread;

  void note_locked() {
    queued += fmt::format(fmt::runtime(kLinesNotShown), unsaid);
    unsaid = 0;
  }

  void write(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard lock(mu);
    if (closed || broken || queued.size() + text.size() > capacity) {
      const std::size_t n = lines_in(text);
      dropped += n;
      if (!closed && !broken) unsaid += n;
      return;
    }
    if (unsaid > 0) note_locked();
    queued.append(text);
    cv.notify_all();
  }

  // Waits until the descriptor takes bytes or the stop comes.
  bool writable(std::stop_token stop) const {
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, kPollSliceMs);
      if (r > 0) return true;  // also on an error: the write then says so
      if (r < 0 && errno != EINTR) return true;
    }
    return false;
  }

  void run(std::stop_token stop) {
    std::string chunk;
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queued.empty() || stop.stop_requested(); });
        if (stop.stop_requested()) return;
        chunk.assign(queued, 0, std::min<std::size_t>(queued.size(), PIPE_BUF));
      }
      if (!writable(stop)) return;
      const ssize_t n = write_beside_prompt(fd, chunk);
      std::lock_guard lock(mu);
      if (n > 0) {
        queued.erase(0, static_cast<std::size_t>(n));
        // Output moves again: what was dropped is said after what came before it.
        if (queued.empty() && unsaid > 0) note_locked();
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        broken = true;
        queued.clear();
        unsaid = 0;
      }
      cv.notify_all();
      if (broken) return;
    }
  }
};

LineWriter::LineWriter(int fd, std::size_t capacity) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->capacity = capacity;
  state_->thread = Task([s = state_](std::stop_token stop) { s->run(stop); });
}

LineWriter::~LineWriter() { close(kDestroyWait); }

void LineWriter::write(std::string_view text) { state_->write(text); }

std::FILE* LineWriter::stream() {
  std::lock_guard lock(state_->mu);
  if (state_->file == nullptr) {
    // Never closed: threads left running after the writer is gone may still
    // hold it; their writes are then dropped. The stream keeps the state.
    using Shared = std::shared_ptr<State>;
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
      (*static_cast<Shared*>(cookie))->write(std::string_view(data, size));
      return static_cast<ssize_t>(size);
    };
    io.close = [](void* cookie) -> int {
      delete static_cast<Shared*>(cookie);
      return 0;
    };
    auto* cookie = new Shared(state_);
    state_->file = fopencookie(cookie, "w", io);
    if (state_->file == nullptr) {
      delete cookie;
      return nullptr;
    }
    std::setvbuf(state_->file, nullptr, _IOFBF, 1 << 16);
  }
  return state_->file;
}

void LineWriter::close(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(state_->mu);
    if (state_->closed) return;
    state_->cv.wait_for(lock, limit, [&] { return state_->queued.empty() || state_->broken; });
    state_->closed = true;
    state_->thread.request_stop();  // under the lock: the thread cannot miss it
  }
  state_->cv.notify_all();
  state_->thread.join_for(kJoinWait);
}

std::size_t LineWriter::dropped_lines() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

}  // namespace velk::core
