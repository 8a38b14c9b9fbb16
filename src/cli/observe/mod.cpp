#include "cli/observe/mod.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <memory>

#include "cli/observe/ui.hpp"
#include "events/store/factory.hpp"

namespace velk::cli::observe {
namespace {

constexpr std::string_view kEnterAlt = "\x1b[?1049h";
constexpr std::string_view kLeaveAlt = "\x1b[?1049l";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

std::size_t utf8_len(unsigned char lead) {
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Terminal state for the restore paths (normal exit, errors, signals that
// end the loop, and std::terminate).
struct termios g_saved{};
volatile std::sig_atomic_t g_raw = 0;
std::terminate_handler g_prev_terminate = nullptr;
int g_signal_pipe[2] = {-1, -1};

void restore_terminal() {
  if (g_raw) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    g_raw = 0;
  }
  write_all(STDOUT_FILENO, kLeaveAlt);
  write_all(STDOUT_FILENO, kShowCursor);
}

void restore_terminal_hook() {
  restore_terminal();
  if (g_prev_terminate) g_prev_terminate();
  std::abort();
}

// Only hands the signal number to the loop.
void on_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

struct SignalRoute {
  static constexpr int kSignals[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  struct sigaction old[std::size(kSignals)]{};
  bool ok = false;

  SignalRoute() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old[i]);
    ok = true;
  }
  ~SignalRoute() {
    if (!ok) return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old[i], nullptr);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
};

std::pair<int, int> terminal_size() {
  struct winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

std::expected<void, std::string> drain_forks(ObserveApp& app) {
  while (!app.fork_inbox.empty()) {
    ForkMessage msg = std::move(app.fork_inbox.front());
    app.fork_inbox.pop_front();
    if (auto r = app.on_fork_message(msg); !r) return r;
  }
  return {};
}

std::expected<void, std::string> event_loop(ObserveApp& app) {
  using clock = std::chrono::steady_clock;
  std::unique_ptr<Buffer> prev;
  auto next_fast = clock::now() + std::chrono::milliseconds(500);
  auto next_slow = clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto [w, h] = terminal_size();
    auto frame = std::make_unique<Buffer>(w, h);
    draw(*frame, app);
    if (!write_all(STDOUT_FILENO, diff(prev.get(), *frame)))
      return std::unexpected(fmt::format("draw error: {}", std::strerror(errno)));
    prev = std::move(frame);
    if (app.quit) return {};

    auto now = clock::now();
    if (now >= next_slow) {
      next_slow = now + std::chrono::seconds(2);
      if (auto r = app.on_follow_tick(); !r) return r;
      continue;
    }
    if (now >= next_fast) {
      next_fast = now + std::chrono::milliseconds(500);
      if (auto r = app.on_fork_tick(); !r) return r;
      continue;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(next_fast, next_slow) - now);
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    int n = ::poll(fds, g_signal_pipe[0] >= 0 ? 2 : 1, static_cast<int>(wait.count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("input error: {}", std::strerror(errno)));
    }
    if (n > 0 && g_signal_pipe[0] >= 0 && (fds[1].revents & POLLIN)) {
      unsigned char sigs[16];
      ssize_t got = ::read(g_signal_pipe[0], sigs, sizeof sigs);
      for (ssize_t i = 0; i < got; ++i)
        if (sigs[i] != SIGWINCH) return {};  // asked to end: leave cleanly
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[1024];
      ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(fmt::format("input error: {}", std::strerror(errno)));
      }
      if (got == 0) return {};  // end of input
      for (const Key& key : decode_keys(std::string_view(buf, static_cast<std::size_t>(got)))) {
        if (auto r = app.handle_key(key); !r) return r;
        if (auto r = drain_forks(app); !r) return r;
      }
    }
  }
}

}  // namespace

