#include "core/prompt_line.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velk::core {
namespace {

// The open prompt; guarded by console_mutex().
struct Open {
  int fd = -1;
  std::string again;  // written when the question is asked again
  bool terminal = false;  // the prompt's output is a terminal
  bool on_line = false;   // the cursor stands after the question
  bool again_shown = false;  // the question on the line was asked again, under its lines
  bool cut = false;       // a Ctrl-C ended the line; the question is not asked again
};
Open* g_open = nullptr;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // output errors never stop a prompt or a run
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether `a` and `b` show on the same screen or file.
bool same_place(int a, int b) {
  if (a == b) return true;
  if (::isatty(a) && ::isatty(b)) return true;
  struct stat sa{}, sb{};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Erases the question from the terminal line it stands on.
constexpr std::string_view kTakeDown = "\r\x1b[K";
// Erases the row above and moves there.
constexpr std::string_view kEraseRowAbove = "\x1b[A\x1b[K";

// The terminal rows that the whole lines of `text` take on `fd` (one row a
// line when the width is unknown); each character counts one column.
int rows_of_lines(int fd, std::string_view text) {
  winsize ws{};
  const std::size_t cols = ::ioctl(fd, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
  int rows = 0;
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    std::size_t width = 0;
    for (char c : text.substr(0, end)) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    rows += cols == 0 || width == 0 ? 1 : static_cast<int>((width + cols - 1) / cols);
  }
  return rows;
}

// Every console_write and every prompt's own writes: one text at a time.
std::mutex& console_mutex() {
  static std::mutex mu;
  return mu;
}

// The open prompt that shows where `fd` does, its question taken off its
// line; null when there is none. Under console_mutex().
Open* take_down_for(int fd) {
  Open* open = g_open;
  if (!open || fd < 0 || !same_place(fd, open->fd)) return nullptr;
  if (open->on_line) {
    if (open->terminal) {
      // A question asked again goes with the lines above it that say what
      // it decides: they are asked again with it below the next text.
      std::string down(kTakeDown);
      for (int rows = open->again_shown ? rows_of_lines(open->fd, open->again) : 0; rows > 0; --rows)
        down += kEraseRowAbove;
      write_all(open->fd, down);
    } else {
      write_all(open->fd, "\n");
    }
    open->on_line = false;
    open->again_shown = false;
  }
  return open;
}

// On a terminal the question is asked again below what came in between, once
// that ended its line; elsewhere its line stays ended. Under console_mutex().
void ask_again_after(Open* open, std::string_view written) {
  if (open && open->terminal && !open->cut && !written.empty() && written.back() == '\n') {
    write_all(open->fd, open->again);
    open->on_line = true;
    open->again_shown = true;
  }
}

}  // namespace

void console_write(std::FILE* stream, std::string_view text) {
  if (!stream) return;
  const int fd = ::fileno(stream);
  if (fd < 0) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    return;
  }
  std::lock_guard lock(console_mutex());
  Open* open = take_down_for(fd);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  ask_again_after(open, text);
}

ssize_t write_beside_prompt(int fd, std::string_view text) {
  std::lock_guard lock(console_mutex());
  Open* open = take_down_for(fd);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int error = errno;
  // Nothing written: the question goes back where it was.
  ask_again_after(open, n > 0 ? text.substr(0, static_cast<std::size_t>(n)) : std::string_view("\n"));
  errno = error;  // the caller reads the write's own error
  return n;
}

void cut_open_prompt() {
  std::lock_guard lock(console_mutex());
  if (!g_open) return;
  if (g_open->on_line) write_all(g_open->fd, "\n");
  g_open->on_line = false;
  g_open->cut = true;
}

OpenPrompt::OpenPrompt(int fd, std::string_view text, std::string again) : fd_(fd) {
  std::lock_guard lock(console_mutex());
  // On standard output, hold the stdio lock for the write and let buffered
  // text go first, so that nothing breaks into the prompt.
  const bool on_stdout = fd == STDOUT_FILENO;
  if (on_stdout) {
    flockfile(stdout);
    std::fflush(stdout);
  }
  write_all(fd, text);
  if (on_stdout) funlockfile(stdout);
  delete g_open;
  g_open = new Open{fd, std::move(again), ::isatty(fd) != 0, true, false, false};
}

OpenPrompt::~OpenPrompt() {
  std::lock_guard lock(console_mutex());
  if (g_open && g_open->fd == fd_) {
    delete g_open;
    g_open = nullptr;
  }
}

void OpenPrompt::close() {
  end_line();
  std::lock_guard lock(console_mutex());
  if (g_open && g_open->fd == fd_) {
    delete g_open;
    g_open = nullptr;
  }
}

void OpenPrompt::end_line(std::string_view answer, bool echoed) {
  std::lock_guard lock(console_mutex());
  if (!g_open || g_open->fd != fd_) return;
  if (g_open->on_line && !echoed) {
    std::string text(answer);
    text += "\n";
    write_all(fd_, text);
  }
  g_open->on_line = false;
}

bool OpenPrompt::terminal_echoes(int input) const {
  struct termios t{};
  if (!::isatty(input) || !::isatty(fd_) || ::tcgetattr(input, &t) != 0) return false;
  return (t.c_lflag & ECHO) != 0;
}

bool OpenPrompt::cut() const {
  std::lock_guard lock(console_mutex());
  return g_open && g_open->fd == fd_ && g_open->cut;
}

}  // namespace velk::core
