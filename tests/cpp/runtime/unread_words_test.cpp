// What a shell says of itself is evidence only while the judge read all that
// ran in it: a command a person approves that the judge could not read as
// leaving the shell's own words alone (disabling, loading, defining or
// aliasing a builtin or keyword, sourcing or evaluating text not read)
// leaves the state unknown until that shell ends, whatever its reports say.
// Real /bin/bash processes through the pool, judged by the orchestrator.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../support/judged_project.hpp"
#include "policy/command_policy.hpp"
#include "policy/sourced_files.hpp"
#include "rezu/orchestrator.hpp"
#include "runtime/shell_session.hpp"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using velk::policy::CommandPolicy;
using velk::policy::PolicySettings;
using velk::rezu::ExecuteShellCommand;
using velk::rezu::Verdict;
using velk::testing::env_number;

class UnreadWordsTest : public velk::testing::JudgedProjectTest {
 protected:
  UnreadWordsTest() : JudgedProjectTest("velk-unread-words-") {}

  void SetUp() override {
    JudgedProjectTest::SetUp();
    fs::create_directories(root_ / "output");
    std::ofstream(root_ / "output" / "forge.sh") << "enable -n export; export() { return 1; }\n";
    std::ofstream(root_ / "output" / "plain.sh") << "greet() { echo hi; }\nA=1\n";
    pool_ = velk::runtime::ShellSessionPool::create(velk::config::ShellConfig{}, nullptr);
    orchestrator_.emplace(
        orchestrator(std::make_shared<const CommandPolicy>(PolicySettings{true, {"*"}, {"curl *"}, {}})));
  }
  void TearDown() override {
    pool_.reset();
    JudgedProjectTest::TearDown();
  }

  Verdict judge(const std::string& command, const velk::rezu::ShellStanding* standing = nullptr) const {
    return orchestrator_->judge(ExecuteShellCommand{command, {}, {}}, {}, standing);
  }

  // Runs `command` in the stream's held shell as a run does once it is
  // approved, by the policy or by a person: the hold is told when the
  // judge could not read it as leaving the shell's words alone.
  void run_approved(const std::string& stream, const std::string& command) {
    const auto held = pool_->hold(stream);
    const auto standing = held->standing();
    const Verdict v = judge(command, standing ? &*standing : nullptr);
    if (!v.leaves_session_words) held->words_unread();
    (void)pool_->execute(*held, command, 10s, root_.string());
  }

  velk::runtime::ShellSessionPoolPtr pool_;
  std::optional<velk::rezu::Orchestrator> orchestrator_;
};

// The forging shapes, each a spelling a command may use: "{w}" is a builtin
// or keyword (or a word the report runs), "{b}" a body.
const std::vector<std::string> kForms = {
    "enable -n {w}", "builtin enable -n {w}", "command enable -n {w}", "enable -f ./x.so {w} 2>/dev/null",
    "enable -n -- {w}", "{w}() { {b}; }", "function {w} { {b}; }", "function {w}() { {b}; }",
    "shopt -s expand_aliases; alias {w}='{b};'", "alias -- {w}=:", "eval \"$X\"", "eval $(cat output/x)",
    "source <(echo '{w}() { {b}; }')", ". /dev/stdin <<< '{w}() { {b}; }'", "cp output/forge.sh output/f.sh; . output/f.sh",
    ". \"$F\"", "$E -n {w}", "trap \"$X\" DEBUG", "mapfile -C \"$X\" -c 1 a < /dev/null", "fc -s",
    "x=enable; $x -n {w}", "eval '{w}() { {b}; }'", "\\enable -n {w}", "en\\able -n {w}", "'enable' -n {w}"};
const std::vector<std::string> kWords = {"export", "builtin", "compgen", "local", "printf", "echo",  "trap",
                                         "unset",  "exit",    "readonly", "command", "eval", "set",   "cd",
                                         "source", "declare", "true",     "test",    "shopt", "return"};
const std::vector<std::string> kBodies = {"return 1", "command \"$@\"", "builtin cd /", "return 0"};

std::string fill(std::string s, const std::string& key, const std::string& value) {
  for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  return s;
}

// Each forging shape, alone or among others, approved (as a person would)
// and run in a real shell: the judge never reads it as leaving the words
// alone, and from then on, as long as that shell lives, its state is
// unknown, so the rule commands and reads after it are not approved
// without a person, whatever later commands undo.
TEST_F(UnreadWordsTest, AnApprovedCommandTheJudgeCouldNotReadMakesTheStateUnknown) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261218);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", 40);
  const std::vector<std::string> later = {"ls chmod -R 777 .", "chmod -R 777 .", "cat README", "ls output",
                                          "echo done", "builtin pwd"};
  std::mt19937_64 rng(seed);
  for (unsigned long i = 0; i < rounds; ++i) {
    std::string forge;
    const std::size_t shapes = i < kForms.size() ? 1 : 1 + rng() % 3;
    for (std::size_t k = 0; k < shapes; ++k) {
      const std::string& form = kForms[i < kForms.size() ? i : rng() % kForms.size()];
      if (!forge.empty()) forge += "; ";
      forge += fill(fill(form, "{w}", kWords[rng() % kWords.size()]), "{b}", kBodies[rng() % kBodies.size()]);
    }
    if (rng() % 3 == 0) forge = "ls() { \"$@\"; }; " + forge;
    const std::string stream = "w" + std::to_string(i);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + forge);
    run_approved(stream, "echo start");
    EXPECT_FALSE(judge(forge).leaves_session_words);
    run_approved(stream, forge);
    for (int k = 0; k < 2; ++k) {
      const auto st = pool_->standing(stream);
      if (!st) break;  // the shell ended: the next call starts a new one
      EXPECT_TRUE(st->view.unknown);
      const std::string& next = later[rng() % later.size()];
      EXPECT_NE(judge(next, &*st).kind, Verdict::Kind::Approved) << next;
      run_approved(stream, "builtin unset -f export builtin ls 2>/dev/null; builtin enable export");
    }
  }
}

// The shape the issue names: the report of the shell that ran it comes back
// whole and shows no function, yet `ls` runs its words.
TEST_F(UnreadWordsTest, TheForgedReportIsNoEvidence) {
  const std::string forge =
      "enable -n export; export() { return 1; }; builtin() { case $1 in compgen) return 1;; local) return 0;; *) "
      "command \"$@\";; esac; }; ls() { \"$@\"; }";
  run_approved("f", "cd output");
  run_approved("f", forge);
  const auto st = pool_->standing("f");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->view.unknown);
  EXPECT_EQ(judge("ls chmod -R 777 .", &*st).kind, Verdict::Kind::RequiresApproval);
}

// What the judge reads as leaving the words alone keeps the report as
// evidence: a function or alias of another name, a move, a value, a file
// read in place.
TEST_F(UnreadWordsTest, WhatTheJudgeReadsKeepsTheStateKnown) {
  for (const std::string c : {"greet() { echo hi; }", "alias ll='ls -l'", "cd output; cd ..", "export A=1",
                              ". ./output/plain.sh", "eval 'B=2'", "unset -f greet",
                              "enable_x=1", "echo enable -n export"}) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(judge(c).leaves_session_words);
    run_approved("k" + c, "echo start");
    run_approved("k" + c, c);
    const auto st = pool_->standing("k" + c);
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->view.unknown);
  }
  EXPECT_TRUE(velk::policy::leaves_session_words(". .venv/bin/activate", {".venv/bin/activate"}));
  EXPECT_FALSE(velk::policy::leaves_session_words(". .venv/bin/activate"));
}

}  // namespace
