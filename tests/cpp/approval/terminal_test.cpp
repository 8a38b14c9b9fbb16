/*
 * Drives the terminal approval channel from outside, with pipes in place of the terminal. A
 * request published on the test bus comes out of the channel as prompt text on one pipe, the
 * answer goes in through the other, and the decision is seen as an event on a subscription or in
 * the stored stream. Each test starts the channel before it publishes or replays a request, and
 * waits for prompt text before it types, so an answer meets the question it is meant for. The bus
 * and the pipes are declared before the channel and so outlive it, and a handle is stopped before
 * its channel goes out of scope.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "../rezu/test_bus.hpp"
#include "approval/service.hpp"
#include "approval/terminal.hpp"

using namespace std::chrono_literals;
using namespace velk;

namespace {

// A pipe pair standing in for a terminal: the test writes answers into
// `in` and reads the prompts from `out`.
class FakeTerminal {
 public:
  FakeTerminal() {
    EXPECT_EQ(pipe2(in_, O_CLOEXEC), 0);
    // Non-blocking, so that a read with nothing to fetch returns at once and read_until can keep
    // to its deadline. The input pipe stays blocking, so a reader there waits until an answer or
    // the end of input comes.
    EXPECT_EQ(pipe2(out_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  ~FakeTerminal() {
    close_input();
    for (int fd : {in_[0], out_[0], out_[1]}) close(fd);
  }
  int input_fd() const { return in_[0]; }
  int output_fd() const { return out_[1]; }
  // The assertion leaves only this function on failure, not the calling test. Empty text is fine:
  // a write of zero bytes returns 0, which matches the size.
  void type(std::string_view text) { ASSERT_EQ(write(in_[1], text.data(), text.size()), ssize_t(text.size())); }
  // Gives the reading side end of input. The -1 makes a second call harmless, which the destructor
  // needs when a test has already closed this end.
  void close_input() {
    if (in_[1] >= 0) close(in_[1]);
    in_[1] = -1;
  }
  // Everything printed so far, after waiting up to `limit` for `needle`.
  std::string read_until(std::string_view needle, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (printed_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_[0], POLLIN, 0};
      // Short waits of 20 ms let the loop look at the deadline again even when nothing is printed.
      poll(&p, 1, 20);
      char buf[4096];
      // With no data the result is -1, or 0 once the writing end is closed; both just lead to
      // another round.
      ssize_t n = read(out_[0], buf, sizeof buf);
      if (n > 0) printed_.append(buf, static_cast<std::size_t>(n));
    }
    return printed_;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string printed_;
};

// The event is filed under the stream pipeline-x, while the request inside it names
// pipeline-x:step:a. The two differ on purpose of the checks below: decisions are expected on the
// stream named in the request.
events::Event request_event(const std::string& id, const std::string& channel, std::string description,
                            std::optional<std::string> explanation, const core::Uuid& correlation) {
  auto e = events::Event::create("pipeline-x", events::ApprovalRequested{.approval_id = id,
                                                                         .stream_id = "pipeline-x:step:a",
                                                                         .description = std::move(description),
                                                                         .explanation = std::move(explanation),
                                                                         .channel = channel},
                                 "orchestrator");
  e.correlation_id = correlation;
  return e;
}

bool is_decision(const events::Event& e) {
  return e.kind.is<events::ApprovalGranted>() || e.kind.is<events::ApprovalDenied>();
}

}  // namespace

TEST(TerminalChannel, AnswersMapToDecisions) {
  struct Row {
    std::string typed;
    bool granted;
  };
  // Blanks, tabs and line ends around the answer are ignored, as is case, and what remains must be
  // exactly y or yes. So "\tYES\r\n" grants, while "ye" and "yes please" deny. "Yes" has no line
  // feed and is ended by the close, and the last row is end of input with nothing typed, which
  // denies.
  const Row rows[] = {{"y\n", true},        {"  Y \n", true},  {"yes\n", true},      {"\tYES\r\n", true},
                      {"Yes", true},        {"ye\n", false},   {"yes please\n", false}, {"ok\n", false},
                      {"n\n", false},       {"\n", false},     {"y\xff\n", false},    {"", false}};
  for (const Row& row : rows) {
    // Each row needs its own bus and pipes, because closing the input ends it for good.
    velk::testing::TestBus tb;
    FakeTerminal term;
    approval::TerminalApprovalChannel channel("console", term.input_fd(), term.output_fd());
    auto handle = channel.start(tb.bus());
    ASSERT_TRUE(handle);
    // Subscribed before the request is published, so the decision cannot be made before the watch
    // exists.
    auto watch = tb.bus()->subscribe();
    core::Uuid corr = core::Uuid::new_v4();
    ASSERT_TRUE(tb.bus()->publish(request_event("a1", "console", "run it", std::nullopt, corr)));
    term.read_until("approve? [y/N]: ");
    term.type(row.typed);
    term.close_input();  // also ends answers without a line feed
    auto decision = velk::testing::wait_for(watch, is_decision);
    ASSERT_TRUE(decision) << row.typed;
    EXPECT_EQ(decision->kind.is<events::ApprovalGranted>(), row.granted) << row.typed;
    approval::stop_approval_channels(std::move(*handle));
  }
}

TEST(TerminalChannel, DecisionEventAndPromptText) {
  velk::testing::TestBus tb;
  FakeTerminal term;
  approval::TerminalApprovalChannel channel("terminal", term.input_fd(), term.output_fd());
  auto handle = channel.start(tb.bus());
  ASSERT_TRUE(handle);
  auto watch = tb.bus()->subscribe();
  core::Uuid corr = core::Uuid::new_v4();
  // Other channels' requests, also one differing only in case, are not asked.
  ASSERT_TRUE(tb.bus()->publish(request_event("x1", "Terminal", "no", std::nullopt, corr)));
  ASSERT_TRUE(tb.bus()->publish(request_event("a1", "terminal", "Shell command requires approval: printf '\x1b[2J'\r",
                                              std::string("printf '\x1b[2J'\rok\x7f \xc2\x9b\nfake line"), corr)));
  std::string printed = term.read_until("approve? [y/N]: ");
  EXPECT_EQ(printed,
            "\n--- approval required ----------------------------\n"
            "  Shell command requires approval: printf '\\x1b[2J'\\r\n"
            "  reason: printf '\\x1b[2J'\\rok\\x7f \\u{9b}\\nfake line\n"
            "  approve? [y/N]: ");
  term.type("y\n");
  auto decision = velk::testing::wait_for(watch, is_decision);
  ASSERT_TRUE(decision);
  const auto& g = *decision->kind.get_if<events::ApprovalGranted>();
  EXPECT_EQ(g.approval_id, "a1");
  EXPECT_EQ(g.stream_id, "pipeline-x:step:a");
  EXPECT_EQ(g.decided_by, "terminal:terminal");
  EXPECT_FALSE(g.reason);
  EXPECT_EQ(decision->stream_id, "pipeline-x:step:a");
  EXPECT_EQ(decision->correlation_id, corr);
  EXPECT_EQ(decision->source, "approval_channel");
  EXPECT_FALSE(decision->causation_id);
  approval::stop_approval_channels(std::move(*handle));
  EXPECT_EQ(approval::prompt_text("d", std::nullopt),
            "\n--- approval required ----------------------------\n  d\n  approve? [y/N]: ");
}

// A request an earlier process left undecided, offered again at this start,
// says how old it is and what it decides (its pipeline when its stream
// records one, its stream, its description); one raised after the start does
// not.
TEST(TerminalChannel, AReplayedRequestNamesItsRun) {
  struct Case {
    std::string request_stream;
    bool with_run;  // the run's PipelineRequested is in the store
    std::string decides;
  };
  const Case cases[] = {
      {"pipeline-p-1:step:a", true, "  decides for pipeline 'p', stream 'pipeline-p-1:step:a': rm x\n"},
      {"pipeline-p-1", true, "  decides for pipeline 'p', stream 'pipeline-p-1': rm x\n"},
      {"chat\x1b[2J", false, "  decides for stream 'chat\\x1b[2J': rm x\n"},
  };
  for (const Case& c : cases) {
    velk::testing::TestBus tb;
    // 195 seconds back is 3m 15s, the age the prompt has to show.
    const auto then = core::Timestamp{core::Timestamp::now().seconds - 195, 0};
    if (c.with_run) {
      auto run = events::Event::create("pipeline-p-1", events::PipelineRequested{"p", {}}, "engine");
      run.timestamp = then;
      // Appended straight to the store, before the channel starts, so the request reaches the
      // channel only through the replay below.
      ASSERT_TRUE(tb.store().append(run));
    }
    auto asked = events::Event::create(c.request_stream,
                                       events::ApprovalRequested{.approval_id = "old", .stream_id = c.request_stream,
                                                                 .description = "rm x", .channel = "terminal"},
                                       "orchestrator");
    asked.timestamp = then;
    ASSERT_TRUE(tb.store().append(asked));

    FakeTerminal term;
    approval::TerminalApprovalChannel channel("terminal", term.input_fd(), term.output_fd());
    auto handle = channel.start(tb.bus());
    ASSERT_TRUE(handle);
    auto replayed = approval::replay_pending_approvals(tb.bus(), approval::kReplayMaxAge);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->redelivered, std::vector<std::string>{"old"});
    std::string printed = term.read_until("approve? [y/N]: ");
    // The age goes on while the test runs: "3m 15s" or somewhat more.
    const auto at = printed.find("asked 3m ");
    ASSERT_NE(at, std::string::npos) << printed;
    // "asked 3m " is 9 characters long, so the two digits of the seconds begin at offset 9. They
    // are checked to be at least 15 and then set to 15, so that the whole prompt can be compared
    // exactly.
    EXPECT_GE(std::stoi(printed.substr(at + 9, 2)), 15) << printed;
    printed.replace(at + 9, 2, "15");
    EXPECT_EQ(printed, "\n--- approval required ----------------------------\n"
                       "  left pending by an earlier run, asked 3m 15s ago\n  rm x\n" +
                           c.decides + "  approve? [y/N]: ");
    term.type("n\n");

    // A request of this process is asked as it stands.
    ASSERT_TRUE(tb.bus()->publish(request_event("new", "terminal", "ls", std::nullopt, core::Uuid::new_v4())));
    // The needle includes the description, because the prompt line alone is already in the
    // gathered text from the first question.
    printed = term.read_until("  ls\n  approve? [y/N]: ");
    EXPECT_TRUE(printed.ends_with("\n--- approval required ----------------------------\n  ls\n  approve? [y/N]: "))
        << printed;
    term.type("n\n");
    approval::stop_approval_channels(std::move(*handle));
  }
  // Below a minute only seconds are shown, then minutes with two-digit seconds, and from hours on
  // the seconds are dropped: 11109 seconds give "3h 05m".
  EXPECT_EQ(approval::age_text(std::chrono::seconds(59)), "59s");
  EXPECT_EQ(approval::age_text(std::chrono::seconds(60)), "1m 00s");
  EXPECT_EQ(approval::age_text(std::chrono::seconds(3 * 3600 + 5 * 60 + 9)), "3h 05m");
  // A long description is cut on a character boundary in the decides line.
  const std::string long_description = std::string(approval::kDecidesDescriptionBytes - 1, 'x') + "\xc3\xa9tail";
  EXPECT_EQ(approval::decides_line(long_description, approval::PromptRun{.pipeline = {}, .stream_id = "s"}),
            "  decides for stream 's': " + std::string(approval::kDecidesDescriptionBytes - 1, 'x') + "\u2026\n");
}

// Stopping the channel ends an open prompt and the waits behind it: nothing
// is recorded for them, no task of the channel outlives the stop, and the
// next start offers both requests again.
TEST(TerminalChannel, AStopEndsOpenPromptsAndRecordsNothing) {
  velk::testing::TestBus tb;
  FakeTerminal term;
  {
    approval::TerminalApprovalChannel channel("terminal", term.input_fd(), term.output_fd());
    auto handle = channel.start(tb.bus());
    ASSERT_TRUE(handle);
    ASSERT_TRUE(tb.bus()->publish(request_event("first", "terminal", "ls", std::nullopt, core::Uuid::new_v4())));
    ASSERT_TRUE(tb.bus()->publish(request_event("second", "terminal", "pwd", std::nullopt, core::Uuid::new_v4())));
    // Makes sure the first question is open when the stop comes, with the second request still
    // waiting behind it.
    term.read_until("  ls\n  approve? [y/N]: ");
    approval::stop_approval_channels(std::move(*handle));
  }
  // The stop ends the open prompt line with a line feed. That the text ends there also shows that
  // the second request was not printed after it.
  EXPECT_TRUE(term.read_until("approve? [y/N]: \n", 1s).ends_with("  ls\n  approve? [y/N]: \n"));
  // Both streams are searched: the one the requests were filed under and the one they name, where
  // a decision would go.
  for (const char* stream : {"pipeline-x", "pipeline-x:step:a"}) {
    for (const auto& e : tb.stream(stream)) EXPECT_FALSE(is_decision(e)) << e.kind.kind_tag();
  }

  approval::TerminalApprovalChannel again("terminal", term.input_fd(), term.output_fd());
  auto handle = again.start(tb.bus());
  ASSERT_TRUE(handle);
  auto replayed = approval::replay_pending_approvals(tb.bus(), approval::kReplayMaxAge);
  ASSERT_TRUE(replayed);
  std::vector<std::string> offered = replayed->redelivered;
  // Sorted because the order in which the requests are offered again is not part of this check.
  std::ranges::sort(offered);
  EXPECT_EQ(offered, (std::vector<std::string>{"first", "second"}));
  approval::stop_approval_channels(std::move(*handle));
}

TEST(TerminalChannel, ConcurrentRequestsAreAskedOneAfterTheOther) {
  velk::testing::TestBus tb;
  FakeTerminal term;
  approval::TerminalApprovalChannel channel("terminal", term.input_fd(), term.output_fd());
  auto handle = channel.start(tb.bus());
  ASSERT_TRUE(handle);
  auto watch = tb.bus()->subscribe();
  core::Uuid corr = core::Uuid::new_v4();
  ASSERT_TRUE(tb.bus()->publish(request_event("first", "terminal", "first request", std::nullopt, corr)));
  ASSERT_TRUE(tb.bus()->publish(request_event("second", "terminal", "second request", std::nullopt, corr)));
  std::string printed = term.read_until("first request");
  // While the first question is open, the second is not printed.
  printed = term.read_until("second request", 200ms);
  EXPECT_EQ(printed.find("second request"), std::string::npos);
  term.type("y\n");
  auto d1 = velk::testing::wait_for(watch, is_decision);
  ASSERT_TRUE(d1);
  EXPECT_TRUE(d1->kind.is<events::ApprovalGranted>());
  EXPECT_EQ(d1->kind.get_if<events::ApprovalGranted>()->approval_id, "first");
  printed = term.read_until("second request");
  EXPECT_NE(printed.find("second request"), std::string::npos);
  term.type("n\n");
  auto d2 = velk::testing::wait_for(watch, is_decision);
  ASSERT_TRUE(d2);
  ASSERT_TRUE(d2->kind.is<events::ApprovalDenied>());
  EXPECT_EQ(d2->kind.get_if<events::ApprovalDenied>()->approval_id, "second");
  approval::stop_approval_channels(std::move(*handle));
}

TEST(TerminalChannel, RequestsDecidedElsewhereAreNotAskedNorDecidedAgain) {
  velk::testing::TestBus tb;
  FakeTerminal term;
  approval::TerminalApprovalChannel channel("terminal", term.input_fd(), term.output_fd());
  auto handle = channel.start(tb.bus());
  ASSERT_TRUE(handle);
  auto watch = tb.bus()->subscribe();
  core::Uuid corr = core::Uuid::new_v4();
  // Builds a denial as the orchestrator would record it, on the stream the request names, so that
  // the channel finds the request already decided.
  auto closed = [&](const std::string& id) {
    auto e = events::Event::create(
        "pipeline-x:step:a",
        events::ApprovalDenied{.approval_id = id, .stream_id = "pipeline-x:step:a", .decided_by = "orchestrator",
                               .reason = std::string("interrupted")},
        "orchestrator");
    e.correlation_id = corr;
    return e;
  };
  ASSERT_TRUE(tb.bus()->publish(request_event("asked", "terminal", "first request", std::nullopt, corr)));
  ASSERT_TRUE(tb.bus()->publish(request_event("queued", "terminal", "second request", std::nullopt, corr)));
  ASSERT_TRUE(tb.bus()->publish(request_event("third", "terminal", "third request", std::nullopt, corr)));
  term.read_until("first request");
  // Both are closed while the first is on screen (the run stopped); the
  // person's late answer is not recorded, and the second is never asked.
  ASSERT_TRUE(tb.bus()->publish(closed("asked")));
  ASSERT_TRUE(tb.bus()->publish(closed("queued")));
  // Typed only after both denials are published. The answer still ends the open question, but
  // yields the not-recorded notice instead of a grant, and the channel moves on to the third
  // request.
  term.type("y\n");
  std::string printed = term.read_until("third request");
  EXPECT_NE(printed.find(approval::kAnswerNotRecorded), std::string::npos);
  EXPECT_EQ(printed.find("second request"), std::string::npos);
  term.type("n\n");
  // Matches on the id, since the watch also sees the two denials published above and is_decision
  // would stop at the first of them.
  ASSERT_TRUE(velk::testing::wait_for(watch, [](const events::Event& e) {
    const auto* d = e.kind.get_if<events::ApprovalDenied>();
    return d && d->approval_id == "third";
  }));
  approval::stop_approval_channels(std::move(*handle));
  std::vector<std::string> decisions;
  // Read after the stop, when the channel can add nothing more. The exact list shows one decision
  // per request, in stored order, and no "granted asked" from the late answer.
  for (const auto& e : tb.stream("pipeline-x:step:a")) {
    if (const auto* g = e.kind.get_if<events::ApprovalGranted>()) decisions.push_back("granted " + g->approval_id);
    if (const auto* d = e.kind.get_if<events::ApprovalDenied>())
      decisions.push_back("denied " + d->approval_id + " by " + d->decided_by);
  }
  EXPECT_EQ(decisions, (std::vector<std::string>{"denied asked by orchestrator", "denied queued by orchestrator",
                                                 "denied third by terminal:terminal"}));
}
