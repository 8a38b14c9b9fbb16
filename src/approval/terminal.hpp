// The terminal approval channel: asks on standard output, reads the answer
// from standard input, one prompt at a time. While the stdin connector reads
// standard input as data, it asks on the controlling terminal (/dev/tty)
// instead, and denies with the reason "terminal_unavailable" when the
// process has none.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "approval/channel.hpp"

namespace velk::approval {

inline constexpr std::string_view kTerminalChannelName = "terminal";
inline constexpr std::string_view kPromptHeader = "--- approval required ----------------------------";
inline constexpr std::string_view kPromptQuestion = "  approve? [y/N]: ";
inline constexpr std::string_view kTerminalUnavailable = "terminal_unavailable";
// Written after an answer to a request that was decided while it was asked
// (its run stopped, or another channel decided): the answer is not recorded.
// Written when the command ends while a request an earlier run left waits
// for its answer here: how long the next start-up offers it again.
inline constexpr std::string_view kLeftPending =
    "  (not answered: the request stays pending; the next `velk run`, `velk resume` or `velk serve` of this "
    "project asks it again until it is {} old)\n";
inline constexpr std::string_view kAnswerNotRecorded = "  (already decided elsewhere; this answer is not recorded)\n";
// Written after an answer to a request that another live process waits for
// or is deciding at that moment: not recorded.
inline constexpr std::string_view kAnswerWaitedElsewhere =
    "  (another process waits for this request or is deciding it; this answer is not recorded)\n";
// Written after an answer the event store refused to record: the call it
// answers is not run (its run's step fails with the store's error).
inline constexpr std::string_view kAnswerRefused = "  (the event store refused this answer; it is not recorded)\n";

// Control characters (C0 including line breaks and tabs, DEL, C1) and every
// bidirectional control (embeddings, overrides, isolates and the marks
// U+200E, U+200F, U+061C) written as visible escapes, so that request texts
// cannot move the cursor, rewrite earlier lines, fake a prompt or show a
// command's characters in another order than they run; text that is not
// UTF-8 is shown lossily.
std::string terminal_safe(std::string_view text);

// Under the header of a prompt for a request that an earlier process raised
// and left undecided (offered again at this start): how long ago it was asked.
inline constexpr std::string_view kEarlierRunLine = "  left pending by an earlier run, asked {} ago\n";
// What an answer decides: the request's description (the command or tool),
// its pipeline when its stream records one, and the stream the decision
// lands on. Just above the question of a request served by `velk serve` or
// offered again from an earlier run, and above every question asked again
// below other lines.
inline constexpr std::string_view kDecidesRunLine = "  decides for pipeline '{}', stream '{}': {}\n";
inline constexpr std::string_view kDecidesStreamLine = "  decides for stream '{}': {}\n";
// How much of the description the decides line shows.
inline constexpr std::size_t kDecidesDescriptionBytes = 300;

// The run a request belongs to, as its prompt names it.
struct PromptRun {
  std::optional<std::string> pipeline;
  std::string stream_id;  // the request's stream
  // Set for a request an earlier process raised: how long ago.
  std::optional<std::chrono::seconds> earlier_age;
};

// "42s", "3m 07s", "2h 05m": how long ago, whole seconds.
std::string age_text(std::chrono::seconds age);

// The line saying what an answer to the request decides.
std::string decides_line(std::string_view description, const PromptRun& run);

// The prompt's text, as written before the answer is read. With `run` (a
// served or replayed request) it says what it decides above the question,
// and how old it is when an earlier run raised it.
std::string prompt_text(std::string_view description, const std::optional<std::string>& explanation,
                        const std::optional<PromptRun>& run = std::nullopt);

// Every prompt of the terminal channels of this process names its run (set
// by `velk serve`, whose runs go on side by side).
void name_the_run_in_every_prompt(bool on);

// True exactly when the answer line, trimmed and in small letters, is "y" or "yes".
bool is_approval_answer(std::string_view line);

class TerminalApprovalChannel : public ApprovalChannel {
 public:
  // A request whose event is older than the channel was raised by an
  // earlier process; its prompt names its run (PromptRun).
  // A channel named "terminal" on the process's standard streams.
  TerminalApprovalChannel();
  // `input_fd` and `output_fd` are used, never closed, by the channel.
  TerminalApprovalChannel(std::string name, int input_fd, int output_fd);

  const std::string& name() const override { return name_; }
  // Subscribes before returning, so every request published or delivered
  // afterwards reaches the channel. Cannot fail.
  std::expected<ApprovalChannelHandle, std::string> start(events::EventBusPtr bus) override;

  struct Shared;

 private:
  std::string name_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velk::approval
