// `velk observe`: the full-screen browser of the runs in a project's store.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/observe/app.hpp"
#include "events/store/backend.hpp"

namespace velk::cli::observe {

// How long a lone ESC, or an unfinished escape sequence, at the end of a read
// waits for the rest of its bytes before it is taken as it stands.
inline constexpr std::chrono::milliseconds kEscapeWait{50};

// Keys from the bytes the terminal sent in raw mode. An unfinished sequence
// at the end of what was fed (a lone ESC, ESC "[" without its final byte, a
// cut UTF-8 character) is held back until more bytes arrive or flush().
class KeyDecoder {
 public:
  std::vector<Key> feed(std::string_view bytes);
  bool pending() const { return !held_.empty(); }
  // The held-back bytes as they stand: a lone ESC is the Esc key.
  std::vector<Key> flush();

 private:
  std::string held_;
};

// All of `bytes` at once; an escape byte with nothing after it is the Esc key.
std::vector<Key> decode_keys(std::string_view bytes);

// Takes the terminal on standard input and output: raw mode, the alternate
// screen, the cursor hidden. Until give_terminal_back, std::terminate or a
// fatal signal (SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL) gives it back first
// and then takes its previous course. The signal handlers run on an
// alternate signal stack of the calling thread, so a stack overflow there
// gives the terminal back too. On failure nothing stays taken.
std::expected<void, std::string> take_terminal();

// Gives back what take_terminal took and removes its fatal-signal handlers.
void give_terminal_back();

// Takes over the terminal (raw mode, alternate screen) until q, Esc, Ctrl+c,
// the end of input or SIGTERM/SIGHUP, and restores it on every way out; a
// fatal signal (SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL) restores it from
// the signal handler and then takes its previous course.
std::expected<void, std::string> run(const events::StoreBackend& backend, const std::filesystem::path& root,
                                     const std::optional<std::string>& run_id);

}  // namespace velk::cli::observe
