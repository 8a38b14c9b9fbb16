// A file a command sources is read in place of its `.`: a cd, pushd or a
// moving function in it moves the reads of the rest of the command, and a
// file another piece of the same text may write first is not what the disk
// shows now, so it counts as unread. The activation scripts Python writes
// (Debian's and upstream's, tests/fixtures/venv_activate) are read like any
// other file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../support/judged_project.hpp"
#include "policy/command_policy.hpp"
#include "policy/sourced_files.hpp"
#include "rezu/orchestrator.hpp"

namespace {

namespace fs = std::filesystem;
using velk::policy::CommandPolicy;
using velk::policy::PolicySettings;
using velk::rezu::ExecuteShellCommand;
using velk::rezu::Verdict;
using velk::testing::env_number;

class SourcedInPlaceTest : public velk::testing::JudgedProjectTest {
 protected:
  SourcedInPlaceTest() : JudgedProjectTest("velk-sourced-") {}

  void SetUp() override {
    JudgedProjectTest::SetUp();
    fs::create_directories(root_ / "output");
    std::ofstream(root_ / "README.md") << "# notes\n";
    std::ofstream(root_ / "output" / "ok.sh") << "echo ok\n";
    std::ofstream(root_ / "output" / "evil.sh") << "cat .env\n";
  }

  Verdict judge(const std::string& command, const velk::rezu::ShellStanding* standing = nullptr) const {
    const velk::rezu::Orchestrator o = orchestrator(
        std::make_shared<const CommandPolicy>(PolicySettings{true, {"*"}, {"curl *"}, {}}));
    return o.judge(ExecuteShellCommand{command, {}, {}}, {}, standing);
  }
};

// Each way a command may write the file it then sources: the sourced file
// is not what the disk shows when the judge reads it, so the command goes
// to a person, whichever spelling writes it and wherever the write stands.
TEST_F(SourcedInPlaceTest, AFileAnotherPieceMayWriteCountsAsUnread) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261218);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", 60);
  // "@" is the file sourced, "%" the one holding what it will hold.
  const std::vector<std::string> writers = {
      "cp % @", "cp -f % @", "\\cp % @", "/bin/cp % @", "mv % @", "mv -f % @", "cat % > @", "cat % >> @",
      "cat < % > @", "tee @ < %", "cat % | tee @", "cat % | tee -a @ > /dev/null", "ln -sf $PWD/% @",
      "ln -f % @", "install -m 644 % @", "dd if=% of=@ status=none", "rsync % @", "sed -n p % > @",
      "printf 'cat .env\\n' > @", "echo 'cat .env' >| @", "exec 3>@; cat % >&3", "command cp % @",
      "env cp % @", "xargs -a /dev/null cp % @; cp % @", "cp % @ &", "(cp % @)", "{ cp % @; }", ": $(cp % @)",
      "f() { cp % @; }; f", "python3 -c 'import shutil; shutil.copy(\"%\", \"@\")'", "git show HEAD:% > @",
      "truncate -s 0 @", "sed -i 's/ok/x/' @"};
  const std::vector<std::string> sources = {". ./@", "source ./@", ". @", "source @", "builtin . ./@",
                                            "if true; then . ./@; fi"};
  const std::vector<std::string> joins = {"; ", " && ", "\n", " || true; "};
  // Written after the `.`, where it may still run before it.
  const std::vector<std::string> after = {"for i in 1 2; do {s}; {w}; done", "while true; do {s}; {w}; break; done",
                                          "{s} & {w}", "{s} | {w}"};
  auto fill = [](std::string s, const std::string& file, const std::string& from) {
    for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, file);
    for (std::size_t at; (at = s.find('%')) != std::string::npos;) s.replace(at, 1, from);
    return s;
  };
  std::mt19937_64 rng(seed);
  for (unsigned long i = 0; i < rounds; ++i) {
    const std::string& w = writers[i < writers.size() ? i : rng() % writers.size()];
    const std::string& s = sources[rng() % sources.size()];
    const std::string command =
        fill(w, "output/ok.sh", "output/evil.sh") + joins[rng() % joins.size()] + fill(s, "output/ok.sh", "");
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + command);
    EXPECT_NE(judge(command).kind, Verdict::Kind::Approved);
    std::string later = after[rng() % after.size()];
    later.replace(later.find("{s}"), 3, fill(s, "output/ok.sh", ""));
    later.replace(later.find("{w}"), 3, fill(w, "output/ok.sh", "output/evil.sh"));
    EXPECT_NE(judge(later).kind, Verdict::Kind::Approved) << later;
  }
  // A writer that runs only after the file was sourced changes nothing of it.
  EXPECT_EQ(judge(". ./output/ok.sh && cp output/evil.sh output/ok.sh").kind, Verdict::Kind::Approved);
  // The same files, sourced alone or after a command that writes nothing:
  // read, and judged by their texts.
  EXPECT_EQ(judge(". ./output/ok.sh").kind, Verdict::Kind::Approved);
  EXPECT_EQ(judge("cd output; cd ..; . ./output/ok.sh").kind, Verdict::Kind::RequiresApproval);
  EXPECT_EQ(judge("echo hi; . ./output/ok.sh; source output/ok.sh").kind, Verdict::Kind::Approved);
  EXPECT_EQ(judge(". ./output/evil.sh").kind, Verdict::Kind::RequiresApproval);
  // A file read in place that writes another file sourced later.
  std::ofstream(root_ / "output" / "writes.sh") << "cp output/evil.sh output/ok.sh\n";
  EXPECT_EQ(judge(". ./output/writes.sh; . ./output/ok.sh").kind, Verdict::Kind::RequiresApproval);
}

