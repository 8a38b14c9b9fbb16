// The orchestrator: the gate every tool call passes before it runs. It records
// the call's intention, judges it (shell commands by the command policy, file
// access by the file contracts, sub-agent spawns by a person), records the
// verdict, and when a person must decide, asks through an ApprovalRequested
// event and waits for the decision event.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/project.hpp"
#include "core/uuid.hpp"
#include "events/bus.hpp"
#include "policy/command_policy.hpp"
#include "rezu/contracts.hpp"
#include "rezu/held_shell.hpp"
#include "rezu/intention.hpp"
#include "rezu/protected_reads.hpp"
#include "rezu/step_gate.hpp"

namespace velk::rezu {

inline constexpr std::string_view kOrchestratorSource = "orchestrator";
inline constexpr std::string_view kNoChannelName = "<none>";
inline constexpr std::chrono::seconds kDefaultApprovalTimeout{300};
// The shell-command reason quotes at most this many bytes of the command.
inline constexpr std::size_t kCommandReasonBytes = 100;
inline constexpr std::string_view kToolNeedsApproval = "Tool '{}' requires approval";

struct Verdict {
  enum class Kind { Approved, RequiresApproval, Denied };
  Kind kind = Kind::Approved;
  std::string reason;
  // Set when the reason had to cut the command: the whole command, carried
  // as the approval request's explanation.
  std::optional<std::string> explanation;
  // A file write: the file judged (see WriteTarget).
  std::optional<WriteTarget> write_target = {};
  // A shell command: the judge read it as leaving the shell's own words
  // alone (policy::leaves_session_words, its sourced files read in place).
  bool leaves_session_words = true;

  // "approved", "requires_approval: <reason>" or "denied: <reason>".
  std::string text() const;
};

struct ApprovalOutcome {
  enum class Kind { Approved, Denied, Rejected, NoApprovalChannel };
  Kind kind = Kind::Rejected;
  std::string reason;  // set for Denied
  // Approved by a person's decision, not by the policy or the contracts.
  bool by_person = false;
  // Rejected because the run stopped during the wait, not by a decision.
  bool interrupted = false;
  // A file write approved by a person: the file the person approved.
  std::optional<WriteTarget> write_target = {};
  // Rejected because the store refused a record of the judgement (the
  // intention, the verdict, the approval request): a call is never carried
  // out unless its judgement is stored.
  bool unrecorded = false;
  // Approved (by the policy or a person): whether the judge read the
  // command as leaving its shell's own words alone (Verdict). One that does
  // not makes what that shell says of itself unknown until it ends.
  bool leaves_session_words = true;
  bool operator==(const ApprovalOutcome&) const = default;
};

// The file-contract part of the orchestrator's settings.
using FileWriteSettings = config::FileWriteContract;

// Immutable after construction; shared by every evaluation.
class Orchestrator {
 public:
  // `project_root` anchors relative paths of the file contracts and of shell
  // redirections; `store_file`, the resolved event-store file, is protected
  // from writes with its -wal and -shm files, like the project's own files.
  // Reading one of `protected_reads` (absolute paths: the `.env` files the
  // engine's secrets came from) or a process's environment, by a file tool
  // or by any word of a shell command, needs a person ("Read of protected
  // path: <path>"), whatever the policy allows.
  Orchestrator(const FileWriteSettings& file_write, std::string project_root,
               std::shared_ptr<const policy::CommandPolicy> policy,
               std::optional<std::string> store_file = std::nullopt,
               std::vector<std::string> protected_reads = {});

  // `stop` ends a long look at the file tree early (the word then needs a
  // person). A shell command is judged where `shell` stands (none: a new
  // shell, in the project root).
  Verdict judge(const Intention& intention, std::stop_token stop = {}, const ShellStanding* shell = nullptr) const;

  const std::string& root() const { return root_; }

 private:
  // The command policy's verdict; an allowed command keeps it only when each
  // of its output redirections passes the file-write contract.
  // A file the command sources is read in place of its `.` (see
  // policy::with_sourced_texts), to kSourcedDepth levels; `sourced_left`
  // counts the files one judgment may still read, shared by the cases of a
  // value set first (none: this judgment's own count).
  Verdict judge_shell(const ExecuteShellCommand& shell, std::stop_token stop, const ShellStanding* standing,
                      int* sourced_left = nullptr) const;

  std::string root_;
  FileAccessContract files_;
  ProtectedReads reads_;
  std::shared_ptr<const policy::CommandPolicy> policy_;
};

struct OrchestratorHandle {
  std::shared_ptr<const Orchestrator> orchestrator;
  events::EventBusPtr bus;
};

struct EvaluateRequest {
  std::string stream_id;
  core::Uuid correlation_id;
  // The approval channel that is to ask a person; none: nobody can be asked.
  std::optional<std::string> approval_channel;
  std::chrono::milliseconds approval_timeout = kDefaultApprovalTimeout;
  // Set when the called tool is configured to need a person (its catalog
  // entry carries `requires_approval`): a verdict that would approve asks
  // instead, with the reason "Tool '<name>' requires approval". A denial
  // stays a denial.
  std::optional<std::string> tool_requiring_approval;
  // The call itself, tool name and arguments JSON text: a person asked about
  // it is shown it (tool_call_display) as the request's explanation, unless
  // the verdict brings its own (the whole command of a shell call).
  std::optional<std::pair<std::string, std::string>> tool_call;
  // The run's gate for the step that asks: every event of the evaluation
  // passes it. None: the events go straight to the handle's bus.
  StepGatePtr gate = nullptr;
  // Where the stream's shell stands, for a shell command: none, a new shell.
  std::optional<ShellStanding> shell_standing = {};
};

// Records, judges and, when needed, waits for a person's decision. Never
// fails: a record the store refuses (the intention, the verdict, the
// approval request) ends the evaluation at once with Rejected, marked
// unrecorded, so that nothing runs without its stored judgement. So does a
// person's decision that a channel of this process hands to the wait and the
// store refuses: the wait ends at once, the request stays open for the gate
// to close. The later records (the settling of a decision that came in, a
// timeout's denial) are tried and their refusal changes no outcome. When `stop` fires during the wait (the run stops or fails)
// the evaluation ends with Rejected (marked interrupted) and closes the request with
// ApprovalDenied {decided_by "orchestrator", reason "interrupted"}, unless a
// decision had already arrived. Through a run's gate: the request is opened
// with that denial as its closing event, so a run that ends while the request
// waits closes it before its end events; once the run is ending no request is
// made, and once it has ended nothing is recorded (both give Rejected, marked
// interrupted).
ApprovalOutcome evaluate(const OrchestratorHandle& handle, const Intention& intention,
                         const EvaluateRequest& request, std::stop_token stop = {});

}  // namespace velk::rezu
