// The group commit of the SQLite store when a commit goes wrong: a fault in
// the leader's commit, injected through the store's test hook, and the write
// lock held by another process past the busy timeout. Appends queue up
// behind a first one that the hook holds back, so that each case runs with a
// known group.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "events/store/factory.hpp"
#include "events/store/sqlite.hpp"
#include "events/store/test_hook.hpp"
#include "raw_db.hpp"
#include "store_test_util.hpp"

namespace velk::events::test_hook {

namespace {
std::atomic<std::function<void(StorePoint, std::size_t)>*> g_hook{nullptr};
}  // namespace

// The test program's definition: forwards to the hook a test installed.
void store_test_hook(StorePoint point, std::size_t rows) {
  if (auto* h = g_hook.load()) (*h)(point, rows);
}

void PrintTo(StorePoint point, std::ostream* os) {
  constexpr const char* kNames[] = {"Queued", "GroupBegin", "GroupCommit", "RowBegin"};
  *os << kNames[static_cast<int>(point)];
}

}  // namespace velk::events::test_hook

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velk::events;
using test_hook::StorePoint;
using velk::testing::TempDir;

// Watches the store's test points for one test: counts the appends that
// joined the queue, holds the leader (the one that found the queue empty)
// back until `group` appends have joined (so they form one group), records the group and row attempts, and
// runs `on_point` at each of them.
class Hook {
 public:
  explicit Hook(std::size_t group) : group_(group) { test_hook::g_hook.store(&fn_); }
  ~Hook() { test_hook::g_hook.store(nullptr); }
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  std::function<void(StorePoint, std::size_t)> on_point;

  // Waits until `n` appends have joined the queue.
  bool wait_queued(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return queued_ >= n; });
  }
  std::vector<std::pair<StorePoint, std::size_t>> attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  void at(StorePoint point, std::size_t rows) {
    if (point == StorePoint::Queued) {
      // `rows` is the queue's length once this append joined it: the one
      // that found it empty is the leader, and it waits until the others
      // have joined, whichever thread reaches this point first.
      std::unique_lock lock(mu_);
      ++queued_;
      cv_.notify_all();
      if (rows == 1) cv_.wait(lock, [&] { return queued_ >= group_; });
      return;
    }
    {
      std::lock_guard lock(mu_);
      attempts_.emplace_back(point, rows);
    }
    if (on_point) on_point(point, rows);
  }

  std::size_t group_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t queued_ = 0;
  std::vector<std::pair<StorePoint, std::size_t>> attempts_;
  std::function<void(StorePoint, std::size_t)> fn_ = [this](StorePoint p, std::size_t r) { at(p, r); };
};

// Appends on threads of their own. The threads own what they use, so that a
// test whose appends never return can still fail and end: those are left
// behind, every other thread is joined before the test goes on (a thread still
// ending inside the store's libraries must not outlive the process's exit).
class Appends {
 public:
  explicit Appends(EventStorePtr store) : state_(std::make_shared<State>()), store_(std::move(store)) {}
  Appends(const Appends&) = delete;
  Appends& operator=(const Appends&) = delete;
  ~Appends() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(state_->mu);
      for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (state_->results[i]) {
          done.push_back(std::move(threads_[i]));
        } else {
          threads_[i].detach();
        }
      }
    }
    for (auto& t : done) t.join();
  }

  // Starts one append to `stream`; its index among the started ones.
  std::size_t start(const std::string& stream) {
    // Under the lock: an append's hook may start another one meanwhile.
    std::lock_guard lock(state_->mu);
    const std::size_t index = state_->results.size();
    state_->results.emplace_back();
    threads_.emplace_back([state = state_, store = store_, stream, index] {
      auto event = Event::create(stream, WorkflowCompleted{.success = true}, "test");
      std::string result;
      try {
        auto r = store->append(event);
        result = r ? "sequence " + std::to_string(*r) : r.error().message();
      } catch (const std::exception& e) {
        result = std::string("threw: ") + e.what();
      }
      std::lock_guard done(state->mu);
      state->results[index] = std::move(result);
      state->cv.notify_all();
    });
    return index;
  }

  // Every append's result once all have returned; none after a minute.
  std::optional<std::vector<std::string>> results() {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, 60s, [&] {
          for (const auto& r : state_->results)
            if (!r) return false;
          return true;
        }))
      return std::nullopt;
    std::vector<std::string> out;
    for (const auto& r : state_->results) out.push_back(*r);
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<std::string>> results;
  };
  std::shared_ptr<State> state_;
  EventStorePtr store_;
  std::vector<std::thread> threads_;  // one per start, in start order
};

