#include "approval/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "approval/service.hpp"
#include "core/prompt_line.hpp"
#include "core/stdin_claim.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "core/utf8.hpp"
#include "events/approval_waits.hpp"
#include "events/catch_up.hpp"

namespace velk::approval {

// State shared by the channel, its listener and every decide task.
struct TerminalApprovalChannel::Shared {
  std::string name;
  int input_fd;
  int output_fd;
  // The prompt lock: a ticket lock, so waiting requests are asked in the
  // order they arrived. `mu` guards next_ticket and serving.
  std::mutex mu;
  std::condition_variable_any cv;
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
  // Requests stamped before this were raised by an earlier process.
  core::Timestamp created = core::Timestamp::now();
};

namespace {

// Writes a line of the channel's own, never onto an open prompt's line.
void say(int fd, std::string_view text) {
  if (fd == STDOUT_FILENO) {
    core::console_write(stdout, text);
    return;
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // output errors never stop a prompt
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One line from `fd`, read byte by byte so that nothing past the line is
// taken from a shared input. None on a read error, at the end of input
// before any byte, or when `stop` is requested while waiting for input.
std::optional<std::string> read_line(int fd, std::stop_token stop) {
  std::string line;
  while (true) {
    // Wait in short slices so that a stop ends the prompt.
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 100);
    if (stop.stop_requested()) return std::nullopt;
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    line.push_back(c);
    if (c == '\n') return line;
  }
}

enum class Answer { Granted, Denied, NoTerminal, Stopped };

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The controlling terminal, opened for one prompt; closed with the object.
struct Terminal {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  ~Terminal() {
    if (fd >= 0) ::close(fd);
  }
};

// Set by `velk serve`: every prompt names its run.
std::atomic<bool> g_name_the_run{false};

Answer ask(const TerminalApprovalChannel::Shared& s, std::string_view description,
           const std::optional<std::string>& explanation, const PromptRun& run, std::stop_token stop) {
  int input = s.input_fd;
  int output = s.output_fd;
  // While the stdin connector reads standard input as data, the person is
  // asked on the terminal; without one there is nobody to ask.
  std::optional<Terminal> tty;
  if (input == STDIN_FILENO && core::standard_input_claimed()) {
    tty.emplace();
    if (tty->fd < 0) return Answer::NoTerminal;
    input = output = tty->fd;
  }
  // A request of an earlier run, or one of the runs serve keeps going, says
  // what it decides at once; every question asked again below other lines
  // says it too.
  const bool named = run.earlier_age || g_name_the_run.load();
  core::OpenPrompt open(output, prompt_text(description, explanation, named ? std::optional(run) : std::nullopt),
                        decides_line(description, run) + std::string(kPromptQuestion));
  std::optional<std::string> line = read_line(input, stop);
  if (stop.stop_requested()) {
    open.close();  // ends the prompt's line where it was asked
    // A request an earlier run left is still pending when this command ends.
    if (run.earlier_age) say(output, fmt::format(fmt::runtime(kLeftPending), age_text(kReplayMaxAge)));
    return Answer::Stopped;
  }
  // The answer shows on the prompt's line: typed, the terminal echoed it;
  // from a pipe or a file, it is written there.
  std::string shown = line ? terminal_safe(trim_line_end(*line)) : std::string();
  open.end_line(shown, line && open.terminal_echoes(input));
  if (!line || !core::is_valid_utf8(*line)) return Answer::Denied;
  return is_approval_answer(*line) ? Answer::Granted : Answer::Denied;
}

struct PendingPrompt {
  std::string approval_id;
  std::string stream_id;
  std::string description;
  std::optional<std::string> explanation;
  std::optional<core::Uuid> correlation_id;
  std::uint64_t ticket;
  core::Timestamp requested_at{};  // the request event's timestamp
};

// The run of a request: its pipeline from the first PipelineRequested of the
// request's stream, or of the run stream that a step's stream
// ("<run>:step:<id>") belongs to; its age when an earlier process raised it.
PromptRun prompt_run(const TerminalApprovalChannel::Shared& s, const events::EventBusPtr& bus,
                     const PendingPrompt& p) {
  PromptRun run;
  run.stream_id = p.stream_id;
  if (p.requested_at < s.created)
    run.earlier_age =
        std::chrono::seconds(std::max<std::int64_t>(0, core::Timestamp::now().seconds - p.requested_at.seconds));
  std::vector<std::string> streams{p.stream_id};
  if (auto step = p.stream_id.rfind(":step:"); step != std::string::npos && step > 0)
    streams.push_back(p.stream_id.substr(0, step));
  if (const auto store = bus->store()) {
    for (const std::string& stream : streams) {
      auto found = store->read_stream_page(stream, 1, events::PipelineRequested::kTag, 1);
      if (!found || found->empty()) continue;
      if (const auto* r = found->front().kind.get_if<events::PipelineRequested>()) {
        run.pipeline = r->pipeline;
        break;
      }
    }
  }
  return run;
}

// True when a decision on the request is already recorded: the run that
// asked stopped and closed it, or another channel decided it. Such a request
// is not asked, and an answer to it is not recorded as a second decision. A
// failed read counts as undecided.
bool already_decided(const events::EventBusPtr& bus, const PendingPrompt& p) {
  const auto store = bus->store();
  return store && decision_stored(*store, p.stream_id, p.approval_id);
}

// True when a run of another live process waits for the request: it is not
// asked here.
bool waited_elsewhere(const events::EventBusPtr& bus, const PendingPrompt& p) {
  const auto store = bus->store();
  return store && !events::approval_waited_here(p.approval_id) && events::approval_waited_for(*store, p.approval_id);
}

// Asks about one request when its turn comes and records the answer. A stop
// (the channel stopping) ends the wait or the prompt and records nothing: the
// request stays pending, to be offered again by the next start.
void decide(const std::shared_ptr<TerminalApprovalChannel::Shared>& s, const events::EventBusPtr& bus,
            const PendingPrompt& p, std::stop_token stop) {
  std::unique_lock lock(s->mu);
  if (!s->cv.wait(lock, stop, [&] { return s->serving == p.ticket; })) return;
  lock.unlock();
  if (!already_decided(bus, p) && !waited_elsewhere(bus, p)) {
    Answer answer = Answer::Denied;
    try {
      answer = ask(*s, p.description, p.explanation, prompt_run(*s, bus, p), stop);
    } catch (...) {
      answer = Answer::Denied;
    }
    // A prompt cut by the stop records nothing: the request stays pending.
    // The tasks behind this one are stopped too, so the turn stays here.
    if (answer == Answer::Stopped) return;
    if (already_decided(bus, p)) {
      say(s->output_fd, kAnswerNotRecorded);
    } else {
      events::Event e = decision_event(answer == Answer::Granted, p.approval_id, p.stream_id, "terminal:" + s->name,
                                       p.correlation_id);
      if (answer == Answer::NoTerminal) {
        if (auto* denied = e.kind.get_if<events::ApprovalDenied>()) denied->reason = std::string(kTerminalUnavailable);
      }
      // A request waited for in this process is settled through its run,
      // which refuses the answer once the run has ended.
      switch (hand_decision(bus, p.approval_id, std::move(e))) {
        case HandedDecision::Refused:
          say(s->output_fd, kAnswerNotRecorded);
          break;
        case HandedDecision::WaitedElsewhere:
          say(s->output_fd, kAnswerWaitedElsewhere);
          break;
        case HandedDecision::Failed:
          // The request stays pending; a run waiting for it here stops waiting.
          say(s->output_fd, kAnswerRefused);
          break;
        case HandedDecision::Recorded:
          break;
      }
    }
  }
  lock.lock();
  ++s->serving;
  lock.unlock();
  s->cv.notify_all();
}

}  // namespace

std::string terminal_safe(std::string_view in) {
  return core::escape_controls(in, core::LayoutControls::kEscape, core::DirectionMarks::kEscape);
}

std::string age_text(std::chrono::seconds age) {
  const std::int64_t s = std::max<std::int64_t>(0, age.count());
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  return fmt::format("{}h {:02}m", s / 3600, s % 3600 / 60);
}

std::string decides_line(std::string_view description, const PromptRun& run) {
  // A long description is cut on a character boundary: the line stays one
  // line of a terminal.
  const std::string_view kept = core::truncate_utf8(description, kDecidesDescriptionBytes);
  std::string shown = terminal_safe(kept);
  if (kept.size() < description.size()) shown += "\u2026";
  return run.pipeline ? fmt::format(fmt::runtime(kDecidesRunLine), terminal_safe(*run.pipeline),
                                    terminal_safe(run.stream_id), shown)
                      : fmt::format(fmt::runtime(kDecidesStreamLine), terminal_safe(run.stream_id), shown);
}

std::string prompt_text(std::string_view description, const std::optional<std::string>& explanation,
                        const std::optional<PromptRun>& run) {
  std::string out = "\n";
  out += kPromptHeader;
  out += "\n";
  if (run && run->earlier_age) out += fmt::format(fmt::runtime(kEarlierRunLine), age_text(*run->earlier_age));
  out += "  ";
  out += terminal_safe(description);
  out += "\n";
  if (explanation) {
    out += "  reason: ";
    out += terminal_safe(*explanation);
    out += "\n";
  }
  if (run) out += decides_line(description, *run);
  out += kPromptQuestion;
  return out;
}

void name_the_run_in_every_prompt(bool on) { g_name_the_run.store(on); }

bool is_approval_answer(std::string_view line) {
  auto space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  std::string lower(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "y" || lower == "yes";
}

TerminalApprovalChannel::TerminalApprovalChannel()
    : TerminalApprovalChannel(std::string(kTerminalChannelName), STDIN_FILENO, STDOUT_FILENO) {}

TerminalApprovalChannel::TerminalApprovalChannel(std::string name, int input_fd, int output_fd)
    : name_(std::move(name)), shared_(std::make_shared<Shared>()) {
  shared_->name = name_;
  shared_->input_fd = input_fd;
  shared_->output_fd = output_fd;
}

std::expected<ApprovalChannelHandle, std::string> TerminalApprovalChannel::start(events::EventBusPtr bus) {
  // Only the requests addressed to this channel; a burst of other events
  // cannot push one out.
  auto sub = std::make_shared<events::CatchUpSubscription>(bus, [name = name_](const events::Event& e) {
    const auto* req = e.kind.get_if<events::ApprovalRequested>();
    return req && req->channel == name;
  });
  std::shared_ptr<Shared> shared = shared_;
  core::Task listener([sub, shared, bus](std::stop_token stop) {
    // One task per request waiting for its turn or being asked; the listener
    // stops and joins them when it stops, so none outlives the channel.
    std::vector<core::Task> deciding;
    while (true) {
      auto got = sub->recv(std::nullopt, stop);
      std::erase_if(deciding, [](const core::Task& t) { return t.finished(); });
      if (got.status != core::RecvStatus::Value) break;
      const events::Event& e = **got.value;
      const auto* req = e.kind.get_if<events::ApprovalRequested>();
      if (!req || req->channel != shared->name) continue;
      PendingPrompt p{req->approval_id, req->stream_id, req->description, req->explanation, e.correlation_id, 0,
                      e.timestamp};
      {
        std::lock_guard lock(shared->mu);
        p.ticket = shared->next_ticket++;
      }
      deciding.push_back(core::Task::spawn(
          [shared, bus, p = std::move(p)](std::stop_token own) { decide(shared, bus, p, own); }));
    }
    for (core::Task& t : deciding) t.request_stop();
    for (core::Task& t : deciding) t.join_for(std::chrono::seconds(3));
  });
  ApprovalChannelHandle handle{name_, {}};
  handle.tasks.push_back(std::move(listener));
  return handle;
}

}  // namespace velk::approval
