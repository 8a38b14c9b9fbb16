/*
 * Runs intentions through an orchestrator and checks both the outcome and the trail of events left
 * behind. `judge` gives only a verdict for an intention, while `evaluate` also publishes what it
 * was asked, what it decided and, when a person is needed, the request and its closing. Most tests
 * therefore build a handle over a fresh `TestBus`, evaluate under a named stream, then read that
 * stream back in order. A request without a channel is used wherever the approval text matters but
 * no answer does, since it ends without waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval/channel.hpp"
#include "rezu/call_display.hpp"
#include "rezu/orchestrator.hpp"
#include "test_bus.hpp"

using namespace std::chrono_literals;
using namespace velk;
using rezu::ApprovalOutcome;
using rezu::Verdict;
using OK = ApprovalOutcome::Kind;

namespace {

// Settings left out fall back to their defaults, under which even a plain `ls` needs a person. The
// project root is fixed at /proj, so the relative paths in these tests are judged from there:
// `notes/a.md` lies inside it and `../x` outside.
rezu::OrchestratorHandle make_handle(const events::EventBusPtr& bus, policy::PolicySettings policy = {},
                                     rezu::FileWriteSettings files = {}) {
  auto p = std::make_shared<const policy::CommandPolicy>(policy);
  return {std::make_shared<const rezu::Orchestrator>(files, "/proj", p), bus};
}

// Reduces a stream to its event names in stored order, so one comparison checks the sequence and
// the count together. Tests assert on it before they index into the events.
std::vector<std::string> kinds(const std::vector<events::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.kind.name());
  return out;
}

// Makes a new correlation id per call, so two evaluations share one only when the same request
// object is passed to both. A `nullopt` channel means there is nobody to ask. The timeout bounds
// the wait for a decision.
rezu::EvaluateRequest request(std::string stream, std::optional<std::string> channel,
                              std::chrono::milliseconds timeout = 5s) {
  return {std::move(stream), core::Uuid::new_v4(), std::move(channel), timeout};
}

}  // namespace

TEST(Orchestrator, JudgesEveryKind) {
  velk::testing::TestBus tb;
  // The policy is enabled with one allow pattern and no deny pattern, so the denial of `rm -rf /`
  // below comes from a built-in block and not from these settings. Writes are allowed under
  // /proj/out, except for names matching `*.pem`.
  auto h = make_handle(tb.bus(), {true, {"ls*"}, {}, {}}, {{"/proj/out"}, {"*.pem"}});
  std::string long_cmd(300, 'x');
  std::string multibyte = std::string(99, 'a') + "é" + "tail";  // é spans bytes 100-101
  // A row that leaves out `explanation` still asserts something: the verdict must carry none.
  struct Row {
    rezu::Intention intention;
    Verdict::Kind kind;
    std::string reason;
    std::optional<std::string> explanation = std::nullopt;
  };
  // The reason quotes at most 100 bytes of a command, and the explanation holds the whole command
  // only when that quote was cut. So the 300-byte command gets both, while `cat x` fits and gets a
  // reason alone. `out/key.pem` lies in an allowed directory yet is denied, which shows that the
  // deny pattern wins over the directory.
  const std::vector<Row> rows = {
      {rezu::ExecuteShellCommand{"ls -la", std::nullopt}, Verdict::Kind::Approved, ""},
      {rezu::ExecuteShellCommand{"rm -rf /", std::nullopt}, Verdict::Kind::Denied,
       "Blocked: Recursive deletion of root filesystem"},
      {rezu::ExecuteShellCommand{long_cmd, 5}, Verdict::Kind::RequiresApproval,
       "Shell command requires approval: " + long_cmd.substr(0, 100), long_cmd},
      {rezu::ExecuteShellCommand{multibyte, 5}, Verdict::Kind::RequiresApproval,
       "Shell command requires approval: " + std::string(99, 'a'), multibyte},
      {rezu::ExecuteShellCommand{"cat x", 5}, Verdict::Kind::RequiresApproval,
       "Shell command requires approval: cat x"},
      {rezu::WriteFile{"/proj/out/a.md", "x"}, Verdict::Kind::Approved, ""},
      {rezu::WriteFile{"out/key.pem", "x"}, Verdict::Kind::Denied, "File write denied by pattern: out/key.pem"},
      {rezu::WriteFile{"../x", "x"}, Verdict::Kind::RequiresApproval, "File write outside allowed directories: ../x"},
      {rezu::ReadFile{"notes/a.md"}, Verdict::Kind::Approved, ""},
      {rezu::ReadFile{"/etc/shadow"}, Verdict::Kind::RequiresApproval, "File read outside project root: /etc/shadow"},
      {rezu::WebSearch{"q"}, Verdict::Kind::Approved, ""},
      {rezu::WebScrape{"http://x"}, Verdict::Kind::Approved, ""},
      {rezu::WriteMemory{"k", "v"}, Verdict::Kind::Approved, ""},
      {rezu::CallCustomTool{"mcp__a__b", "{}"}, Verdict::Kind::Approved, ""},
      {rezu::SpawnSubAgent{"n", "t"}, Verdict::Kind::RequiresApproval, "Sub-agent spawn requires approval"},
  };
  for (const Row& r : rows) {
    Verdict v = h.orchestrator->judge(r.intention);
    EXPECT_EQ(v.kind, r.kind) << r.intention.serialize();
    EXPECT_EQ(v.reason, r.reason) << r.intention.serialize();
    EXPECT_EQ(v.explanation, r.explanation) << r.intention.serialize();
  }
  // Sub-agents need a person also under a disabled policy.
  EXPECT_EQ(make_handle(tb.bus()).orchestrator->judge(rezu::SpawnSubAgent{"n", "t"}).kind,
            Verdict::Kind::RequiresApproval);
  // This joined form of kind and reason is what the `IntentionEvaluated` event stores as its
  // verdict. With an empty reason the kind stands alone, as in the "approved" checked in the next
  // test.
  EXPECT_EQ((Verdict{Verdict::Kind::Denied, "r", {}}.text()), "denied: r");
}

TEST(Orchestrator, ApprovedAndDeniedRecordTwoEvents) {
  velk::testing::TestBus tb;
  // `curl x` matches both the allow pattern `*` and the deny pattern `curl *`, so the denial
  // expected below proves that deny takes precedence.
  auto h = make_handle(tb.bus(), {true, {"*"}, {"curl *"}, {}});
  // Reusing one request for both evaluations puts the four events on one stream under one
  // correlation id, which the loop at the end relies on.
  auto req = request("s1", "terminal");
  EXPECT_EQ(rezu::evaluate(h, rezu::WriteMemory{"k", "v"}, req), (ApprovalOutcome{OK::Approved, {}}));
  EXPECT_EQ(rezu::evaluate(h, rezu::ExecuteShellCommand{"curl x", std::nullopt}, req),
            (ApprovalOutcome{OK::Denied, "Command matches deny rule: curl *"}));
  auto events = tb.stream("s1");
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"IntentionEmitted", "IntentionEvaluated", "IntentionEmitted",
                                                      "IntentionEvaluated"}));
  // `get_if` gives null for an event of another kind. The fatal check on the kinds above ends the
  // test before such a pointer could be dereferenced.
  const auto& emitted = *events[0].kind.get_if<events::IntentionEmitted>();
  EXPECT_EQ(emitted.intention_tag, "write_memory");
  EXPECT_EQ(emitted.intention_data, R"({"type":"WriteMemory","data":{"key":"k","content":"v"}})");
  EXPECT_EQ(events[1].kind.get_if<events::IntentionEvaluated>()->verdict, "approved");
  EXPECT_EQ(events[3].kind.get_if<events::IntentionEvaluated>()->verdict,
            "denied: Command matches deny rule: curl *");
  for (const auto& e : events) {
    EXPECT_EQ(e.source, "orchestrator");
    EXPECT_EQ(e.correlation_id, req.correlation_id);
    EXPECT_FALSE(e.causation_id);
  }
}

TEST(Orchestrator, NoChannelRequestsAndDeniesAtOnce) {
  velk::testing::TestBus tb;
  auto h = make_handle(tb.bus());
  // The hour-long timeout makes a mistaken wait obvious: the test would hang instead of passing
  // late.
  auto req = request("s2", std::nullopt, 1h);
  EXPECT_EQ(rezu::evaluate(h, rezu::ExecuteShellCommand{"ls", std::nullopt}, req).kind, OK::NoApprovalChannel);
  auto events = tb.stream("s2");
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"IntentionEmitted", "IntentionEvaluated", "ApprovalRequested",
                                                      "ApprovalDenied"}));
  // The verdict is stored as needing approval even though nobody can be asked. The missing channel
  // shows only in the two events that follow and in the outcome.
  EXPECT_EQ(events[1].kind.get_if<events::IntentionEvaluated>()->verdict,
            "requires_approval: Shell command requires approval: ls");
  const auto& asked = *events[2].kind.get_if<events::ApprovalRequested>();
  EXPECT_EQ(asked.channel, "<none>");
  EXPECT_EQ(asked.stream_id, "s2");
  EXPECT_EQ(asked.description, "Shell command requires approval: ls");
  EXPECT_FALSE(asked.explanation);
  // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens. The id is new on each
  // run, so only its length and its reuse in the denial can be checked.
  EXPECT_EQ(asked.approval_id.size(), 36u);
  const auto& denied = *events[3].kind.get_if<events::ApprovalDenied>();
  EXPECT_EQ(denied.approval_id, asked.approval_id);
  EXPECT_EQ(denied.decided_by, "orchestrator");
  EXPECT_EQ(denied.reason, "no_approval_channel");
}

// A person's decision arrives amid a burst of other events with the same
// correlation id (tool events of concurrent steps, a decision on another
// request), all published before the evaluation starts to wait: the decision
// must still be the one that ends the wait.
TEST(Orchestrator, DecisionIsNotLostAmongOtherEventsOfTheCorrelation) {
  // Both answers are tried because the unrelated decision published below is always a grant. Only
  // the refusing round can reveal that it was mistaken for the real one.
  for (bool grant : {true, false}) {
    velk::testing::TestBus tb;
    auto h = make_handle(tb.bus());
    auto req = request("run", "terminal", 1s);
    bool answered = false;
    // The hook runs while the request is being stored, so `evaluate` has not begun to wait. Events
    // published from here would be missed by a wait that looked only at what arrives after it
    // starts.
    tb.store().after_append = [&](const events::Event& stored) {
      const auto* r = stored.kind.get_if<events::ApprovalRequested>();
      if (!r || answered) return;
      // Set before the approver starts, so a second request could not launch another one.
      answered = true;
      // The id and stream are copied out of the stored event; the rest is captured by reference,
      // which holds because the thread is joined inside this hook.
      std::thread approver([&, approval_id = r->approval_id, stream = r->stream_id] {
        auto noise = [&](int n) {
          for (int i = 0; i < n; ++i) {
            auto e = events::Event::create(
                "run:step:other", events::ToolCallRequested{.tool_name = "t", .arguments = "{}", .call_id = "c"},
                "agent");
            e.correlation_id = req.correlation_id;
            ASSERT_TRUE(tb.bus()->publish(std::move(e)));
          }
        };
        // 50 tool events and a foreign decision come before the real decision and 50 tool events
        // after it, so it is neither the first nor the last event of the correlation.
        noise(50);
        // Same stream, channel and correlation id as the real decision, but another approval id.
        // If the wait matched on correlation alone, the round with `grant` false would come out
        // Approved.
        auto foreign = approval::decision_event(true, "other-id", "run", "terminal:terminal", req.correlation_id);
        ASSERT_TRUE(tb.bus()->publish(std::move(foreign)));
        auto mine = approval::decision_event(grant, approval_id, stream, "terminal:terminal", req.correlation_id);
        ASSERT_TRUE(tb.bus()->publish(std::move(mine)));
        noise(50);
      });
      // Joining here holds up the append until all 102 events are published, which makes the order
      // the same on every run.
      approver.join();
    };
    ApprovalOutcome out = rezu::evaluate(h, rezu::SpawnSubAgent{"n", "t"}, req);
    EXPECT_TRUE(answered);
    EXPECT_EQ(out.kind, grant ? OK::Approved : OK::Rejected);
    EXPECT_EQ(out.by_person, grant);  // the file tools then write as the person was shown
    // The person's decision is the last event of the stream: no timeout denial.
    auto events = tb.stream("run");
    ASSERT_FALSE(events.empty());
    // The tool events went to another stream, so the real decision should close this one. A denial
    // added by the orchestrator would come after it and carry a different source.
    EXPECT_EQ(events.back().source, "approval_channel");
  }
}

TEST(Orchestrator, NoDecisionEndsAtTheDeadline) {
  // A zero timeout must leave the same four events as a short one: the request is still recorded
  // and closed. Unlike a missing channel, running out of time gives Rejected with the reason
  // "timeout".
  for (auto timeout : {0ms, 150ms}) {
    velk::testing::TestBus tb;
    auto h = make_handle(tb.bus());
    auto req = request("s3", "terminal", timeout);
    EXPECT_EQ(rezu::evaluate(h, rezu::SpawnSubAgent{"n", "t"}, req).kind, OK::Rejected);
    auto events = tb.stream("s3");
    ASSERT_EQ(kinds(events), (std::vector<std::string>{"IntentionEmitted", "IntentionEvaluated", "ApprovalRequested",
                                                        "ApprovalDenied"}));
    const auto& asked = *events[2].kind.get_if<events::ApprovalRequested>();
    EXPECT_EQ(asked.channel, "terminal");
    const auto& denied = *events[3].kind.get_if<events::ApprovalDenied>();
    EXPECT_EQ(denied.approval_id, asked.approval_id);
    EXPECT_EQ(denied.decided_by, "orchestrator");
    EXPECT_EQ(denied.reason, "timeout");
  }
}

TEST(Orchestrator, LongCommandRequestCarriesTheWholeCommand) {
  velk::testing::TestBus tb;
  auto h = make_handle(tb.bus(), {true, {}, {}, {}});
  // 205 bytes in all, so the description keeps `echo ` and the first 95 of the 200 letters, and
  // the explanation has to supply the rest.
  std::string cmd = "echo " + std::string(200, 'z');
  rezu::evaluate(h, rezu::ExecuteShellCommand{cmd, std::nullopt}, request("s4", std::nullopt));
  auto events = tb.stream("s4");
  ASSERT_EQ(events.size(), 4u);
  const auto& asked = *events[2].kind.get_if<events::ApprovalRequested>();
  EXPECT_EQ(asked.description, "Shell command requires approval: " + cmd.substr(0, 100));
  EXPECT_EQ(asked.explanation, cmd);
}

TEST(Orchestrator, ShellCommandsAreJudgedRealAndRecordedInTheirDisplayForm) {
  velk::testing::TestBus tb;
  // The deny pattern matches `tok-123`, which occurs only in the real command. Judging the display
  // form instead would miss it.
  auto h = make_handle(tb.bus(), {true, {"test *"}, {"*k-12*"}, {}});
  // 31 bytes come before the run of letters, so the 100-byte cut falls after 69 of them and the
  // placeholder stays whole in the description.
  const std::string shown = "test -n '${env.TOKEN}' && echo " + std::string(120, 'z');
  auto with = [&](std::string real) {
    return rezu::ExecuteShellCommand{std::move(real), std::nullopt, shown};
  };
  // Judged on the real command: the deny rule sees the secret ...
  EXPECT_EQ(rezu::evaluate(h, with("test -n 'tok-123' && echo z"), request("d", std::nullopt)).kind, OK::Denied);
  // ... and a person is asked about the display form.
  rezu::evaluate(h, with("test -n 'x' && echo " + std::string(120, 'z')), request("a", std::nullopt));
  // A redirection target is named as the display form writes it.
  auto h2 = make_handle(tb.bus(), {true, {"test *"}, {}, {}}, {{"/proj/out"}, {}});
  rezu::evaluate(h2, rezu::ExecuteShellCommand{"test x > /tmp/tok-123.txt", std::nullopt, "test x > /tmp/${env.TOKEN}.txt"},
                 request("r", std::nullopt));
  const auto redirected = tb.stream("r");
  ASSERT_GE(redirected.size(), 3u);
  const auto* why = redirected[2].kind.get_if<events::ApprovalRequested>();
  ASSERT_NE(why, nullptr);
  EXPECT_NE(why->description.find("/tmp/${env.TOKEN}.txt"), std::string::npos) << why->description;
  // Searches the whole serialized event, so a leak through any field is caught. The quotes in
  // `'x'` matter: the redirected command has a bare `x` as an ordinary argument, which may appear.
  for (const std::string stream : {"d", "a", "r"}) {
    for (const auto& e : tb.stream(stream)) {
      const std::string row = e.to_json();
      EXPECT_EQ(row.find("tok-123"), std::string::npos) << row;
      EXPECT_EQ(row.find("'x'"), std::string::npos) << row;
    }
  }
  auto events = tb.stream("a");
  ASSERT_EQ(events.size(), 4u);
  const auto& emitted = *events[0].kind.get_if<events::IntentionEmitted>();
  EXPECT_NE(emitted.intention_data.find("${env.TOKEN}"), std::string::npos);
  const auto& asked = *events[2].kind.get_if<events::ApprovalRequested>();
  EXPECT_EQ(asked.description, "Shell command requires approval: " + shown.substr(0, 100));
  EXPECT_EQ(asked.explanation, shown);
}

// Nothing is carried out unless its judgement is stored: over a store that
// refuses every row, an allowed read and a request for a person alike come
// back rejected and marked unrecorded, at once.
TEST(Orchestrator, UnpublishableRequestIsRejectedAndACancelledWaitClosesTheRequest) {
  auto failing = events::EventBus::create(std::make_shared<velk::testing::FailingStore>());
  auto h = make_handle(failing);
  // The two intentions take different paths, one approved outright and one needing a person. With
  // an hour's timeout, the second also shows that no wait begins when the request could not be
  // stored.
  for (const rezu::Intention& intention : {rezu::Intention(rezu::ReadFile{"a"}), rezu::Intention(rezu::SpawnSubAgent{"n", "t"})}) {
    const auto outcome = rezu::evaluate(h, intention, request("x", "terminal", 1h));
    EXPECT_EQ(outcome.kind, OK::Rejected);
    EXPECT_TRUE(outcome.unrecorded);
    EXPECT_FALSE(outcome.interrupted);
  }

  velk::testing::TestBus tb;
  auto h2 = make_handle(tb.bus());
  std::stop_source stop;
  // The stop is requested after 50 ms, against a wait that would otherwise last an hour.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto req = request("s5", "terminal", 1h);
  const auto cut = rezu::evaluate(h2, rezu::SpawnSubAgent{"n", "t"}, req, stop.get_token());
  EXPECT_EQ(cut.kind, OK::Rejected);
  EXPECT_TRUE(cut.interrupted);
  // Joined before the fatal assertion below, because returning from the test with a joinable
  // thread would terminate the process.
  canceller.join();
  // Closed as the start-up replay closes an old request, with its own reason.
  auto events = tb.stream("s5");
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"IntentionEmitted", "IntentionEvaluated", "ApprovalRequested",
                                                     "ApprovalDenied"}));
  const auto& asked = *events[2].kind.get_if<events::ApprovalRequested>();
  EXPECT_EQ(*events[3].kind.get_if<events::ApprovalDenied>(),
            (events::ApprovalDenied{asked.approval_id, "s5", "orchestrator", "interrupted"}));
  EXPECT_EQ(events[3].correlation_id, req.correlation_id);
  EXPECT_EQ(events[3].source, "orchestrator");
  EXPECT_FALSE(events[3].causation_id);
}

// A tool configured to need a person: an approving verdict becomes a request
// naming the tool; a denial is not softened into a question.
TEST(Orchestrator, ToolFlaggedForApprovalAsksInsteadOfApproving) {
  velk::testing::TestBus tb;
  auto h = make_handle(tb.bus(), {true, {"echo *"}, {"rm *"}, {}});
  auto req = request("s9", std::nullopt, 1h);
  // The flag belongs to the request, not to the policy, so it applies to the three evaluations
  // that share it, whatever kind of intention they carry.
  req.tool_requiring_approval = "greet";
  EXPECT_EQ(rezu::evaluate(h, rezu::ExecuteShellCommand{"echo hi", std::nullopt}, req).kind, OK::NoApprovalChannel);
  EXPECT_EQ(rezu::evaluate(h, rezu::CallCustomTool{"greet", "{}"}, req).kind, OK::NoApprovalChannel);
  EXPECT_EQ(rezu::evaluate(h, rezu::ExecuteShellCommand{"rm x", std::nullopt}, req),
            (ApprovalOutcome{OK::Denied, "Command matches deny rule: rm *"}));
  auto events = tb.stream("s9");
  // The two questions leave four events each and the denial two. The first call therefore fills
  // indices 0 to 3, the second 4 to 7, and the denial's verdict sits at index 9.
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[1].kind.get_if<events::IntentionEvaluated>()->verdict,
            "requires_approval: Tool 'greet' requires approval");
  EXPECT_EQ(events[2].kind.get_if<events::ApprovalRequested>()->description, "Tool 'greet' requires approval");
  EXPECT_EQ(events[9].kind.get_if<events::IntentionEvaluated>()->verdict, "denied: Command matches deny rule: rm *");
}

// A person asked about a call is shown the call: the tool's name and its
// arguments, unless the verdict shows the whole command itself.
TEST(Orchestrator, ApprovalRequestShowsTheCall) {
  velk::testing::TestBus tb;
  auto h = make_handle(tb.bus(), {true, {"echo *"}, {}, {}});
  auto req = request("s10", std::nullopt, 1h);
  req.tool_requiring_approval = "count_words";
  // The arguments are shown re-serialized, not as received: the expected text below has no spaces
  // after the separators, and `lang` comes before `text` because the JSON object sorts its keys.
  req.tool_call = {"count_words", R"({"text": "one two", "lang": "en"})"};
  rezu::evaluate(h, rezu::CallCustomTool{"count_words", req.tool_call->second}, req);
  // At 204 bytes this exceeds the 100-byte quote, so the verdict already explains itself with the
  // full command. That text is kept, and the tool call does not replace it.
  const std::string long_cmd = "cat " + std::string(200, 'x');
  auto shell = request("s10", std::nullopt, 1h);
  shell.tool_call = {"execute_shell_command", nlohmann::json{{"command", long_cmd}}.dump()};
  rezu::evaluate(h, rezu::ExecuteShellCommand{long_cmd, std::nullopt}, shell);
  auto spawn = request("s10", std::nullopt, 1h);
  spawn.tool_call = {"spawn_sub_agent", R"({"name":"n","task":"t"})"};
  rezu::evaluate(h, rezu::SpawnSubAgent{"n", "t"}, spawn);
  // Collected in stream order, one entry per request, so a question that was never asked would
  // shorten the list and fail the comparison.
  std::vector<std::optional<std::string>> shown;
  for (const auto& e : tb.stream("s10")) {
    if (const auto* r = e.kind.get_if<events::ApprovalRequested>()) shown.push_back(r->explanation);
  }
  EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{R"(count_words {"lang":"en","text":"one two"})", long_cmd,
                                                            R"(spawn_sub_agent {"name":"n","task":"t"})"}));
}

TEST(Orchestrator, CallDisplayEscapesAndCuts) {
  struct Case {
    std::string arguments, shown;
  };
  // Two bytes in UTF-8, which is what the cut case needs. The limit counts the name and space too:
  // `t "` and 1996 letters make 1999 bytes, so byte 2000 would split the first of these
  // characters. The cut moves back to 1999, leaving two characters and the closing quote, 2 + 2 +
  // 1 = 5 bytes.
  const std::string e_acute = "\xc3\xa9";
  // Valid JSON is parsed and written again, so of two equal keys the last value stays. Control
  // characters are shown as escapes, including U+009B, which JSON itself would let through raw.
  // Text that does not parse is kept but escaped, and empty arguments leave just the name and a
  // space.
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2,"b":"x"})", R"(t {"a":2,"b":"x"})"},
      {"{\"s\":\"line\\nnext \\u001b[2J \xc2\x9b\"}", "t {\"s\":\"line\\nnext \\u001b[2J \\u{9b}\"}"},
      {"not json\r\n\x1b[2J", "t not json\\r\\n\\x1b[2J"},
      {"", "t "},
      // Cut at 2,000 bytes, back to a character boundary.
      {"\"" + std::string(1996, 'a') + e_acute + e_acute + "\"",
       "t \"" + std::string(1996, 'a') + "\xe2\x80\xa6 (5 more bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rezu::tool_call_display("t", c.arguments), c.shown) << c.arguments;
}
