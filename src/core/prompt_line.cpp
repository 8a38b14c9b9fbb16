#include "core/prompt_line.hpp"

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
  std::string question;
  bool terminal = false;  // the prompt's output is a terminal
  bool on_line = false;   // the cursor stands after the question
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

// Every console_write and every prompt's own writes: one text at a time.
std::mutex& console_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void console_write(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(console_mutex());
  Open* open = g_open;
  const bool shared = open && stream && same_place(::fileno(stream), open->fd);
  if (shared && open->on_line) {
    write_all(open->fd, open->terminal ? kTakeDown : "\n");
    open->on_line = false;
  }
  if (stream) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  }
  // On a terminal the question is asked again below what came in between;
  // elsewhere its line stays ended.
  if (shared && open->terminal && !open->cut && !text.empty() && text.back() == '\n') {
    write_all(open->fd, open->question);
    open->on_line = true;
  }
}

void cut_open_prompt() {
  std::lock_guard lock(console_mutex());
  if (!g_open) return;
  if (g_open->on_line) write_all(g_open->fd, "\n");
  g_open->on_line = false;
  g_open->cut = true;
}

OpenPrompt::OpenPrompt(int fd, std::string_view text, std::string question) : fd_(fd) {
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
  g_open = new Open{fd, std::move(question), ::isatty(fd) != 0, true, false};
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