EventStorePtr open_at(const fs::path& path) {
  auto s = open_store(StoreBackend::sqlite(path));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

constexpr std::size_t kGroup = 4;

// A throw in the leader's commit reaches no caller as an exception: every
// append of its group returns the error, the transaction is rolled back, and
// an append queued behind the group is committed by the next leader. Thrown
// before the transaction begins, the late append is behind the group; thrown
// before the commit, it has joined the group on the way.
TEST(GroupCommit, AThrowInTheLeaderAnswersEveryAppendOfItsGroup) {
  const std::string aborted = "connection error: append aborted: injected fault";
  struct Case {
    StorePoint throw_at;
    std::string late_result;
    std::size_t stored;
  };
  for (const auto& c : {Case{StorePoint::GroupBegin, "sequence 1", 1}, Case{StorePoint::GroupCommit, aborted, 0}}) {
    TempDir dir;
    auto store = open_at(dir.path() / "events.db");
    ASSERT_TRUE(store);
    Appends appends(store);
    Hook hook(kGroup);
    bool thrown = false;
    hook.on_point = [&](StorePoint point, std::size_t) {
      if (point == StorePoint::GroupBegin && !thrown) {
        appends.start("late");  // queues while the group is on its way
        ASSERT_TRUE(hook.wait_queued(kGroup + 1));
      }
      if (point == c.throw_at && !thrown) {
        thrown = true;
        throw std::runtime_error("injected fault");
      }
    };
    for (std::size_t i = 0; i < kGroup; ++i) appends.start(i % 2 ? "odd" : "even");

    auto results = appends.results();
    ASSERT_TRUE(results) << "appends still waiting";
    std::vector<std::string> want(kGroup, aborted);
    want.push_back(c.late_result);  // the late one was started last
    EXPECT_EQ(*results, want);
    const auto attempts = hook.attempts();
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts.front(), std::pair(StorePoint::GroupBegin, kGroup));
    for (const auto& [point, rows] : attempts) EXPECT_NE(point, StorePoint::RowBegin);

    std::size_t stored = 0;
    for (const char* stream : {"odd", "even", "late"}) stored += store->count(stream, std::nullopt).value();
    EXPECT_EQ(stored, c.stored);
    auto next = Event::create("odd", WorkflowCompleted{.success = true}, "test");
    EXPECT_EQ(store->append(next).value(), 1u);  // nothing of the aborted group is left
    EXPECT_EQ(store->verify_chain("odd").value(), 1u);
  }
}

}  // namespace

// Helper run in a child process by ALockHeldElsewhereFailsTheGroupInOneAttempt:
// takes the database's write lock, says so on standard output, and keeps it
// until its standard input ends.
TEST(StoreChildProcess, DISABLED_HoldWriteLock) {
  const char* db = std::getenv("VELK_CHILD_DB");
  if (db == nullptr) GTEST_SKIP() << "only run as a child process";
  velk::testing::RawDb raw(db);
  ASSERT_EQ(raw.exec("BEGIN IMMEDIATE"), "");
  std::fputs("write lock taken\n", stdout);
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

namespace {

// While another process holds the write lock past the bounded waits (each
// one busy timeout), the group's transaction cannot begin, and every row gets
// that error at once; no row waits out busy timeouts of its own.
TEST(GroupCommit, ALockHeldElsewhereFailsTheGroupInOneAttempt) {
  TempDir dir;
  const auto path = dir.path() / "events.db";
  auto store = open_at(path);
  ASSERT_TRUE(store);

  velk::core::SpawnOptions opts;
  opts.program = fs::read_symlink("/proc/self/exe").string();
  opts.args = {"--gtest_filter=StoreChildProcess.DISABLED_HoldWriteLock", "--gtest_also_run_disabled_tests"};
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  env["VELK_CHILD_DB"] = path.string();
  opts.env = std::move(env);
  opts.stderr_mode = velk::core::Stdio::Null;
  auto child = velk::core::spawn(opts);
  ASSERT_TRUE(child) << child.error().message();
  auto to_child = (*child)->take_stdin();
  auto from_child = (*child)->take_stdout();
  for (;;) {
    auto line = from_child->read_line();
    ASSERT_EQ(line.status, velk::core::ReadStatus::Line) << "the child ended without the lock";
    if (line.line == "write lock taken") break;
  }

  Hook hook(kGroup);
  Appends appends(store);
  for (std::size_t i = 0; i < kGroup; ++i) appends.start(i % 2 ? "odd" : "even");
  auto results = appends.results();
  ASSERT_TRUE(results) << "appends still waiting";
  EXPECT_EQ(*results, std::vector<std::string>(kGroup, "connection error: database is locked"));
  EXPECT_EQ(hook.attempts(), (std::vector<std::pair<StorePoint, std::size_t>>{{StorePoint::GroupBegin, kGroup}}));

  to_child->close();
  EXPECT_TRUE((*child)->wait().success());
  auto next = Event::create("odd", WorkflowCompleted{.success = true}, "test");
  EXPECT_EQ(store->append(next).value(), 1u);
}

}  // namespace
