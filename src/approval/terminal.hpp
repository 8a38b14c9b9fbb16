// The terminal approval channel: asks on standard output, reads the answer
// from standard input, one prompt at a time. While the stdin connector reads
// standard input as data, it asks on the controlling terminal (/dev/tty)
// instead, and denies with the reason "terminal_unavailable" when the
// process has none.
#pragma once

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
inline constexpr std::string_view kAnswerNotRecorded = "  (already decided elsewhere; this answer is not recorded)\n";

// Control characters (C0 including line breaks and tabs, DEL, C1) and every
// bidirectional control (embeddings, overrides, isolates and the marks
// U+200E, U+200F, U+061C) written as visible escapes, so that request texts
// cannot move the cursor, rewrite earlier lines, fake a prompt or show a
// command's characters in another order than they run; text that is not
// UTF-8 is shown lossily.
std::string terminal_safe(std::string_view text);

// The prompt's text, as written before the answer is read.
std::string prompt_text(std::string_view description, const std::optional<std::string>& explanation);

// True exactly when the answer line, trimmed and in small letters, is "y" or "yes".
bool is_approval_answer(std::string_view line);

class TerminalApprovalChannel : public ApprovalChannel {
 public:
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
