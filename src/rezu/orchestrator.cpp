#include "rezu/orchestrator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/replace.hpp"
#include "events/approval_waits.hpp"
#include "core/utf8.hpp"
#include "policy/command_collection.hpp"
#include "policy/input_names.hpp"
#include "policy/set_values.hpp"
#include "policy/sourced_files.hpp"
#include "rezu/call_display.hpp"

namespace velk::rezu {
namespace {

constexpr std::string_view kShellNeedsApproval = "Shell command requires approval: ";
constexpr std::string_view kSpawnNeedsApproval = "Sub-agent spawn requires approval";
constexpr std::string_view kReasonNoChannel = "no_approval_channel";
constexpr std::string_view kReasonTimeout = "timeout";
constexpr std::string_view kReasonInterrupted = "interrupted";
constexpr std::string_view kReasonChannelNotStarted = "channel_not_started";
// Why a call that needs a person was refused at once (the outcome's reason):
// the approval channel that was to ask did not start (its name, then its
// start's error).
constexpr std::string_view kChannelNotStarted = "approval channel '{}' did not start: {}";
constexpr std::string_view kWritesTo = "\nwrites to: {}";
// The decisions for one request: at most a few ever arrive.
constexpr std::size_t kDecisionQueueCapacity = 4;

Verdict from_write(WriteVerdict w) {
  switch (w.kind) {
    case WriteVerdict::Kind::Approved: return {Verdict::Kind::Approved, {}, {}};
    case WriteVerdict::Kind::Denied: return {Verdict::Kind::Denied, std::move(w.reason), {}};
    case WriteVerdict::Kind::RequiresApproval: break;
  }
  return {Verdict::Kind::RequiresApproval, std::move(w.reason), {}};
}

// Without a policy every command needs a person, as under a disabled one.
// The real command is judged, its targets where they lead on disk; the
// reason quotes its display form.
// With `read`, the policy's reading of the command (CommandPolicy::read).
Verdict judge_command(const policy::CommandPolicy* policy, const ExecuteShellCommand& shell,
                      const policy::PathLookup& paths, const policy::SessionView* session,
                      const policy::Collected* read = nullptr) {
  policy::PolicyDecision d = !policy ? policy::PolicyDecision::require_approval()
                             : read  ? policy->check(*read, shell.command, &paths, session)
                                     : policy->check(shell.command, &paths, session);
  const std::string& command = shell.shown();
  switch (d.kind) {
    case policy::PolicyDecision::Kind::Allow: return {Verdict::Kind::Approved, {}, {}};
    case policy::PolicyDecision::Kind::Deny: return {Verdict::Kind::Denied, std::move(d.reason), {}};
    case policy::PolicyDecision::Kind::RequireApproval: break;
  }
  std::string_view cut = core::is_valid_utf8(command)
                             ? core::truncate_utf8(command, kCommandReasonBytes)
                             : std::string_view(command).substr(0, kCommandReasonBytes);
  Verdict v{Verdict::Kind::RequiresApproval, std::string(kShellNeedsApproval) + std::string(cut), {}};
  if (cut.size() < command.size()) v.explanation = command;
  return v;
}

// How deep files that source files are judged, how many files one judgment
// reads at most over all its levels (files that each source several others
// would otherwise be judged their count to the depth's power times), and
// the bound of one file's text.
constexpr int kSourcedDepth = 4;
constexpr int kSourcedFiles = 16;
constexpr std::size_t kSourcedBytes = 64 * 1024;

// How many different files of names (xargs -a, tar -T) one judgment reads.
constexpr std::size_t kMaxLists = 8;

// The text of a regular file of at most kSourcedBytes that `path` leads to;
// none when it is not one or cannot be read.
std::optional<std::string> sourced_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::size_t>(st.st_size) <= kSourcedBytes) {
    std::string text(kSourcedBytes + 1, '\0');
    std::size_t got = 0;
    for (ssize_t n; got < text.size() && (n = ::read(fd, text.data() + got, text.size() - got)) > 0;) {
      got += static_cast<std::size_t>(n);
    }
    if (got <= kSourcedBytes) {
      text.resize(got);
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

constexpr std::string_view kRedirectOutside = "Redirection outside allowed paths: ";
constexpr std::string_view kHiddenTarget = "<target not shown>";
constexpr std::string_view kHiddenPath = "<path not shown>";

// Targets every command may write to.
bool is_harmless_device(std::string_view t) { return t == "/dev/null" || t == "/dev/stdout" || t == "/dev/stderr"; }

// A target whose place the shell decides only when it runs (a home
// directory, an expansion, a glob, braces), or a network connection.
bool is_unjudgeable_target(const policy::ShellWord& t) {
  return t.text.empty() || t.tilde || t.expands || t.glob || t.brace || t.text.starts_with("/dev/tcp/") ||
         t.text.starts_with("/dev/udp/");
}

}  // namespace

std::string Verdict::text() const {
  switch (kind) {
    case Kind::Approved: return "approved";
    case Kind::RequiresApproval: return "requires_approval: " + reason;
    case Kind::Denied: return "denied: " + reason;
  }
  return {};
}

Orchestrator::Orchestrator(const FileWriteSettings& file_write, std::string project_root,
                           std::shared_ptr<const policy::CommandPolicy> policy, std::optional<std::string> store_file,
                           std::vector<std::string> protected_reads)
    : root_(project_root),
      files_(file_write.allowed_dirs, file_write.deny_patterns, project_root, std::move(store_file)),
      reads_(std::move(protected_reads), project_root),
      policy_(std::move(policy)) {}

Verdict Orchestrator::judge_shell(const ExecuteShellCommand& written, std::stop_token stop,
                                  const ShellStanding* standing, int* sourced_left) const {
  // The command runs where the session's shell stands: relative paths (of
  // rules, reads and redirections) start there.
  const std::string& cwd = standing ? standing->cwd : root_;
  const policy::SessionView* session = standing ? &standing->view : nullptr;
  const ShellPathLookup paths(cwd);
  // Too long to read: a person decides.
  if (written.command.size() > policy::kMaxJudgedCommandBytes) {
    Verdict v = judge_command(nullptr, written, paths, session);
    v.leaves_session_words = false;
    return v;
  }
  const ProtectedReads reads = (standing ? reads_.from(cwd) : reads_).for_one_judgment();
  auto path_of = [&](const std::string& word) { return word.starts_with('/') ? word : cwd + "/" + word; };
  // The files the command sources are read in place of their `.`, as one
  // reading with the rest (a person decides one the judge cannot read, one
  // too deep, or one past the files a judgment reads).
  int files_left = kSourcedFiles;
  int& left = sourced_left ? *sourced_left : files_left;
  std::function<std::optional<policy::SourcedInPlace>(const std::string&, int)> read_at =
      [&](const std::string& word, int level) -> std::optional<policy::SourcedInPlace> {
    if (level >= kSourcedDepth || left <= 0) return std::nullopt;
    const auto text = sourced_text(path_of(word));
    if (!text) return std::nullopt;
    --left;
    return policy::with_sourced_texts(policy::joined_lines(*text).value_or(*text),
                                      [&, level](const std::string& w) { return read_at(w, level + 1); });
  };
  // The command is read once (the policy's reading, with the texts only its
  // refusing rules judge) for the rules and for all that is asked past
  // them; a command the files it sources change is read again as it then
  // stands.
  auto read_command = [&](std::string_view text) {
    return policy_ ? policy_->read(text) : policy::collect(text, nullptr);
  };
  policy::Collected reading = read_command(written.command);
  const policy::SourcedInPlace in_place =
      policy::with_sourced_texts(reading, written.command, [&](const std::string& w) { return read_at(w, 0); });
  ExecuteShellCommand shell = written;
  // A virtual environment's activation script the command makes first (no
  // file there yet): its text is the standard one, which puts the
  // environment's bin first on PATH.
  policy::SessionView with_sources;
  std::vector<std::string> made;
  for (const policy::SourcedFile& f : policy::sourced_files(reading)) {
    if (f.made_as_venv && !sourced_text(path_of(f.word))) made.push_back(f.word);
  }
  if (in_place.text != written.command) {
    shell.command = in_place.text;
    shell.display_command = written.shown();
    reading = read_command(shell.command);
  }
  if (!made.empty()) {
    with_sources = session ? *session : policy::SessionView{};
    with_sources.sourced.insert(with_sources.sourced.end(), made.begin(), made.end());
    with_sources.sourced_path = true;
    session = &with_sources;
  }
  Verdict verdict = judge_command(policy_.get(), shell, paths, session, &reading);
  if (verdict.kind == Verdict::Kind::Denied) return verdict;
  // A word that may open a protected file needs a person, whatever allowed
  // the command; the reason names the word as the display form writes it.
  // All of this (its words, input names, places and redirections) asks the
  // same reading, of what the shell runs; the display form is read once
  // when one is shown.
  const policy::Collected command_read = policy::only_whole(std::move(reading));
  std::optional<policy::Collected> shown_read;
  auto display_read = [&]() -> const policy::Collected& {
    if (!shown_read) shown_read = policy::collect(*shell.display_command, nullptr);
    return *shown_read;
  };
  std::optional<policy::Standing> standing_here;
  auto stands = [&]() -> const policy::Standing& {
    if (!standing_here) standing_here = policy::where_it_stands(command_read, shell.command, paths, session);
    return *standing_here;
  };
  const std::vector<policy::ShellWord> operands = policy::read_operands(command_read);
  // A word that only may (its value is decided when the shell runs) does not
  // replace the reason of a command that needs a person anyway.
  auto hit = reads.shell_read(operands, stop);
  // A relative word counts from each place a cd or launcher of the command
  // moves to as well, as the built-in rules count their targets.
  if (!hit || !hit->certain) {
    const std::vector<std::string>& dirs = stands().directories;
    for (std::size_t d = 1; d < dirs.size() && !(hit && hit->certain) && !stop.stop_requested(); ++d) {
      auto there = reads.from(dirs[d]).shell_read(operands, stop);
      if (there && (!hit || there->certain)) hit = there;
    }
  }
  // From a place only the shell or a launcher knows (find -execdir), a
  // relative name may be a protected file's there.
  if (!hit && stands().somewhere_unknown) {
    hit = reads.shell_read_from_anywhere(operands);
  }
  // Files a program reads names from are judged by the names in them; a
  // name it reads from what the judge cannot read now needs a person.
  const policy::InputNames input = policy::input_names(command_read);
  std::optional<std::size_t> list_hit;
  if (!(hit && hit->certain) && !input.lists.empty()) {
    const std::vector<std::string> dirs = policy::working_directories(command_read, shell.command, paths);
    // A list named again gives the same names; past kMaxLists lists, the
    // names are ones the judge has not read.
    std::vector<std::string_view> read;
    for (std::size_t l = 0; l < input.lists.size() && !list_hit && !stop.stop_requested(); ++l) {
      const std::string& list = input.lists[l].text;
      if (std::find(read.begin(), read.end(), list) != read.end()) continue;
      if (read.size() == kMaxLists) {
        if (!hit && verdict.kind == Verdict::Kind::Approved) list_hit = l;
        break;
      }
      read.push_back(list);
      for (const std::string& dir : dirs) {
        auto there = reads.from(dir).list_read(list, stop);
        if (there && (there->certain || (!hit && verdict.kind == Verdict::Kind::Approved))) {
          list_hit = l;
          break;
        }
      }
    }
  }
  if (list_hit) {
    std::string shown_list = input.lists[*list_hit].text;
    if (shell.display_command) {
      const policy::InputNames shown_input = policy::input_names(display_read());
      shown_list = shown_input.lists.size() == input.lists.size() ? shown_input.lists[*list_hit].text
                                                                   : std::string(kHiddenPath);
    }
    verdict = {Verdict::Kind::RequiresApproval, std::string(kReadProtected) + shown_list, shell.shown()};
  } else if (hit && (hit->certain || verdict.kind == Verdict::Kind::Approved)) {
    std::string shown_word = operands[hit->word].text;
    if (shell.display_command) {
      const std::vector<policy::ShellWord> shown = policy::read_operands(display_read());
      shown_word = shown.size() == operands.size() ? shown[hit->word].text : std::string(kHiddenPath);
    }
    verdict = {Verdict::Kind::RequiresApproval, std::string(kReadProtected) + shown_word, shell.shown()};
  }
  // Output redirections write files: each target must pass the file-write
  // contract, or the command waits for a person (or is refused by a pattern).
  // The real targets are judged; a reason names a target as the display form
  // of the command writes it (a target can hold an environment value).
  const std::vector<policy::ShellRedirection> redirections = policy::file_redirections(command_read);
  std::vector<policy::ShellRedirection> shown;
  if (shell.display_command) shown = policy::file_redirections(display_read());
  // A relative target opens from where the shell stands.
  auto judged_target = [&](const std::string& target) {
    return cwd == root_ || target.starts_with('/') ? target : cwd + "/" + target;
  };
  auto shown_reason = [&](std::size_t i, std::string reason) {
    if (!shell.display_command) return reason;
    const std::string real = judged_target(redirections[i].target.text);
    const std::string shown_text = i < shown.size() && shown.size() == redirections.size()
                                       ? shown[i].target.text
                                       : std::string(kHiddenTarget);
    return real.empty() ? reason : core::replace_all(reason, real, shown_text);
  };
  for (std::size_t i = 0; i < redirections.size(); ++i) {
    const policy::ShellWord& target = redirections[i].target;
    if (!target.unknown() && !target.glob && is_harmless_device(target.text)) continue;
    WriteVerdict w = is_unjudgeable_target(target)
                         ? WriteVerdict{WriteVerdict::Kind::RequiresApproval, std::string(kRedirectOutside) + target.text}
                         : files_.judge_redirect(judged_target(target.text));
    if (w.kind == WriteVerdict::Kind::Denied) return {Verdict::Kind::Denied, shown_reason(i, std::move(w.reason)), {}};
    if (w.kind == WriteVerdict::Kind::RequiresApproval && verdict.kind == Verdict::Kind::Approved) {
      // The person sees the whole command beside the reason.
      verdict = {Verdict::Kind::RequiresApproval, shown_reason(i, std::move(w.reason)), shell.shown()};
    }
  }
  if ((input.unknown || in_place.unread) && verdict.kind == Verdict::Kind::Approved) {
    verdict = judge_command(nullptr, shell, paths, session);
  }
  // What the shell says of itself later is evidence only while the judge
  // read all that ran in it.
  verdict.leaves_session_words = !in_place.unread && policy::leaves_session_words(command_read, shell.command, made);
  return verdict;
}

Verdict Orchestrator::judge(const Intention& intention, std::stop_token stop, const ShellStanding* shell) const {
  return std::visit(
      [&](const auto& v) -> Verdict {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ExecuteShellCommand>) {
          // A value the command sets first and then uses is judged as the
          // text naming it, in each case the shell may give it; the least
          // verdict stands, the person seeing the command as written.
          if (auto variants = policy::with_values_set_first(v.command)) {
            std::optional<Verdict> least;
            bool words_read = true;
            // The variants share the sourced files one judgment reads.
            int sourced_left = kSourcedFiles;
            for (const std::string& text : *variants) {
              ExecuteShellCommand as = v;
              as.command = text;
              if (!as.display_command) as.display_command = v.command;
              Verdict got = judge_shell(as, stop, shell, &sourced_left);
              if (got.kind == Verdict::Kind::Denied) return got;
              words_read = words_read && got.leaves_session_words;
              if (!least || (least->kind == Verdict::Kind::Approved && got.kind != Verdict::Kind::Approved)) {
                least = std::move(got);
              }
            }
            least->leaves_session_words = words_read;
            return std::move(*least);
          }
          return judge_shell(v, stop, shell);
        } else if constexpr (std::is_same_v<T, WriteFile>) {
          Verdict w = from_write(files_.judge_write(v.path));
          w.write_target = judged_write_target(v.path, root_);
          return w;
        } else if constexpr (std::is_same_v<T, ReadFile>) {
          if (reads_.protects_path(v.path)) return {Verdict::Kind::RequiresApproval, std::string(kReadProtected) + v.path, {}};
          return from_write(files_.judge_read(v.path));
        } else if constexpr (std::is_same_v<T, SpawnSubAgent>) {
          return {Verdict::Kind::RequiresApproval, std::string(kSpawnNeedsApproval), {}};
        } else {
          return {Verdict::Kind::Approved, {}, {}};
        }
      },
      intention.value());
}

ApprovalOutcome evaluate(const OrchestratorHandle& handle, const Intention& intention,
                         const EvaluateRequest& request, std::stop_token stop) {
  using events::ApprovalDenied;
  using events::ApprovalGranted;
  using events::ApprovalRequested;
  const StepGatePtr gate = request.gate ? request.gate : std::make_shared<OpenGate>(handle.bus);
  auto event = [&](events::EventKind kind) {
    events::Event e = events::Event::create(request.stream_id, std::move(kind), std::string(kOrchestratorSource));
    e.correlation_id = request.correlation_id;
    return e;
  };
  // A run that has ended takes nothing more of the call.
  auto ended = [](const StepGate::Passed& passed) {
    return !passed && passed.error() == GateRefusal::RunEnded;
  };
  const ApprovalOutcome interrupted{ApprovalOutcome::Kind::Rejected, {}, false, true};
  ApprovalOutcome unrecorded{ApprovalOutcome::Kind::Rejected, {}};
  unrecorded.unrecorded = true;
  // What the gate did not take: the run's end, or the store's refusal.
  auto not_taken = [&](const StepGate::Passed& passed) -> std::optional<ApprovalOutcome> {
    if (passed) return std::nullopt;
    return ended(passed) ? interrupted : unrecorded;
  };

  std::string tag(intention.kind_tag());
  if (auto no = not_taken(gate->record_event(
          event(events::IntentionEmitted{.intention_tag = tag, .intention_data = intention.serialize()}))))
    return *no;
  Verdict verdict =
      handle.orchestrator->judge(intention, stop, request.shell_standing ? &*request.shell_standing : nullptr);
  if (verdict.kind == Verdict::Kind::Approved && request.tool_requiring_approval) {
    verdict.kind = Verdict::Kind::RequiresApproval;
    verdict.reason = fmt::format(fmt::runtime(kToolNeedsApproval), *request.tool_requiring_approval);
    verdict.explanation.reset();
  }
  // The verdict is stored before anything is carried out.
  if (auto no = not_taken(gate->record_event(
          event(events::IntentionEvaluated{.intention_tag = tag, .verdict = verdict.text()}))))
    return *no;
  if (verdict.kind == Verdict::Kind::Approved) {
    ApprovalOutcome approved{ApprovalOutcome::Kind::Approved, {}};
    approved.leaves_session_words = verdict.leaves_session_words;
    return approved;
  }
  if (verdict.kind == Verdict::Kind::Denied) return {ApprovalOutcome::Kind::Denied, verdict.reason};

  if (!verdict.explanation && request.tool_call) {
    verdict.explanation = tool_call_display(request.tool_call->first, request.tool_call->second);
  }
  // A write whose path leads elsewhere than it reads shows where.
  if (const auto* write = std::get_if<WriteFile>(&intention.value());
      write && verdict.write_target && verdict.explanation &&
      verdict.write_target->real != join_normalized(handle.orchestrator->root(), write->path).text()) {
    *verdict.explanation += fmt::format(fmt::runtime(kWritesTo), verdict.write_target->real);
  }
  std::string approval_id = core::Uuid::new_v4().to_string();
  auto request_kind = [&](std::string channel) {
    return ApprovalRequested{.approval_id = approval_id,
                             .stream_id = request.stream_id,
                             .description = verdict.reason,
                             .explanation = verdict.explanation,
                             .channel = std::move(channel)};
  };
  auto denial = [&](std::string_view reason) {
    return event(ApprovalDenied{.approval_id = approval_id,
                                .stream_id = request.stream_id,
                                .decided_by = std::string(kOrchestratorSource),
                                .reason = std::string(reason)});
  };

  // Until its decision is stored, the request is known to be waited for
  // by a live process: no other process offers it or decides it.
  const events::ApprovalHold waiting =
      handle.bus->store() ? events::wait_for_approval(*handle.bus->store(), approval_id) : events::ApprovalHold();

  // A channel that did not start cannot ask anyone: the call ends at once,
  // naming it.
  std::optional<std::string> not_started;
  if (request.approval_channel)
    not_started = events::refuse_for_unstarted_channel(*handle.bus, *request.approval_channel);
  if (!request.approval_channel || not_started) {
    const std::string channel = request.approval_channel ? *request.approval_channel : std::string(kNoChannelName);
    const std::string_view reason = not_started ? kReasonChannelNotStarted : kReasonNoChannel;
    // Opened with its own denial: a request is never left without a decision.
    auto opened = gate->open_event(event(request_kind(channel)), denial(reason), StepGate::Opens::WithinCall);
    if (!opened) return opened.error() == GateRefusal::RunEnded ? interrupted : unrecorded;
    // A refused denial is the gate's to remember; the call is not run either way.
    (void)gate->settle_event(*opened, denial(reason));
    if (!not_started) return {ApprovalOutcome::Kind::NoApprovalChannel, {}};
    return {ApprovalOutcome::Kind::NoApprovalChannel,
            fmt::format(fmt::runtime(kChannelNotStarted), channel, *not_started)};
  }

  // Subscribe before the request is published, so that no answer is missed.
  // The subscription takes only the decisions for this very request: other
  // events of the same correlation (tool events of concurrent steps, their
  // own approvals) can never fill its queue and push the decision out.
  const core::Uuid& correlation = request.correlation_id;
  events::Subscription decisions = handle.bus->subscribe_correlation_matching(
      correlation,
      [approval_id](const events::Event& e) {
        if (const auto* g = e.kind.get_if<ApprovalGranted>()) return g->approval_id == approval_id;
        if (const auto* d = e.kind.get_if<ApprovalDenied>()) return d->approval_id == approval_id;
        return false;
      },
      kDecisionQueueCapacity);

  // A channel of this process hands its decision to this route, which
  // settles the request through the gate: once the run has ended (or the
  // request is settled) the decision is refused, never stored after the
  // run's end. Registered before the request is published, so that no
  // channel finds it without a route; until the ticket is known a decision
  // passes as a record of the run.
  // A decision the store refused ends the wait at once (`refused` wakes it):
  // the call is not run, and the gate has the refusal that fails the step.
  struct Slot {
    std::mutex mu;
    std::optional<StepGate::Ticket> ticket;
    std::stop_source refused;
  };
  auto slot = std::make_shared<Slot>();
  const events::DecisionRoutes::Registration route =
      handle.bus->decision_routes().add(approval_id, [gate, slot](events::Event decision) {
        std::optional<StepGate::Ticket> ticket;
        {
          std::lock_guard lock(slot->mu);
          ticket = slot->ticket;
        }
        const StepGate::Passed passed =
            ticket ? gate->settle_event(*ticket, std::move(decision)) : gate->record_event(std::move(decision));
        if (passed) return events::RouteResult::Recorded;
        if (passed.error() == GateRefusal::RunEnded) return events::RouteResult::Refused;
        slot->refused.request_stop();
        return events::RouteResult::Failed;
      });

  // Until it is settled, the run's end closes the request as a stop does.
  auto opened = gate->open_event(event(request_kind(*request.approval_channel)), denial(kReasonInterrupted),
                                 StepGate::Opens::WithinCall);
  if (!opened) return opened.error() == GateRefusal::RunEnded ? interrupted : unrecorded;
  const StepGate::Ticket ticket = *opened;
  {
    std::lock_guard lock(slot->mu);
    slot->ticket = ticket;
  }

  const auto deadline = std::chrono::steady_clock::now() + request.approval_timeout;
  // The wait ends on the run's stop or on a refused decision.
  const std::stop_callback forward_stop(stop, [slot] { slot->refused.request_stop(); });
  while (true) {
    auto got = decisions.recv(deadline, slot->refused.get_token());
    if (got.status == core::RecvStatus::Stopped && !stop.stop_requested()) {
      // The store refused the decision: the request stays open in the gate,
      // whose end closes it.
      decisions.close();
      return unrecorded;
    }
    if (got.status == core::RecvStatus::Stopped) {
      // The run stopped or failed: the request is closed, so that no later
      // start-up offers it again, unless a decision already came in.
      const bool decided = decisions.try_recv().has_value();
      decisions.close();
      (void)gate->settle_event(ticket, decided ? std::nullopt : std::optional(denial(kReasonInterrupted)));
      return interrupted;
    }
    if (got.status != core::RecvStatus::Value) break;
    const events::Event& e = **got.value;
    if (const auto* g = e.kind.get_if<ApprovalGranted>(); g && g->approval_id == approval_id) {
      (void)gate->settle_event(ticket, std::nullopt);
      ApprovalOutcome approved{ApprovalOutcome::Kind::Approved, {}, true, false, verdict.write_target};
      approved.leaves_session_words = verdict.leaves_session_words;
      return approved;
    }
    if (const auto* d = e.kind.get_if<ApprovalDenied>(); d && d->approval_id == approval_id) {
      (void)gate->settle_event(ticket, std::nullopt);
      // The run's end closed the request: nobody rejected it.
      if (d->decided_by == kOrchestratorSource && d->reason == kReasonInterrupted) return interrupted;
      return {ApprovalOutcome::Kind::Rejected, {}};
    }
  }
  decisions.close();
  (void)gate->settle_event(ticket, denial(kReasonTimeout));
  return {ApprovalOutcome::Kind::Rejected, {}};
}

}  // namespace velk::rezu
