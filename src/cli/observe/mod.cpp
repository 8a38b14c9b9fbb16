/*
 * Runs the full-screen terminal session: takes the terminal, loops over input, timers and signals,
 * and gives the terminal back. run loads the runs and the graph first, then calls take_terminal,
 * then event_loop, which draws a frame, sends its difference from the last one and waits in poll
 * for keys, signals or fork messages. Raw bytes pass through KeyDecoder and reach ObserveApp as
 * keys. What must be undone is kept in file-level globals, because the signal and terminate
 * handlers take no context of their own. Flags record what is currently taken, so restoring twice
 * does nothing the second time.
 */
#include "cli/observe/mod.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "cli/observe/ui.hpp"
#include "cli/stream_ref.hpp"
#include "cli/text.hpp"
#include "events/store/factory.hpp"

namespace velk::cli::observe {
namespace {

// In these sequences "h" switches a mode on and "l" switches it off, so hiding the cursor is the
// "l" form.
constexpr std::string_view kEnterAlt = "\x1b[?1049h";
constexpr std::string_view kLeaveAlt = "\x1b[?1049l";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

// `--run` naming no run: the text as given, made printable.
constexpr std::string_view kNoSuchRun = "no run has the id '{}'; `velk runs` lists the runs";
// Standard input or output is not a terminal (a pipe, a file, a service).
constexpr std::string_view kNeedsTerminal =
    "velk observe needs a terminal: its standard input and output must both be one";

// Length of a UTF-8 character from its lead byte: 0xC3 >> 5 is 0x6, so 2 bytes; 0xE2 >> 4 is 0xE,
// so 3. ASCII, stray continuation bytes and invalid leads count as 1, so a decoder moves forward
// on bad input too.
std::size_t utf8_len(unsigned char lead) {
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// write may take only part of the bytes, so the loop drops what was written and goes on with the
// rest. A false return leaves errno for the caller's message. The fatal-signal handler calls this
// too, so it must not allocate or lock.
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
// end the loop, std::terminate and fatal signals). Everything the restore
// touches is async-signal-safe: tcsetattr, write, and these flags.
struct termios g_saved{};
volatile std::sig_atomic_t g_raw = 0;     // raw mode is on
volatile std::sig_atomic_t g_screen = 0;  // the alternate screen is shown
std::terminate_handler g_prev_terminate = nullptr;
// Read end, then write end. Both are -1 while no SignalRoute is active, and poll skips a negative
// descriptor.
int g_signal_pipe[2] = {-1, -1};

// Called from normal code and from signal handlers, so errno is saved for the code that was
// interrupted. Each flag is cleared after its step: a signal arriving midway repeats the step
// instead of losing it, and a later call finds nothing to do.
void restore_terminal() {
  int saved = errno;
  if (g_raw) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_raw = 0;
  }
  if (g_screen) {
    write_all(STDOUT_FILENO, "\x1b[0m");
    write_all(STDOUT_FILENO, kLeaveAlt);
    write_all(STDOUT_FILENO, kShowCursor);
    g_screen = 0;
  }
  errno = saved;
}

// The terminal is given back before the previous handler runs, so what that handler prints lands
// on the normal screen. abort covers a previous handler that is null or returns; the SIGABRT it
// raises finds the flags already cleared.
void restore_terminal_hook() {
  restore_terminal();
  if (g_prev_terminate) g_prev_terminate();
  std::abort();
}

// Signals that end the process on a fault: the terminal is given back from
// the handler, the previous disposition put back and the signal raised again,
// so the process ends (or the earlier handler runs) as it would have.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// Entry i belongs to kFatalSignals[i].
struct sigaction g_fatal_prev[std::size(kFatalSignals)]{};
volatile std::sig_atomic_t g_fatal_installed = 0;
// The handlers run on an alternate stack: after a stack overflow the thread's
// own stack has no room left for them. Ours is set up only when the thread
// has none already.
alignas(16) char g_alt_stack[64 * 1024];
stack_t g_prev_alt_stack{};
bool g_own_alt_stack = false;

void on_fatal_signal(int sig) {
  restore_terminal();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_fatal_prev[i], nullptr);
  // Blocked until this handler returns; then it takes the previous course.
  ::raise(sig);
}

// Pairs with remove_fatal_handlers. A second call in between would save on_fatal_signal itself as
// the previous disposition, and raising the signal again would then come back here instead of
// ending the process.
void install_fatal_handlers() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t ours{};
    ours.ss_sp = g_alt_stack;
    ours.ss_size = sizeof g_alt_stack;
    g_own_alt_stack = ::sigaltstack(&ours, &g_prev_alt_stack) == 0;
  }
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &sa, &g_fatal_prev[i]);
  g_fatal_installed = 1;
}

