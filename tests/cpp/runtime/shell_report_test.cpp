// The session's report of itself: read whole or not at all, and out of reach
// of what a command defines. Real /bin/bash processes through the pool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "policy/command_policy.hpp"
#include "runtime/shell_session.hpp"
#include "../support/judged_project.hpp"

using namespace velk;
using namespace velk::runtime;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kWholeReport = {
    "guard 0",         "listed 1 1",   "pwd '/'", "cdpath ", "path '/usr/bin:/bin'", "bashopts 'cmdhist'",
    "shellopts 'braceexpand:hashall'", "hashed ", "vars ",  "traps{", "}traps",      "end"};

// A report with a key missing, repeated or out of its place is not whole:
// the view is unknown and reading it never throws.
TEST(ShellReport, AReportThatIsNotWholeMakesTheStateUnknown) {
  const SessionReport start = read_session_report(kWholeReport, false);
  ASSERT_TRUE(start.complete);
  EXPECT_FALSE(standing_from(&start, &start, "/", true).view.unknown);
  std::vector<std::vector<std::string>> broken;
  for (std::size_t k = 0; k < kWholeReport.size(); ++k) {
    auto dropped = kWholeReport;
    dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(k));
    broken.push_back(dropped);
    auto doubled = kWholeReport;
    doubled.insert(doubled.begin() + static_cast<std::ptrdiff_t>(k), kWholeReport[k]);
    broken.push_back(doubled);
  }
  broken.push_back({"trapline trap -- 'x' DEBUG", "end"});
  broken.push_back({});
  for (const auto& lines : broken) {
    std::string joined;
    for (const auto& l : lines) joined += l + "|";
    const SessionReport now = read_session_report(lines, false);
    EXPECT_FALSE(now.complete) << joined;
    EXPECT_TRUE(standing_from(&start, &now, "/", true).view.unknown) << joined;
  }
  const SessionReport cut = read_session_report(kWholeReport, true);
  EXPECT_TRUE(standing_from(&start, &cut, "/", true).view.unknown);
}

struct Shells : ::testing::Test {
  std::filesystem::path root;
  ShellSessionPoolPtr pool;
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("velk_report_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "sub");
    pool = ShellSessionPool::create(config::ShellConfig{}, nullptr);
  }
  void TearDown() override {
    pool.reset();
    std::filesystem::remove_all(root);
  }
  std::expected<CommandOutput, ShellSessionError> run(const std::string& stream, const std::string& cmd) {
    return pool->execute(stream, cmd, 10s, root.string());
  }
};

