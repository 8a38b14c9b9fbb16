// The terminal approval channel: asks on standard output, reads the answer
// from standard input, one prompt at a time. While the stdin connector reads
// standard input as data, it asks on the controlling terminal (/dev/tty)
// instead, and denies with the reason "terminal_unavailable" when the
// process has none.
#pragma once

#include <chrono>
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

// Control characters (C0 including line breaks and tabs, DEL, C1) and every
// bidirectional control (embeddings, overrides, isolates and the marks
// U+200E, U+200F, U+061C) written as visible escapes, so that request texts
// cannot move the cursor, rewrite earlier lines, fake a prompt or show a
// command's characters in another order than they run; text that is not
// UTF-8 is shown lossily.
std::string terminal_safe(std::string_view text);

// Under the header of a prompt for a request that an earlier process raised
// and left undecided (offered again at this start): the run it belongs to,
// its pipeline when its stream records one, and how long ago it was asked.
inline constexpr std::string_view kEarlierRunLine =
    "  left pending by an earlier run: pipeline '{}', stream '{}', asked {} ago\n";
inline constexpr std::string_view kEarlierStreamLine = "  left pending by an earlier run: stream '{}', asked {} ago\n";

// Where a request offered again comes from, as the prompt names it.
struct EarlierRequest {
  std::optional<std::string> pipeline;
  std::string stream_id;
  std::chrono::seconds age{0};
};

// "42s", "3m 07s", "2h 05m": how long ago, whole seconds.
std::string age_text(std::chrono::seconds age);

// The prompt's text, as written before the answer is read.
std::string prompt_text(std::string_view description, const std::optional<std::string>& explanation,
                        const std::optional<EarlierRequest>& earlier = std::nullopt);

// True exactly when the answer line, trimmed and in small letters, is "y" or "yes".
bool is_approval_answer(std::string_view line);

class TerminalApprovalChannel : public ApprovalChannel {
 public:
  // A request whose event is older than the channel was raised by an
  // earlier process; its prompt names its run (EarlierRequest).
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
