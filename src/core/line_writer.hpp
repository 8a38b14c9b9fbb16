// Lines for a descriptor that may stop taking them (a pipe nobody reads, a
// paused terminal), written so that the writer never waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>

namespace velk::core {

// Said in place of the lines dropped while the buffer was full, once the
// descriptor takes bytes again.
inline constexpr std::string_view kLinesNotShown = "\xE2\x80\xA6 {} lines not shown\n";
inline constexpr std::size_t kLineWriterCapacity = 64 * 1024;

// A bounded buffer in front of a descriptor, emptied by a thread of its own.
//
// `write` never waits for the descriptor: a text that fits is queued whole,
// one that does not is dropped whole and its lines counted. Once the
// descriptor takes bytes again, the count is said (kLinesNotShown) before the
// lines queued after the drop. The thread writes at most PIPE_BUF bytes after
// the descriptor polled writable, so it can stop while the descriptor is
// blocked; the descriptor's own flags are never changed (it may be shared
// with other processes). Its lines never land on the line of an open
// prompt that shows where the descriptor does (write_beside_prompt).
class LineWriter {
 public:
  explicit LineWriter(int fd, std::size_t capacity = kLineWriterCapacity);
  // close with a short wait for what is queued.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `text` (normally whole lines), or drops it when the buffer lacks
  // room. Callable from any thread; after close it drops.
  void write(std::string_view text);

  // A stdio stream over `write`: what a flush hands over is queued or
  // dropped as one text. Fully buffered: flush after each line or group of
  // lines. Valid until the writer is destroyed.
  std::FILE* stream();

  // Waits until what is queued has been written, at most `limit`, then
  // stops the thread; what is still queued is dropped. Later writes are
  // dropped. Safe to call twice.
  void close(std::chrono::milliseconds limit);

  // Lines dropped so far, said or not.
  std::size_t dropped_lines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velk::core