// The dispositions go back before the alternate stack is withdrawn, so on_fatal_signal is no
// longer installed when its stack goes. A stack that the thread already had is left alone.
void remove_fatal_handlers() {
  if (!g_fatal_installed) return;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &g_fatal_prev[i], nullptr);
  g_fatal_installed = 0;
  if (g_own_alt_stack) ::sigaltstack(&g_prev_alt_stack, nullptr);
  g_own_alt_stack = false;
}

// Only hands the signal number to the loop.
void on_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // The pipe is non-blocking: when it is full the byte is dropped and the handler returns at once,
  // instead of hanging the process inside a signal handler.
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

struct SignalRoute {
  static constexpr int kSignals[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  struct sigaction old[std::size(kSignals)]{};
  bool ok = false;

  // If the pipe cannot be made, ok stays false and the signals keep their earlier dispositions;
  // the loop then still runs on keys, timers and fork messages.
  SignalRoute() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old[i]);
    ok = true;
  }
  // The old handlers return before the pipe is closed; in the other order a late signal could
  // write to a closed or reused descriptor.
  ~SignalRoute() {
    if (!ok) return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old[i], nullptr);
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
};

// A failed query or a zero size falls back to 80 by 24, so a frame has at least one cell.
std::pair<int, int> terminal_size() {
  struct winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

Result drain_forks(ObserveApp& app) {
  for (ForkMessage& msg : app.fork_channel->drain())
    if (auto r = app.on_fork_message(msg); !r) return r;
  return {};
}

// Fork messages that are waiting after one key are handled before the next key, even when a single
// read brought several keys.
Result handle_keys(ObserveApp& app, const std::vector<Key>& keys) {
  for (const Key& key : keys) {
    if (auto r = app.handle_key(key); !r) return r;
    if (auto r = drain_forks(app); !r) return r;
  }
  return {};
}

Result event_loop(ObserveApp& app) {
  using clock = std::chrono::steady_clock;
  std::unique_ptr<Buffer> prev;
  KeyDecoder decoder;
  std::optional<clock::time_point> escape_deadline;  // while bytes of a sequence are held back
  auto next_fast = clock::now() + std::chrono::milliseconds(500);
  auto next_slow = clock::now() + std::chrono::seconds(2);
  for (;;) {
    // The size is asked for in each turn, so a resize needs no handling beyond waking the loop:
    // the new frame differs in size from the last one and diff repaints the whole screen.
    auto [w, h] = terminal_size();
    auto frame = std::make_unique<Buffer>(w, h);
    draw(*frame, app);
    if (!write_all(STDOUT_FILENO, diff(prev.get(), *frame)))
      return std::unexpected(fmt::format("draw error: {}", std::strerror(errno)));
    prev = std::move(frame);
    // Tested after drawing, so the state that asked to quit is still shown once.
    if (app.quit) return {};

    auto now = clock::now();
    // The wait for the rest of a sequence is over: a held ESC now becomes the Esc key. Each timer
    // branch ends in continue, so its effect is drawn before the loop sleeps again.
    if (escape_deadline && now >= *escape_deadline) {
      escape_deadline.reset();
      if (auto r = handle_keys(app, decoder.flush()); !r) return r;
      continue;
    }
    // The next tick counts from now, not from the missed deadline, so a long pause is followed by
    // one tick and not by a burst.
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
    auto until = std::min(next_fast, next_slow);
    if (escape_deadline) until = std::min(until, *escape_deadline);
    // Rounded up: 0.4 ms left would otherwise become a timeout of 0, and the loop would spin and
    // redraw until the deadline passed.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    struct pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                            {g_signal_pipe[0], POLLIN, 0},
                            {app.fork_channel->wake_fd(), POLLIN, 0}};
    int n = ::poll(fds, 3, static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("input error: {}", std::strerror(errno)));
    }
    if (n == 0) continue;
    if (fds[1].revents & POLLIN) {
      unsigned char sigs[16];
      ssize_t got = ::read(g_signal_pipe[0], sigs, sizeof sigs);
      for (ssize_t i = 0; i < got; ++i)
        if (sigs[i] != SIGWINCH) return {};  // asked to end: leave cleanly
    }
    if (fds[2].revents & POLLIN) {
      if (auto r = drain_forks(app); !r) return r;
    }
    // poll reports POLLHUP and POLLERR unasked. Leaving them out would make it return at once in
    // every turn with nobody reading the cause.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[1024];
      ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(fmt::format("input error: {}", std::strerror(errno)));
      }
      if (got == 0) {  // end of input: what was held back is complete now
        if (auto r = handle_keys(app, decoder.flush()); !r) return r;
        return {};
      }
      if (auto r = handle_keys(app, decoder.feed(std::string_view(buf, static_cast<std::size_t>(got)))); !r) return r;
      // The deadline is set when bytes are first held back and is not moved by further bytes that
      // leave a sequence unfinished, so slow input cannot postpone it.
      if (!decoder.pending()) escape_deadline.reset();
      else if (!escape_deadline) escape_deadline = clock::now() + kEscapeWait;
    }
  }
}

}  // namespace