std::vector<Key> decode_keys(std::string_view b) {
  std::vector<Key> keys;
  for (std::size_t i = 0; i < b.size();) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0x1b) {
      if (i + 1 >= b.size()) {
        keys.push_back(Key::of(KeyCode::Esc));
        ++i;
        continue;
      }
      char next = b[i + 1];
      if (next == '[' || next == 'O') {
        std::size_t j = i + 2;
        while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7e)) ++j;
        if (j >= b.size()) {
          keys.push_back(Key::of(KeyCode::Other));
          break;
        }
        switch (b[j]) {
          case 'A': keys.push_back(Key::of(KeyCode::Up)); break;
          case 'B': keys.push_back(Key::of(KeyCode::Down)); break;
          case 'C': keys.push_back(Key::of(KeyCode::Right)); break;
          case 'D': keys.push_back(Key::of(KeyCode::Left)); break;
          case 'Z': keys.push_back(Key::of(KeyCode::BackTab)); break;
          case 'M': keys.push_back(next == 'O' ? Key::of(KeyCode::Enter) : Key::of(KeyCode::Other)); break;
          default: keys.push_back(Key::of(KeyCode::Other)); break;
        }
        i = j + 1;
        continue;
      }
      if (next == 0x1b) {  // Esc pressed twice
        keys.push_back(Key::of(KeyCode::Esc));
        ++i;
        continue;
      }
      keys.push_back(Key::of(KeyCode::Other));  // Alt + key
      i += 1 + utf8_len(static_cast<unsigned char>(next));
      continue;
    }
    if (c == '\r' || c == '\n') keys.push_back(Key::of(KeyCode::Enter));
    else if (c == '\t') keys.push_back(Key::of(KeyCode::Tab));
    else if (c == 0x7f || c == 0x08) keys.push_back(Key::of(KeyCode::Backspace));
    else if (c >= 0x01 && c <= 0x1a) keys.push_back(Key::ctrl_chr(U'a' + (c - 1)));
    else if (c < 0x20) keys.push_back(Key::of(KeyCode::Other));
    else {
      std::size_t len = std::min(utf8_len(c), b.size() - i);
      char32_t cp = len == 1 ? c : (c & (0x7f >> len));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(b[i + k]) & 0x3f);
      keys.push_back(Key::chr(cp));
      i += len;
      continue;
    }
    ++i;
  }
  return keys;
}

std::expected<void, std::string> run(const events::StoreBackend& backend, const std::filesystem::path& root,
                                     const std::optional<std::string>& run_id) {
  auto store = events::open_store_async(backend);
  if (!store) return std::unexpected(fmt::format("failed to open event store: {}", store.error().message()));
  ObserveApp app;
  app.project_root = root;
  app.event_store = *store;
  if (auto r = app.reload_runs(); !r) return r;
  if (run_id) app.select_stream(*run_id);
  if (auto r = app.load_pipeline_graph(); !r) return r;

  if (::tcgetattr(STDIN_FILENO, &g_saved) != 0)
    return std::unexpected(fmt::format("failed to enable raw mode: {}", std::strerror(errno)));
  struct termios raw = g_saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0)
    return std::unexpected(fmt::format("failed to enable raw mode: {}", std::strerror(errno)));
  g_raw = 1;
  if (!write_all(STDOUT_FILENO, kEnterAlt)) {
    std::string err = std::strerror(errno);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    g_raw = 0;
    return std::unexpected(fmt::format("failed to enter alternate screen: {}", err));
  }
  if (!g_prev_terminate) g_prev_terminate = std::set_terminate(restore_terminal_hook);
  if (!write_all(STDOUT_FILENO, kHideCursor)) {
    std::string err = std::strerror(errno);
    restore_terminal();
    return std::unexpected(fmt::format("failed to create terminal: {}", err));
  }

  std::expected<void, std::string> result;
  {
    SignalRoute signals;
    try {
      result = event_loop(app);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
  }
  restore_terminal();
  return result;
}

}  // namespace velk::cli::observe