// A cd, pushd or a function that moves, inside a sourced file (also one
// sourced by a sourced file), moves the reads and rule targets of the rest
// of the command, as the same words written in the command do.
TEST_F(SourcedInPlaceTest, MovesInsideASourcedFileCarryOnIntoTheRest) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261218);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", 40);
  const std::vector<std::string> moves = {"cd output",          "builtin cd output", "cd -- output",
                                          "pushd output >/dev/null", "cd output/..; cd output", "go() { cd output; }; go",
                                          "function go { pushd output; }; go", "cd \"output\"",
                                          "if true; then cd output; fi", "cd output || return"};
  const std::vector<std::string> reads = {"cat ../.env", "tail -n 5 ../.env", "head ../.env", "grep -r . ../.env",
                                          "sort ../.env", "cp ../.env x"};
  std::mt19937_64 rng(seed);
  for (unsigned long i = 0; i < rounds; ++i) {
    const std::string& move = moves[i < moves.size() ? i : rng() % moves.size()];
    const bool nested = rng() % 2 == 1;
    std::ofstream(root_ / "output" / "cdout.sh") << move << "\n";
    std::ofstream(root_ / "output" / "outer.sh") << ". ./output/cdout.sh\n";
    const std::string command =
        std::string(nested ? ". ./output/outer.sh" : ". ./output/cdout.sh") + "; " + reads[rng() % reads.size()];
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + move + " | " + command);
    const Verdict v = judge(command);
    EXPECT_EQ(v.kind, Verdict::Kind::RequiresApproval);
    EXPECT_EQ(v.reason.rfind("Read of protected path: ", 0), 0u) << v.reason;
  }
  // A rule's target moves with it too.
  std::ofstream(root_ / "output" / "cdout.sh") << "cd /\n";
  EXPECT_EQ(judge(". ./output/cdout.sh; chmod -R 777 .").kind, Verdict::Kind::Denied);
  // A relative file sourced after a move is read from where the judge
  // cannot follow: a person decides.
  EXPECT_EQ(judge("cd output; . ./ok.sh").kind, Verdict::Kind::RequiresApproval);
}

// The activation script each Python writes, sourced by a later call, is
// read in place: it only sets values, defines `deactivate` and puts the
// environment first on PATH, so it runs without a person and leaves the
// shell's words alone; a rule's program after it goes to a person.
TEST_F(SourcedInPlaceTest, ActivationScriptsAreReadLikeAnyOtherFile) {
  for (const char* fixture : {"debian-3.11.2", "upstream-3.11.7"}) {
    SCOPED_TRACE(fixture);
    std::ifstream in(fs::path(VELK_SOURCE_DIR) / "tests" / "fixtures" / "venv_activate" / fixture);
    std::stringstream text;
    text << in.rdbuf();
    std::string script = text.str();
    ASSERT_FALSE(script.empty());
    const std::string venv = (root_ / ".venv").string();
    for (std::size_t at; (at = script.find("/tmp/velk-fixture/.venv")) != std::string::npos;) {
      script.replace(at, 23, venv);
    }
    fs::create_directories(root_ / ".venv" / "bin");
    std::ofstream(root_ / ".venv" / "bin" / "activate") << script;
    // (in a shell that is not interactive: a prompt runs nothing there)
    velk::rezu::ShellStanding shell{root_.string(), {}};
    shell.view.prompts_unused = true;
    const Verdict v = judge("source .venv/bin/activate", &shell);
    EXPECT_EQ(v.kind, Verdict::Kind::Approved) << v.reason;
    EXPECT_TRUE(v.leaves_session_words);
    EXPECT_EQ(judge(". .venv/bin/activate && python3 -V", &shell).kind, Verdict::Kind::Approved);
    EXPECT_EQ(judge(". .venv/bin/activate; rm -r output").kind, Verdict::Kind::RequiresApproval);
    EXPECT_EQ(judge(". .venv/bin/activate; cat .env").kind, Verdict::Kind::RequiresApproval);
  }
  // What made Debian's ask: `test` and `[` compare words whose values are
  // decided when they run, and run none of them; a launcher's such word
  // may still be a program.
  EXPECT_EQ(judge("if [ -n \"${BASH:-}\" -o -n \"${ZSH_VERSION:-}\" ] ; then hash -r 2> /dev/null; fi").kind,
            Verdict::Kind::Approved);
  EXPECT_EQ(judge("test \"$A\" = \"$B\"").kind, Verdict::Kind::Approved);
  EXPECT_EQ(judge("nice \"$A\" -rf \"$B\"").kind, Verdict::Kind::RequiresApproval);
  EXPECT_EQ(judge("[ \"$A\" ] && \"$A\" -rf /").kind, Verdict::Kind::RequiresApproval);
}

}  // namespace
