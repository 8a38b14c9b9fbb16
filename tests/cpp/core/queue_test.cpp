/*
 * Exercises the primitives that pass values and stop requests between threads: a bounded queue, a
 * stoppable task, a one-shot channel and an interval timer. Capacity, order and closing are
 * checked on one thread, where each status is exact; blocking and contention are checked with real
 * threads, which are joined before their results are compared. Stop tokens cut short waits in the
 * queue, the task and the interval alike.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/oneshot.hpp"
#include "core/queue.hpp"
#include "core/task.hpp"
#include "core/timer.hpp"

using namespace std::chrono_literals;
using velk::core::BoundedQueue;
using velk::core::RecvStatus;
using velk::core::SendResult;

TEST(BoundedQueue, FullQueueDropsWithoutBlocking) {
  BoundedQueue<int> q(2);
  EXPECT_EQ(q.try_send(1), SendResult::Sent);
  EXPECT_EQ(q.try_send(2), SendResult::Sent);
  // Values 1 and 2 fill the capacity of 2, so 3 is refused and never stored. Taking 1 frees a slot
  // for 4, and the rest comes out in sending order: 2, then 4.
  EXPECT_EQ(q.try_send(3), SendResult::Full);
  EXPECT_EQ(q.try_recv().value, 1);
  EXPECT_EQ(q.try_send(4), SendResult::Sent);
  EXPECT_EQ(q.try_recv().value, 2);
  EXPECT_EQ(q.try_recv().value, 4);
  EXPECT_EQ(q.try_recv().status, RecvStatus::Empty);
}

TEST(BoundedQueue, CloseIsVisibleToSendersAndDrainsToReceivers) {
  BoundedQueue<int> q(4);
  q.try_send(7);
  q.close();
  EXPECT_EQ(q.try_send(8), SendResult::Closed);
  EXPECT_EQ(q.recv().value, 7);
  // Closed is reported only once the queue is empty, so a receiver that loops until this status
  // still gets what was sent before the close.
  EXPECT_EQ(q.recv().status, RecvStatus::Closed);
}

TEST(BoundedQueue, BlockedReceiverWakesOnStopAndOnClose) {
  for (bool use_stop : {true, false}) {
    BoundedQueue<int> q(1);
    std::stop_source stop;
    std::atomic<int> status{-1};
    std::thread t([&] { status = static_cast<int>(q.recv(std::nullopt, stop.get_token()).status); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(status.load(), -1);
    if (use_stop) stop.request_stop(); else q.close();
    t.join();  // would hang if the wake-up were lost
    EXPECT_EQ(status.load(), static_cast<int>(use_stop ? RecvStatus::Stopped : RecvStatus::Closed));
  }
}

TEST(BoundedQueue, DeadlinePasses) {
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.recv_for(10ms).status, RecvStatus::TimedOut);
}

TEST(BoundedQueue, ManyProducersLoseNothingReportedSent) {
  BoundedQueue<int> q(64);
  constexpr int kProducers = 8, kEach = 5000;
  std::atomic<int> sent{0};
  std::vector<std::thread> producers;
  std::set<int> got;
  std::atomic<bool> done{false};
  std::set<int> reported;
  std::mutex rep_mu;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<int> mine;
      for (int i = 0; i < kEach; ++i) {
        // Distinct across producers (producer 2's item 7 is 10007), so the set sizes below can
        // stand for counts of items.
        int v = p * kEach + i;
        // A full queue drops the value and it is not retried, so the test expects only the values
        // reported Sent, not all 40000.
        if (q.try_send(v) == SendResult::Sent) mine.push_back(v);
      }
      std::lock_guard lock(rep_mu);
      reported.insert(mine.begin(), mine.end());
      sent += static_cast<int>(mine.size());
    });
  }
  std::thread consumer([&] {
    while (true) {
      // The short timeout brings the loop round to look at done. That flag is set only after the
      // producers are joined, so done together with an empty queue means nothing more can arrive.
      auto r = q.recv_for(5ms);
      if (r) got.insert(*r.value);
      else if (done && q.size() == 0) break;
    }
  });
  for (auto& t : producers) t.join();
  done = true;
  consumer.join();
  EXPECT_EQ(static_cast<int>(got.size()), sent.load());
  EXPECT_EQ(got, reported);
}

TEST(Task, JoinForBoundsTheWaitAndStopEndsSleeps) {
  using velk::core::Task;
  // The sleep of 10s is far longer than the join below allows, so the join succeeds only if the
  // stop request ends the sleep early.
  Task quick([](std::stop_token st) { velk::core::sleep_for(10s, st); });
  quick.request_stop();
  EXPECT_TRUE(quick.join_for(2s));

  // Shared and captured by value because the task ignores its stop token and is detached: its
  // thread may still read the flag after this test has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  Task stubborn([release](std::stop_token) {
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(stubborn.join_for(20ms));  // detached, keeps running
  *release = true;
}

TEST(OneShot, DeliversOnceAndReportsDroppedSender) {
  auto [tx, rx] = velk::core::OneShot<int>::make();
  std::thread t([tx = std::move(tx)]() mutable { tx.send(5); });
  EXPECT_EQ(rx.recv(), 5);
  t.join();
  auto [tx2, rx2] = velk::core::OneShot<int>::make();
  { auto gone = std::move(tx2); }
  // The sender was moved into a block and destroyed there without sending, so the receiver gets
  // nullopt instead of waiting forever.
  EXPECT_EQ(rx2.recv(), std::nullopt);
}

TEST(Interval, TicksAndStops) {
  velk::core::Interval iv(5ms);
  std::stop_source s;
  EXPECT_TRUE(iv.tick(s.get_token()));
  EXPECT_TRUE(iv.tick(s.get_token()));
  s.request_stop();
  EXPECT_FALSE(iv.tick(s.get_token()));
}

TEST(Interval, MissedTicksBurstOrSkip) {
  using velk::core::Interval;
  using velk::core::MissedTicks;
  std::stop_source s;
  for (auto mode : {MissedTicks::Burst, MissedTicks::Skip}) {
    // Bursting, the three ticks take no wait: well under a period, which is
    // wide enough for a loaded machine. Skipping, the second waits for the
    // next multiple of the period and the third a whole period more: at
    // least a period, however late the sleep below ends.
    const auto period = 1s;
    Interval iv(period, mode);
    ASSERT_TRUE(iv.tick(s.get_token()));  // immediate
    std::this_thread::sleep_for(3500ms);  // three ticks fall due meanwhile
    auto t0 = std::chrono::steady_clock::now();
    // With ticks due at 1s, 2s and 3s and the sleep ending near 3.5s, Burst returns all three at
    // once, while Skip returns one at once, then waits for 4s and 5s, about 1.5s in all.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(iv.tick(s.get_token()));
    auto took = std::chrono::steady_clock::now() - t0;
    if (mode == MissedTicks::Burst) EXPECT_LT(took, period) << "missed ticks complete at once";
    else EXPECT_GE(took, period) << "missed ticks are dropped";
  }
}