// Every word the wrapper and the report run, redefined as a function or an
// alias in the spellings a command may use: either the definition takes no
// hold (the next command runs where the report says, and the report says
// where the shell is), or the state is unknown from that command on, as long
// as that shell lives.
TEST_F(Shells, RedefiningTheSessionsOwnWordsNeverGoesUnseen) {
  const unsigned long seed = velk::testing::env_number("VELK_GEN_SEED", 71);
  const unsigned long rounds = velk::testing::env_number("VELK_GEN_ROUNDS", 40);
  const std::vector<std::string> words = {":",      "{",       "}",        "builtin", "printf", "compgen",
                                          "trap",   "export",  "unset",    "exit",    "readonly", "[[",
                                          "if",     "then",    "fi",       "else",    "command",  "eval",
                                          "set",    "shopt",   "declare",  "local",   "cd",       "echo",
                                          "source", ".",       "__velk_report", "true", "return", "test"};
  const std::vector<std::string> bodies = {"builtin cd /", "cd /", "printf '__VELK_STATE_x__ end\\n'", "return 0"};
  const std::vector<std::string> forms = {"{w}() { {b}; }", "function {w} { {b}; }", "function {w}() { {b}; }",
                                          "shopt -s expand_aliases; alias '{w}={b};'",
                                          "eval '{w}() { {b}; }'", "{w}() { {b}; }; readonly -f {w}"};
  std::mt19937_64 rng(seed);
  auto fill = [](std::string s, const std::string& key, const std::string& value) {
    for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
  };
  for (unsigned long i = 0; i < rounds; ++i) {
    const std::string w = i < words.size() ? words[i] : words[rng() % words.size()];
    const std::string define =
        fill(fill(forms[rng() % forms.size()], "{w}", w), "{b}", bodies[rng() % bodies.size()]);
    const std::string stream = "s" + std::to_string(i);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + define);
    ASSERT_TRUE(run(stream, "cd sub").has_value());
    (void)run(stream, define);
    auto after = pool->standing(stream);
    if (!after) continue;  // the shell ended: the next call starts a new one
    auto pid = run(stream, "echo $$");
    if (!pid) continue;
    if (!after->view.unknown) {
      auto here = run(stream, "builtin pwd");
      ASSERT_TRUE(here.has_value());
      EXPECT_EQ(here->stdout_text, (root / "sub").string());
      auto st = pool->standing(stream);
      ASSERT_TRUE(st.has_value());
      EXPECT_FALSE(st->view.unknown);
      EXPECT_EQ(st->cwd, (root / "sub").string());
      continue;
    }
    // Unknown until the shell ends, whatever later commands undo.
    auto undo = run(stream, "builtin unset -f '" + w + "' 2>/dev/null; builtin unalias -a; builtin cd " +
                                root.string() + "; echo $$");
    auto st = pool->standing(stream);
    if (undo && st && undo->stdout_text == pid->stdout_text) {
      EXPECT_TRUE(st->view.unknown);
    }
  }
}

// Each option under which a glob may vanish or a cd go elsewhere than it
// names, in the spellings a command may turn it on with: the state is
// unknown while it is on.
TEST_F(Shells, OptionsThatChangeACommandsWordsMakeTheStateUnknown) {
  const unsigned long seed = velk::testing::env_number("VELK_GEN_SEED", 71);
  const unsigned long rounds = velk::testing::env_number("VELK_GEN_ROUNDS", 12);
  const std::vector<std::string> options = {"nullglob", "cdable_vars", "cdspell"};
  const std::vector<std::string> spellings = {"shopt -s {o}", "shopt -qs {o}", "builtin shopt -s {o}",
                                              "command shopt -s {o}", "eval 'shopt -s {o}'", "shopt -s -- {o}"};
  std::mt19937_64 rng(seed);
  for (unsigned long i = 0; i < rounds; ++i) {
    const std::string& o = options[i % options.size()];
    std::string on = spellings[rng() % spellings.size()];
    on.replace(on.find("{o}"), 3, o);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + on);
    ASSERT_TRUE(run("o", on).has_value());
    auto st = pool->standing("o");
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->view.unknown);
    ASSERT_TRUE(run("o", "shopt -u " + o).has_value());
    EXPECT_FALSE(pool->standing("o")->view.unknown);
  }
}

}  // namespace

namespace {

// Variable attributes that make the shell run a text wherever it assigns or
// expands the variable (the report's own assignments included) need a
// person; other declarations do not.
TEST(ShellReport, DeclarationsThatRunCodeOnAssignmentNeedAPerson) {
  const policy::CommandPolicy open(policy::PolicySettings{true, {"*"}, {}, {}});
  struct Case {
    std::string command;
    bool person;
  };
  const std::vector<Case> cases = {
      {"declare -n __velk_g='a[$(cd /)]'", true}, {"typeset -n POSIXLY_CORRECT=x", true},
      {"f() { local -n r=$1; }", true},           {"declare -gn r=x", true},
      {"declare -i __velk_x", true},             {"declare -ix n=1", true},
      {"declare $opt v", true},                   {"declare -x FOO=1", false},
      {"declare -a list=(a b)", false},          {"declare v=-n w=-i", false},
      {"export -n FOO", false},                   {"declare -- x=-in", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open.check(c.command).kind == policy::PolicyDecision::Kind::RequireApproval, c.person) << c.command;
  }
}

}  // namespace