namespace {

// Decodes `b` from the start. With `hold`, an unfinished sequence at the end
// stops the decoding; the number of bytes decoded is returned in `used`.
std::vector<Key> decode(std::string_view b, bool hold, std::size_t& used) {
  std::vector<Key> keys;
  std::size_t i = 0;
  // Whether a UTF-8 character starting at `at` is cut by the end of `b`.
  auto cut_char = [&](std::size_t at) {
    return at < b.size() && utf8_len(static_cast<unsigned char>(b[at])) > b.size() - at;
  };
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0x1b) {
      if (i + 1 >= b.size()) {
        if (hold) break;
        keys.push_back(Key::of(KeyCode::Esc));
        ++i;
        continue;
      }
      char next = b[i + 1];
      if (next == '[' || next == 'O') {
        // The sequence ends at the first byte from 0x40 to 0x7e and the parameters before it are
        // skipped: ESC [ 1 ; 5 A counts as a plain Up, while ESC [ 3 ~ becomes Other.
        std::size_t j = i + 2;
        while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7e)) ++j;
        if (j >= b.size()) {
          if (hold) break;
          keys.push_back(Key::of(KeyCode::Other));
          i = b.size();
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
        // Only the first ESC is used up; the second may begin a sequence of its own.
        ++i;
        continue;
      }
      if (hold && cut_char(i + 1)) break;
      keys.push_back(Key::of(KeyCode::Other));  // Alt + key
      i = std::min(b.size(), i + 1 + utf8_len(static_cast<unsigned char>(next)));
      continue;
    }
    // The order of these tests matters: Enter, Tab and Backspace share their codes with Ctrl+m,
    // Ctrl+j, Ctrl+i and Ctrl+h and must be matched before the control range. In that range 0x03
    // gives 'a' + 2, which is Ctrl+c.
    if (c == '\r' || c == '\n') keys.push_back(Key::of(KeyCode::Enter));
    else if (c == '\t') keys.push_back(Key::of(KeyCode::Tab));
    else if (c == 0x7f || c == 0x08) keys.push_back(Key::of(KeyCode::Backspace));
    else if (c >= 0x01 && c <= 0x1a) keys.push_back(Key::ctrl_chr(U'a' + (c - 1)));
    else if (c < 0x20) keys.push_back(Key::of(KeyCode::Other));
    else {
      if (hold && cut_char(i)) break;
      std::size_t len = std::min(utf8_len(c), b.size() - i);
      // The lead byte keeps its payload bits and each following byte adds six. For C3 A9, len is
      // 2: C3 & 1F is 3, shifted to C0, and with 29 from the second byte gives E9, "é".
      char32_t cp = len == 1 ? c : (c & (0x7f >> len));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(b[i + k]) & 0x3f);
      keys.push_back(Key::chr(cp));
      i += len;
      continue;
    }
    ++i;
  }
  used = i;
  return keys;
}

}  // namespace

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  held_.append(bytes);
  std::size_t used = 0;
  // Decoding starts again from the first held byte, so a sequence split over several reads is seen
  // whole once its last byte is there.
  auto keys = decode(held_, true, used);
  held_.erase(0, used);
  return keys;
}

