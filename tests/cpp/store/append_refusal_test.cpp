// The store's test refusal of appends: which appends it refuses, that a
// refused append writes nothing, and that the environment drives it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/event.hpp"
#include "events/message.hpp"
#include "events/store/refusal.hpp"
#include "events/store/sqlite.hpp"
#include "store_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk::events;
using velk::testing::TempDir;

Event event_of(const std::string& stream) {
  return Event::create(stream, WorkflowCompleted{.success = true}, "engine");
}

std::shared_ptr<SqliteEventStore> open_at(const fs::path& path) {
  auto s = SqliteEventStore::open(path);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// Appends `n` single events to stream "s"; which of them were refused
// (1-based), each with the full-disk error.
std::vector<int> refused_of(SqliteEventStore& store, int n) {
  std::vector<int> refused;
  for (int i = 1; i <= n; ++i) {
    Event ev = event_of("s");
    auto r = store.append(ev);
    if (r) continue;
    EXPECT_EQ(r.error(), StoreError::connection(sqlite3_errstr(SQLITE_FULL)));
    EXPECT_EQ(ev.sequence, 0u);
    refused.push_back(i);
  }
  return refused;
}

// Sets (or, with nullopt, clears) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(AppendRefusal, ParsesCountForms) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  const Case cases[] = {
      {"3", {{3, 1}}}, {"3:2", {{3, 2}}}, {"1:*", {{1, AppendRefusalRule::kEveryLater}}},
      {"0", std::nullopt}, {"3:0", std::nullopt}, {"", std::nullopt}, {"x", std::nullopt},
      {"-1", std::nullopt}, {"+1", std::nullopt}, {"3:", std::nullopt}, {"3:**", std::nullopt},
      {"3 ", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_refuse_appends("VAR", c.text);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->first, c.want->first) << c.text;
      EXPECT_EQ(r->count, c.want->second) << c.text;
    } else {
      EXPECT_NE(r.error().find("VAR must be K, K:N or K:*"), std::string::npos) << r.error();
    }
  }
}

TEST(AppendRefusal, RefusesTheCountedAppendsAndWritesNothing) {
  struct Case {
    std::uint64_t first, count;
    std::vector<int> refused;
  };
  const Case cases[] = {
      {3, 1, {3}},
      {2, 3, {2, 3, 4}},
      {5, AppendRefusalRule::kEveryLater, {5, 6, 7}},
      {9, 1, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = open_at(dir.path() / "events.db");
    ASSERT_TRUE(store);
    store->set_append_refusal_for_test({.first = c.first, .count = c.count});
    EXPECT_EQ(refused_of(*store, 7), c.refused) << c.first;
    EXPECT_EQ(store->appends_counted_for_test(), 7u);
    // Nothing of a refused append was written: the stream is gapless.
    auto rows = store->read_stream("s", 0);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 7 - c.refused.size());
    for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].sequence, i + 1);
    EXPECT_EQ(store->verify_chain("s").value_or(0), rows->size());
  }
}

TEST(AppendRefusal, BatchCountsPerRowAndIsRefusedWhole) {
  TempDir dir;
  auto store = open_at(dir.path() / "events.db");
  ASSERT_TRUE(store);
  store->set_append_refusal_for_test({.first = 4, .count = 1});
  std::vector<Event> first{event_of("a"), event_of("b"), event_of("a")};   // rows 1-3
  std::vector<Event> second{event_of("a"), event_of("b")};                // rows 4-5: row 4 refused
  std::vector<Event> third{event_of("b")};                                // row 6
  for (const auto& r : store->append_batch(first)) EXPECT_TRUE(r);
  for (const auto& r : store->append_batch(second)) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kRefusedAppendText);
  }
  for (const auto& r : store->append_batch(third)) EXPECT_TRUE(r);
  EXPECT_EQ(store->count("a", std::nullopt).value_or(0), 2u);
  EXPECT_EQ(store->count("b", std::nullopt).value_or(0), 2u);
  EXPECT_EQ(store->appends_counted_for_test(), 6u);
}

