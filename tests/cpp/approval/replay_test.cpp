/*
 * Checks what happens at start-up to approval requests that an earlier process stored and nobody
 * decided. The helpers write requests and decisions straight to the test store, then
 * replay_pending_approvals reads them back, offers the young ones on the bus again and denies the
 * rest. The bus hands events on only to those already subscribed, so a watcher or channel has to
 * be in place before the replay runs. The last tests cover a real terminal channel over pipes and
 * the stopping of ended tasks.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "../rezu/test_bus.hpp"
#include "approval/channel.hpp"
#include "approval/service.hpp"
#include "approval/terminal.hpp"

using namespace std::chrono_literals;
using namespace velk;

namespace {

// Appends straight to the store, as another (earlier) process would have.
events::Event stored_request(velk::testing::TestBus& tb, const std::string& id, std::int64_t age_seconds,
                             const std::string& channel = "terminal") {
  auto e = events::Event::create("pipeline-r", events::ApprovalRequested{.approval_id = id,
                                                                         .stream_id = "pipeline-r:step:s",
                                                                         .description = "asked " + id,
                                                                         .explanation = std::nullopt,
                                                                         .channel = channel},
                                 "orchestrator");
  // A correlation id of its own lets a test check that a re-offer or a denial carries on the id of
  // the stored request.
  e.correlation_id = core::Uuid::new_v4();
  // A negative age moves the request into the future: -3600 gives one an hour ahead.
  e.timestamp.seconds -= age_seconds;
  EXPECT_TRUE(tb.store().append(e));
  return e;
}

// Stores a decision on the stream named in the request's stream_id, not on the request event's own
// stream, "pipeline-r".
void stored_decision(velk::testing::TestBus& tb, const std::string& id, bool granted) {
  auto e = approval::decision_event(granted, id, "pipeline-r:step:s", "terminal:terminal", std::nullopt);
  EXPECT_TRUE(tb.store().append(e));
}

// Takes a copy to sort, for comparisons that should not depend on the order of the replay's
// report.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(ApprovalReplay, YoungRequestsAreOfferedAgainOldOnesDenied) {
  velk::testing::TestBus tb;
  // Either answer settles a request, so neither decided-yes nor decided-no may show up in the
  // report.
  stored_request(tb, "decided-yes", 10);
  stored_decision(tb, "decided-yes", true);
  stored_request(tb, "decided-no", 10);
  stored_decision(tb, "decided-no", false);
  // A decision whose request is not in the store must not disturb the replay.
  stored_decision(tb, "no-such-request", true);
  auto young = stored_request(tb, "young", 10);
  stored_request(tb, "future", -3600);
  // One second past the 300 s maximum.
  auto old = stored_request(tb, "old", 301);
  // The same id is stored twice, 1000 s and 5 s old. The later one counts, so dup is offered again
  // and not denied.
  stored_request(tb, "dup", 1000);
  auto dup_later = stored_request(tb, "dup", 5);

  // Subscribed after the set-up and before the replay, so what it receives comes from the replay
  // alone.
  auto watch = tb.bus()->subscribe();
  auto report = approval::replay_pending_approvals(tb.bus(), 300s);
  ASSERT_TRUE(report);
  EXPECT_EQ(sorted(report->redelivered), (std::vector<std::string>{"dup", "future", "young"}));
  EXPECT_EQ(report->expired, std::vector<std::string>{"old"});

  // Re-delivered events are the stored ones, unchanged.
  std::vector<events::Event> offered;
  while (auto e = watch.try_recv()) offered.push_back(**e);
  auto find = [&](const core::Uuid& id) {
    return std::find_if(offered.begin(), offered.end(), [&](const events::Event& e) { return e.id == id; });
  };
  ASSERT_NE(find(young.id), offered.end());
  EXPECT_EQ(find(young.id)->timestamp, young.timestamp);
  EXPECT_EQ(find(young.id)->correlation_id, young.correlation_id);
  EXPECT_NE(find(dup_later.id), offered.end());

  // The denial of the old request.
  auto stream = tb.stream("pipeline-r:step:s");
  ASSERT_FALSE(stream.empty());
  // The two decisions for decided-yes and decided-no and the stray one are on this stream already;
  // the denial was written after them and is therefore last.
  const events::Event& denial = stream.back();
  const auto* d = denial.kind.get_if<events::ApprovalDenied>();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->approval_id, "old");
  EXPECT_EQ(d->stream_id, "pipeline-r:step:s");
  EXPECT_EQ(d->decided_by, "orchestrator");
  EXPECT_EQ(d->reason, "restart_timeout");
  EXPECT_EQ(denial.source, "orchestrator");
  EXPECT_EQ(denial.correlation_id, old.correlation_id);

  // The denied request is decided now: a second replay leaves it alone.
  auto again = approval::replay_pending_approvals(tb.bus(), 300s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->expired.empty());
  // Offering a request again does not decide it, so the same three are still pending.
  EXPECT_EQ(again->redelivered.size(), 3u);

  // A zero maximum age denies everything that is not in the future.
  auto none = approval::replay_pending_approvals(tb.bus(), 0s);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->redelivered, std::vector<std::string>{"future"});
}

TEST(ApprovalReplay, AgeEqualToTheMaximumIsTooOld) {
  // The offset is in nanoseconds: at 0 the request is exactly 300 s old and expires, at -1 it is
  // 299.999999999 s old and is offered again.
  for (auto [offset, expired] : {std::pair{0, true}, std::pair{-1, false}}) {
    velk::testing::TestBus tb;
    stored_request(tb, "edge", 0);
    auto stored = tb.stream("pipeline-r")[0];
    core::Timestamp now = stored.timestamp;
    now.seconds += 300;
    std::int64_t nanos = static_cast<std::int64_t>(now.nanos) + offset;
    // Borrows a second, because the nanos field is unsigned: 0 with offset -1 becomes 999,999,999
    // and one second less.
    if (nanos < 0) {
      nanos += 1'000'000'000;
      now.seconds -= 1;
    }
    now.nanos = static_cast<std::uint32_t>(nanos);
    // Passing the time in fixes the age to the nanosecond, which the real clock could not do.
    auto report = approval::replay_pending_approvals(tb.bus(), 300s, now);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->expired.size(), expired ? 1u : 0u) << offset;
    EXPECT_EQ(report->redelivered.size(), expired ? 0u : 1u) << offset;
  }
}

TEST(ApprovalReplay, ReadsOnlyTheApprovalKindsAndFailsOnReadErrors) {
  velk::testing::TestBus tb;
  // Unrelated events, there to show that the replay does not ask the store for their kind.
  for (int i = 0; i < 50; ++i) {
    auto e = events::Event::create("s", events::ResponseReady{.conversation_id = "c", .content = "x"}, "engine");
    ASSERT_TRUE(tb.store().append(e));
  }
  auto report = approval::replay_pending_approvals(tb.bus(), 300s);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->redelivered.empty() && report->expired.empty());
  EXPECT_EQ(tb.store().scanned_kinds,
            (std::vector<std::string>{"approval_requested", "approval_granted", "approval_denied"}));
  // A store that can't be read must fail the replay with its error, not pass for one without
  // pending requests.
  auto failing = events::EventBus::create(std::make_shared<velk::testing::FailingStore>());
  auto failed = approval::replay_pending_approvals(failing, 300s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "approval replay: tail: connection error: refused");
}

// After a restart, a pending request is asked again on the terminal.
TEST(ApprovalReplay, TerminalAsksAgainAfterRestart) {
  velk::testing::TestBus tb;
  stored_request(tb, "young", 10);
  stored_request(tb, "old", 400);
  // One pipe carries the typed answers to the channel, the other its prompts back to the test.
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  approval::TerminalApprovalChannel channel("terminal", in[0], out[1]);
  // The channel must be listening before the replay, or the re-offered request would pass it by.
  auto handle = channel.start(tb.bus());
  ASSERT_TRUE(handle);
  auto watch = tb.bus()->subscribe();
  ASSERT_TRUE(approval::replay_pending_approvals(tb.bus(), 300s));
  // A single answer is enough: the old request is denied by the replay and not asked on the
  // terminal.
  ASSERT_EQ(write(in[1], "yes\n", 4), 4);
  auto granted = velk::testing::wait_for(watch, [](const events::Event& e) { return e.kind.is<events::ApprovalGranted>(); });
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->kind.get_if<events::ApprovalGranted>()->approval_id, "young");
  // The read loop below ends only when the pipe has no open write end left, so this one is closed
  // first.
  close(out[1]);
  std::string printed;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<std::size_t>(n));
  EXPECT_NE(printed.find("asked young"), std::string::npos);
  EXPECT_EQ(printed.find("asked old"), std::string::npos);
  // Stopped before the input pipe is closed, since the channel may still be waiting on it.
  approval::stop_approval_channels(std::move(*handle));
  close(in[1]);
  close(in[0]);
  close(out[0]);
}

// The task has been joined already, so the stop meets a handle with nothing left to wait for and
// must cope with that.
TEST(ApprovalReplay, StoppingEndedTasksReturnsAtOnce) {
  approval::ApprovalChannelHandle h{"x", {}};
  h.tasks.emplace_back([](std::stop_token) {});
  h.tasks.back().join();
  approval::stop_approval_channels(std::move(h));
}
