// Claims on a file by its identity: every name of the file meets the same
// claim, claims of other kinds or names do not, taking and letting go of
// claims over and over keeps no descriptor beyond one per claim held, and a
// claim found held names its holder or "?", never a process gone.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../store/store_test_util.hpp"
#include "../support/sanitized.hpp"
#include "core/file_claim.hpp"

namespace velk::core {
namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class FileClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("velk-file-claim-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(FileClaimTest, EveryNameOfTheFileMeetsTheSameClaim) {
  const fs::path db = dir_ / "store" / "events.db";  // its folder is made
  auto first = take_file_claim(db, "serve", "main");
  ASSERT_TRUE(std::holds_alternative<FileClaimTaken>(first));
  fs::create_directories(dir_ / "other");
  fs::create_hard_link(db, dir_ / "other" / "hard.db");
  fs::create_symlink(db, dir_ / "other" / "soft.db");
  fs::create_symlink(dir_ / "other" / "soft.db", dir_ / "chain.db");
  struct Case {
    fs::path name;
    std::string holder;  // the note lies beside the resolved name: a hard link does not reach it
  };
  const std::string me = std::to_string(::getpid());
  for (const auto& c : std::vector<Case>{{db, me},
                                         {dir_ / "store" / ".." / "store" / "events.db", me},
                                         {dir_ / "other" / "soft.db", me},
                                         {dir_ / "chain.db", me},
                                         {dir_ / "other" / "hard.db", "?"}}) {
    SCOPED_TRACE(c.name.string());
    auto again = take_file_claim(c.name, "serve", "main");
    ASSERT_TRUE(std::holds_alternative<FileClaimHeld>(again));
    EXPECT_EQ(std::get<FileClaimHeld>(again).holder, c.holder);
  }
  // Another name, or another kind with the same name, is a claim of its own.
  auto other = take_file_claim(dir_ / "other" / "hard.db", "serve", "other");
  EXPECT_TRUE(std::holds_alternative<FileClaimTaken>(other));
  auto connector = take_file_claim(dir_ / "other" / "hard.db", "connector", "main");
  EXPECT_TRUE(std::holds_alternative<FileClaimTaken>(connector));
  // Let go, it is taken through any name.
  first = FileClaimHeld{};
  EXPECT_TRUE(std::holds_alternative<FileClaimTaken>(take_file_claim(dir_ / "other" / "hard.db", "serve", "main")));
}

TEST_F(FileClaimTest, RepeatedClaimsKeepNoDescriptorBeyondThoseHeld) {
  const fs::path db = dir_ / "events.db";
  // The first rounds open the descriptors later ones reuse: two claims held
  // at once, of two names, through two names of the file.
  fs::create_symlink(db, dir_ / "soft.db");
  auto round = [&] {
    auto a = take_file_claim(db, "connector", "ticks");
    auto b = take_file_claim(dir_ / "soft.db", "connector", "batch");
    ASSERT_TRUE(std::holds_alternative<FileClaimTaken>(a));
    ASSERT_TRUE(std::holds_alternative<FileClaimTaken>(b));
    // Held through the other name, not taken again.
    ASSERT_TRUE(std::holds_alternative<FileClaimHeld>(take_file_claim(dir_ / "soft.db", "connector", "ticks")));
  };
  round();
  round();
  const std::size_t settled = open_descriptors();
  for (int i = 0; i < 200; ++i) round();
  EXPECT_EQ(open_descriptors(), settled);
}

TEST_F(FileClaimTest, AFileThatCannotBeOpenedIsSaid) {
  fs::create_directories(dir_ / "plain");
  auto failed = take_file_claim(dir_ / "plain", "serve", "main");  // a folder, not a file
  ASSERT_TRUE(std::holds_alternative<FileClaimFailed>(failed));
  EXPECT_EQ(std::get<FileClaimFailed>(failed).file, (dir_ / "plain").string());
  EXPECT_FALSE(std::get<FileClaimFailed>(failed).reason.empty());
}

// Run in a child process by AClaimFoundHeldNeverNamesAProcessGone: takes the
// claim (again until it has it) and holds it until the release file exists.
TEST(FileClaimChildProcess, DISABLED_Hold) {
  const char* db = std::getenv("VELK_CLAIM_DB");
  if (db == nullptr) GTEST_SKIP() << "only run as a child process";
  const fs::path release = std::getenv("VELK_CLAIM_RELEASE");
  auto held = take_file_claim(db, "serve", "main");
  while (!std::holds_alternative<FileClaimTaken>(held)) held = take_file_claim(db, "serve", "main");
  while (!fs::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Another process takes the claim, each time after a note left by one gone
// (its id, unlocked), while this one takes it and lets it go over and over:
// every look at the claim held names its holder or "?", never one gone (this
// process, or the id in the note before), also while the holder is between
// locking the note and writing it.
TEST_F(FileClaimTest, AClaimFoundHeldNeverNamesAProcessGone) {
  const fs::path db = dir_ / "events.db";
  { auto first = take_file_claim(db, "serve", "main"); }
  fs::path note;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().extension() == ".lock") note = entry.path();
  }
  ASSERT_FALSE(note.empty());
  const std::string gone = "4194305";  // past any process id the kernel gives
  const unsigned long rounds = velk::testing::rounds_for_build(100, 25);
  for (unsigned long round = 0; round < rounds; ++round) {
    std::ofstream(note, std::ios::trunc) << gone << "\n";
    const fs::path release = dir_ / fmt::format("release-{}", round);
    const pid_t child = velk::testing::spawn_self_test(
        "FileClaimChildProcess.DISABLED_Hold", {{"VELK_CLAIM_DB", db.string()}, {"VELK_CLAIM_RELEASE", release.string()}});
    ASSERT_GT(child, 0);
    const std::string child_id = std::to_string(child);
    std::vector<std::string> named;
    for (;;) {
      auto seen = take_file_claim(db, "serve", "main");
      if (std::holds_alternative<FileClaimTaken>(seen)) continue;  // let go at once
      ASSERT_TRUE(std::holds_alternative<FileClaimHeld>(seen));
      const std::string holder = std::get<FileClaimHeld>(seen).holder;
      if (holder == child_id) break;
      if (holder != "?") named.push_back(holder);
    }
    std::ofstream(release) << "go";
    EXPECT_EQ(velk::testing::wait_child(child), 0);
    ASSERT_TRUE(named.empty()) << "round " << round << ": named " << named.front() << ", held by " << child_id;
  }
}

}  // namespace
}  // namespace velk::core