TEST(AppendRefusal, RefusesWhileTheFileExists) {
  TempDir dir;
  auto store = open_at(dir.path() / "events.db");
  ASSERT_TRUE(store);
  const fs::path flag = dir.path() / "refuse";
  store->set_append_refusal_for_test({.while_exists = flag});
  EXPECT_EQ(refused_of(*store, 2), std::vector<int>{});
  std::ofstream(flag).put('x');
  EXPECT_EQ(refused_of(*store, 2), (std::vector<int>{1, 2}));
  fs::remove(flag);
  EXPECT_EQ(refused_of(*store, 2), std::vector<int>{});
  EXPECT_EQ(store->count("s", std::nullopt).value_or(0), 4u);
}

TEST(AppendRefusal, EnvironmentDrivesTheStoresOfTheProcess) {
  TempDir dir;
  const fs::path path = dir.path() / "events.db";
  {
    EnvVar count(kRefuseAppendsVar.data(), "2:*");
    EnvVar flag(kRefuseAppendsWhileVar.data(), std::nullopt);
    auto a = open_at(path);
    auto b = open_at(path);
    ASSERT_TRUE(a && b);
    // One count for the process: a's first append is 1, b's is 2.
    EXPECT_EQ(refused_of(*a, 1), std::vector<int>{});
    EXPECT_EQ(refused_of(*b, 2), (std::vector<int>{1, 2}));
  }
  {
    EnvVar count(kRefuseAppendsVar.data(), "2:x");
    auto bad = SqliteEventStore::open(path);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text().find("VELK_TEST_REFUSE_APPENDS must be"), std::string::npos) << bad.error().text();
  }
  {
    EnvVar count(kRefuseAppendsVar.data(), std::nullopt);
    EnvVar flag(kRefuseAppendsWhileVar.data(), (dir.path() / "refuse").string());
    auto c = open_at(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(refused_of(*c, 1), std::vector<int>{});
    std::ofstream(dir.path() / "refuse").put('x');
    EXPECT_EQ(refused_of(*c, 1), std::vector<int>{1});
  }
  // Without the variables a store refuses nothing.
  EnvVar count(kRefuseAppendsVar.data(), std::nullopt);
  EnvVar flag(kRefuseAppendsWhileVar.data(), std::nullopt);
  auto d = open_at(path);
  ASSERT_TRUE(d);
  EXPECT_EQ(refused_of(*d, 3), std::vector<int>{});
}

namespace {

// A tmpfs of `bytes` mounted on a fresh directory for one test, unmounted at
// its end; `why` says why it could not be mounted.
class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("velk-small-disk", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0)
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (why_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  const fs::path& path() const { return dir_.path(); }
  const std::string& why() const { return why_; }

 private:
  TempDir dir_;
  std::string why_;
};

Event message_of(const std::string& text) {
  return Event::create("s", UserMessageReceived{Message::user(text), "in"}, "in");
}

}  // namespace

// The write-ahead log alone grows to about 16 MiB before its first copy into
// the database file; on a 6 MiB disk the store still takes rows until the
// rows themselves fill it, and takes them again (and opens) once space is
// back.
TEST(AppendRefusal, ASmallDiskTakesRowsUntilTheRowsFillIt) {
  constexpr std::uint64_t kDisk = 6 * 1024 * 1024;
  SmallDisk disk(kDisk);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  // Space given back later.
  {
    std::ofstream filler(disk.path() / "filler", std::ios::binary);
    filler << std::string(512 * 1024, 'f');
  }
  const std::string text(1500, 'x');
  std::uint64_t taken = 0;
  {
    auto store = open_at(disk.path() / "events.db");
    ASSERT_TRUE(store);
    for (;;) {
      Event ev = message_of(text);
      auto r = store->append(ev);
      if (!r) {
        EXPECT_EQ(r.error(), StoreError::connection(sqlite3_errstr(SQLITE_FULL)));
        break;
      }
      ++taken;
      ASSERT_LT(taken, 10'000u) << "the disk never filled";
    }
    // More than half the disk holds rows' text: the log did not take it.
    EXPECT_GT(taken * text.size(), kDisk / 2) << taken << " rows";
    fs::remove(disk.path() / "filler");
    Event ev = message_of("after space came back");
    EXPECT_TRUE(store->append(ev)) << "rows taken before: " << taken;
  }
  auto again = open_at(disk.path() / "events.db");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->count("s", std::nullopt), taken + 1);
  EXPECT_EQ(*again->verify_chain("s"), taken + 1);
  Event ev = message_of("reopened");
  EXPECT_TRUE(again->append(ev));
}
