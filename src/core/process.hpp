// Child processes: spawn a program with piped standard streams, read its
// output line by line (interruptible by a stop token), write to it, kill it
// and reap it.
//
// Every descriptor the parent keeps is close-on-exec, and the child closes
// every inherited descriptor above 2 before the program starts, so nothing
// the engine (or a library in it) has open leaks into a child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core {

// An operating-system error: its errno value and the text
// "<strerror text> (os error <n>)".
struct OsError {
  int code = 0;
  std::string message() const;
};
OsError last_os_error();

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The writing end of a pipe to a child. `write_all` may be called from
// several threads; callers that need whole frames serialise themselves.
class PipeWriter {
 public:
  explicit PipeWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  // Writes every byte (retrying short writes and EINTR). A write that
  // accepts zero bytes fails with EIO; a closed reader gives EPIPE (SIGPIPE
  // must be ignored, see core/signals.hpp). After close(): EBADF.
  std::expected<void, OsError> write_all(std::string_view data);
  void close();
  int fd() const { return fd_.get(); }

 private:
  std::mutex mu_;  // guards fd_: one write or close at a time
  UniqueFd fd_;
};

// Outcome of one `LineReader::read_line` or `read_chunk`. TooLong: the line
// under way has passed the reader's line limit (the reader is then spent).
enum class ReadStatus { Line, Eof, Stopped, Error, TooLong };

// Reads lines from a pipe through a buffer. One reader thread at a time.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024;

  // `max_line`: the longest line (in bytes, line feed not counted) that
  // `read_line` assembles; none: no limit.
  explicit LineReader(UniqueFd fd, std::optional<std::size_t> max_line = std::nullopt);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  struct Result {
    ReadStatus status = ReadStatus::Eof;
    // Line: the bytes up to the line feed (which is taken, not kept), or up
    // to the end of the stream for a last line without one.
    std::string line;
    OsError error;  // Error only
  };

  // Waits for the next line; returns Stopped promptly once `stop` fires
  // (bytes already buffered stay for the next call). A line longer than the
  // reader's limit gives TooLong without being held in memory whole.
  Result read_line(std::stop_token stop = {});
  // Waits for bytes and returns them, whatever they are (the status Line
  // with the bytes in `line`): the buffered ones first, else one read of at
  // most the buffer size. Eof at end of stream.
  Result read_chunk(std::stop_token stop = {});

  int fd() const { return fd_.get(); }

  // How a wait on several readers ended: `Ready` names the first reader
  // (by index) whose read_chunk returns without waiting.
  enum class WaitEnd { Ready, Stopped, Deadline, Error };
  struct WaitResult {
    WaitEnd end = WaitEnd::Stopped;
    std::size_t index = 0;
    OsError error;  // Error only
  };
  // Waits in one poll() until one of `readers` (null ones are skipped) has
  // bytes buffered or readable or is at its end, `deadline` passes, or
  // `stop` fires (through the first reader's wake descriptor). Every reader
  // is read by the calling thread only.
  static WaitResult wait_any(const std::vector<LineReader*>& readers, std::chrono::steady_clock::time_point deadline,
                             std::stop_token stop = {});
  // Whether read_chunk returns without waiting: bytes buffered, the end
  // seen, or the descriptor readable now (one poll that does not wait).
  bool ready_now();

 private:
  // Waits until the descriptor is readable and appends one read to the
  // buffer (or sets eof_): Line when it made progress.
  ReadStatus fill(std::stop_token stop, OsError& error);
  // wait_any found the descriptor ready; the next fill reads without a poll.
  bool readable_ = false;
  // The buffered bytes from the line's start up to `end`; the next line
  // starts at `next`.
  std::string take_line(std::size_t end, std::size_t next);

  UniqueFd fd_;
  UniqueFd wake_;  // eventfd written when a stop is requested
  std::optional<std::size_t> max_line_;
  std::string buf_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

// Socket (standard input only): a one-way socket pair instead of a pipe.
// Unlike a pipe's, its end cannot be opened again through /proc/PID/fd, so
// no process the child starts can write into what the parent sends it.
enum class Stdio { Pipe, Null, Inherit, Socket };

struct SpawnOptions {
  // The program: a path when it contains '/', otherwise looked up in the
  // child's PATH (the `env` map's PATH when a map is given, else the
  // engine's).
  std::string program;
  std::vector<std::string> args;  // arguments after the program name
  // The child's whole environment; none: the engine's environment, less the
  // variables named in `withheld_env`.
  std::optional<std::map<std::string, std::string>> env;
  std::vector<std::string> withheld_env;
  std::optional<std::string> cwd;  // none: the engine's current directory
  Stdio stdin_mode = Stdio::Pipe;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // Start the child as the leader of a new process group, so that it and
  // whatever it starts can be killed together; dropping the Child then kills
  // the whole group.
  bool own_process_group = false;
};

// Exit of a child: the exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};

// A running (or exited) child. Destroying it while the child still runs kills
// it (its group, when it has its own) with SIGKILL and reaps it; an exited
// child is reaped at the latest then.
// The methods may be called from any thread.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The piped streams; each can be taken once (null when not piped or taken).
  std::unique_ptr<PipeWriter> take_stdin();
  // `max_line`: see LineReader.
  std::unique_ptr<LineReader> take_stdout(std::optional<std::size_t> max_line = std::nullopt);
  std::unique_ptr<LineReader> take_stderr();

  // The exit status when the child has exited (reaping it), without waiting.
  std::optional<ExitStatus> try_wait();
  // Waits at most `limit` for the exit; none when still running.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Waits for the exit without limit.
  ExitStatus wait();
  // Waits at most `limit` for the child to exit without reaping it, so that
  // its process id (and group id) stays taken; true once it has exited.
  bool exited_within(std::chrono::milliseconds limit);
  // Sends `sig` unless the child has been reaped already.
  void kill(int sig);
  // Sends `sig` to the child's whole process group (a child started with
  // `own_process_group`), else to the child alone; nothing once reaped.
  void kill_group(int sig);
  bool own_process_group() const { return own_group_; }

 private:
  friend std::expected<std::unique_ptr<Child>, OsError> spawn(const SpawnOptions& opts);
  Child() = default;

  pid_t pid_ = -1;
  bool own_group_ = false;
  std::mutex mu_;  // guards reaping and the status
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// What is said when the process may open no more descriptors (EMFILE): the
// soft limit named, as `ulimit -n` shows it. Steps running at once hold a
// shell and a connection each, so a level wider than the limit allows meets it.
std::string descriptor_limit_text();

// Starts the program. Failure (program missing or not executable, working
// directory missing, out of resources) gives the operating-system error; no
// child is left behind.
std::expected<std::unique_ptr<Child>, OsError> spawn(const SpawnOptions& opts);

}  // namespace velk::core