std::vector<Key> KeyDecoder::flush() {
  std::size_t used = 0;
  auto keys = decode(held_, false, used);
  held_.clear();
  return keys;
}

std::vector<Key> decode_keys(std::string_view b) {
  std::size_t used = 0;
  return decode(b, false, used);
}

std::expected<void, std::string> take_terminal() {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return std::unexpected(std::string(kNeedsTerminal));
  // The settings are saved before they are changed, and g_raw is set only once raw mode is on, so
  // a restore cannot apply settings that were never read.
  if (::tcgetattr(STDIN_FILENO, &g_saved) != 0)
    return std::unexpected(fmt::format("failed to enable raw mode: {}", std::strerror(errno)));
  struct termios raw = g_saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0)
    return std::unexpected(fmt::format("failed to enable raw mode: {}", std::strerror(errno)));
  g_raw = 1;
  install_fatal_handlers();
  if (!write_all(STDOUT_FILENO, kEnterAlt)) {
    // The text is taken first, since the calls that give the terminal back can change errno.
    std::string err = std::strerror(errno);
    give_terminal_back();
    return std::unexpected(fmt::format("failed to enter alternate screen: {}", err));
  }
  g_screen = 1;
  // Installed once and left in place. The test keeps a later take_terminal from storing
  // restore_terminal_hook as its own predecessor, which would make it call itself.
  if (!g_prev_terminate) g_prev_terminate = std::set_terminate(restore_terminal_hook);
  if (!write_all(STDOUT_FILENO, kHideCursor)) {
    std::string err = std::strerror(errno);
    give_terminal_back();
    return std::unexpected(fmt::format("failed to create terminal: {}", err));
  }
  return {};
}

void give_terminal_back() {
  restore_terminal();
  remove_fatal_handlers();
}

std::expected<void, std::string> run(const events::StoreBackend& backend, const std::filesystem::path& root,
                                     const std::optional<std::string>& run_id) {
  auto store = events::open_store_async(backend);
  if (!store) return std::unexpected(fmt::format("failed to open event store: {}", store.error().message()));
  ObserveApp app;
  app.project_root = root;
  app.event_store = *store;
  if (auto r = app.reload_runs(); !r) return r;
  if (run_id) {
    // The run as `velk runs` shows it, or a prefix, names its whole id.
    std::vector<std::string> ids;
    for (const RunSummary& run : app.run_summaries) ids.push_back(run.stream_id);
    std::sort(ids.begin(), ids.end());
    auto named = match_stream_ref(*run_id, ids);
    if (!named) return std::unexpected(named.error());
    if (!app.select_stream(*named)) return std::unexpected(fmt::format(fmt::runtime(kNoSuchRun), printable(*run_id)));
  }
  if (auto r = app.load_pipeline_graph(); !r) return r;
  // Taken after the loading steps, so their errors return while the normal screen is still shown.
  if (auto r = take_terminal(); !r) return r;

  std::expected<void, std::string> result;
  {
    // The inner block ends the signal routing before the terminal is given back, so a signal
    // during the wait for forks below takes its earlier course instead of filling a pipe that
    // nobody reads.
    SignalRoute signals;
    try {
      result = event_loop(app);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
  }
  give_terminal_back();
  // A fork still running is abandoned: asked to stop, waited for briefly.
  app.stop_fork_tasks(std::chrono::seconds(5));
  return result;
}

}  // namespace velk::cli::observe
