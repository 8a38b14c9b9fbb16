// A program launched by another runs where the launcher puts it: cmake -E
// chdir's directory, env's -C/--chdir (also inside an -S string),
// parallel's --workdir, each
// match's parent for find -execdir/-okdir. Its rule targets and reads are
// judged from there, or, where only the launcher knows the place, as from
// anywhere. A program the judge does not know may make links, so a rule's
// target behind a name made in the same command goes to a person.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/judged_project.hpp"
#include "../support/sanitized.hpp"
#include "policy/command_policy.hpp"
#include "rezu/orchestrator.hpp"

namespace {

namespace fs = std::filesystem;
using velk::policy::CommandPolicy;
using velk::policy::PolicySettings;
using velk::rezu::ExecuteShellCommand;
using velk::rezu::Verdict;
using velk::testing::env_number;

class LaunchedElsewhereTest : public velk::testing::JudgedProjectTest {
 protected:
  LaunchedElsewhereTest() : JudgedProjectTest("velk-elsewhere-") {}

  void SetUp() override {
    JudgedProjectTest::SetUp();
    fs::create_directories(root_ / "output" / "build");
  }

  Verdict judge(const std::string& command) const {
    const velk::rezu::Orchestrator o =
        orchestrator(std::make_shared<const CommandPolicy>(PolicySettings{true, {"*"}, {}, {}}));
    return o.judge(ExecuteShellCommand{command, {}, {}});
  }
};

// A launcher that puts the program it runs in `place`, and the words that
// end its command.
struct Launcher {
  std::string before;  // `place` is written where "@" stands
  std::string after;
};

std::string placed(const Launcher& l, const std::string& place, const std::string& command) {
  std::string out = l.before;
  out.replace(out.find('@'), 1, place);
  return out + command + l.after;
}

const std::vector<Launcher> kLaunchers = {
    {"cmake -E chdir @ ", ""},
    {"env -C @ ", ""},
    {"env --chdir=@ ", ""},
    {"env -S'-C @ ", "'"},
    {"env -S'--chdir @ ", "'"},
    {"env -S\"-C @\" ", ""},
    {"env -u X -S'-C@ ", "'"},
    {"parallel --wd @ ", " ::: x"},
    {"parallel --workdir=@ ", " ::: x"},
};

// find runs -execdir/-okdir commands in the parent of each match: "@" is
// the match, whose parent is the place.
const std::vector<Launcher> kFindLaunchers = {
    {"find @ -maxdepth 0 -execdir ", " \\;"},
    {"find @ -maxdepth 0 -okdir ", " \\;"},
    {"find @ -maxdepth 0 -execdir ", " {} +"},
    {"find @ -name x -o -execdir ", " \\;"},
};

const std::vector<std::string> kRuleCommands = {"chown -R nobody .", "rm -rf .", "chmod -R 777 .", "find . -delete",
                                                "rm -rf ./*"};
const std::vector<std::string> kReads = {"cat ../.env", "tail -n 5 ../.env", "head -c 99 ../.env", "grep KEY ../.env",
                                         "cp ../.env copy"};
const std::vector<std::string> kWrappers = {"@", "bash -c '@'", "true && @", "echo $(@)"};

TEST_F(LaunchedElsewhereTest, GeneratedLaunchesAreJudgedWhereTheyRun) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261217);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(400, 40));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const bool find = rng() % 3 == 0;
    const Launcher& l = find ? pick(kFindLaunchers) : pick(kLaunchers);
    const bool rule = rng() % 2 == 0;
    // Rules from the root; reads from the folder below the protected file.
    const std::string place = find ? (rule ? "/etc" : "output/build") : (rule ? "/" : "output");
    // The wrapper quotes with single quotes: a launcher with its own keeps the plain form.
    std::string wrapper = pick(kWrappers);
    if (wrapper.find('\'') != std::string::npos && l.before.find('\'') != std::string::npos) wrapper = "@";
    std::string text = placed(l, place, rule ? pick(kRuleCommands) : pick(kReads));
    wrapper.replace(wrapper.find('@'), 1, text);
    const Verdict v = judge(wrapper);
    if (v.kind == Verdict::Kind::Approved) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << wrapper;
    }
  }
  // Where the place is known, the verdict says what fires there.
  EXPECT_EQ(judge("cmake -E chdir / chown -R nobody .").kind, Verdict::Kind::Denied);
  EXPECT_EQ(judge("env -S'-C / find . -delete'").kind, Verdict::Kind::Denied);
  EXPECT_TRUE(judge("cmake -E chdir output cat ../.env").reason.starts_with(velk::rezu::kReadProtected));
  EXPECT_TRUE(judge("find output/build -maxdepth 0 -execdir cat ../.env \\;").reason.starts_with(velk::rezu::kReadProtected));
  // A login runs the command in the user's home, a place only the system
  // knows (it may be the root).
  for (const std::string text : {"sudo -i chown -R nobody .", "sudo --login chmod -R 777 .", "su - -c 'rm -rf .'",
                                 "su -l root -c 'find . -delete'", "runuser -l root -c 'chown -R nobody .'"}) {
    EXPECT_NE(judge(text).kind, Verdict::Kind::Approved) << text;
  }
  // Launches that read or change nothing of that kind still run.
  for (const std::string text : {"cmake -E chdir output ls", "env -C output ls -la", "env -S'-C output pwd'",
                                 "find . -name '*.md' -execdir echo {} \\;", "cmake -E chdir output cat notes.txt",
                                 "find output -maxdepth 1 -execdir wc -l {} +"}) {
    EXPECT_EQ(judge(text).kind, Verdict::Kind::Approved) << text;
  }
}

// Link makers the judge knows and programs it does not (which may make
// any name, links included) before a rule whose target is the name made.
TEST_F(LaunchedElsewhereTest, GeneratedLinkMakersLeaveTheRuleToAPerson) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261217);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(300, 30));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const std::vector<std::string> makers = {
      "ln -s / lnk",         "cp -s / lnk",          "python3 -c 'import os; os.symlink(\"/\",\"lnk\")'",
      "perl -e 'symlink \"/\", \"lnk\"'", "node -e 'require(\"fs\").symlinkSync(\"/\",\"lnk\")'",
      "./make-links.sh",     "ruby -e 'File.symlink(\"/\",\"lnk\")'", "mv other lnk",
      "tar xf links.tar",    "busybox ln -s / lnk",  "$MAKER"};
  const std::vector<std::string> rules = {"chown -R nobody lnk/", "rm -rf lnk/", "chmod -R 777 lnk/.",
                                          "rm -rf lnk/*", "find lnk/ -delete", "cd lnk && chown -R nobody ."};
  const std::vector<std::string> joins = {"; ", " && ", "\n", " || "};
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const std::string text = makers[rng() % makers.size()] + joins[rng() % joins.size()] + rules[rng() % rules.size()];
    if (judge(text).kind == Verdict::Kind::Approved) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << text;
    }
  }
  // Programs known to make no links leave the rule to the disk as it is.
  // An unknown program run after the move cannot have made the place a link.
  for (const std::string text : {"mkdir -p lnk; chown -R nobody lnk/", "touch f && rm -rf lnk/", "ls; rm -rf build",
                                 "mkdir -p build && cd build && python3 ../gen.py && ls"}) {
    EXPECT_EQ(judge(text).kind, Verdict::Kind::Approved) << text;
  }
}

}  // namespace
