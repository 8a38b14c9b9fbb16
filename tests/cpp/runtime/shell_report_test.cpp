// The session's report of itself: read whole or not at all, and out of reach
// of what a command defines. Real /bin/bash processes through the pool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "policy/command_policy.hpp"
#include "runtime/shell_session.hpp"
#include "../support/judged_project.hpp"
#include "../support/sanitized.hpp"

using namespace velk;
using namespace velk::runtime;
using namespace std::chrono_literals;

namespace {

// `s` with every `key` in it replaced by `value`.
std::string fill(std::string s, const std::string& key, const std::string& value) {
  for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  return s;
}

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
                                          "source", ".",       std::string(kReportFunction), std::string(kShortReportFunction),
                                          "true",   "return", "test"};
  const std::vector<std::string> bodies = {"builtin cd /", "cd /", "printf '__VELK_STATE_x__ end\\n'", "return 0"};
  const std::vector<std::string> forms = {"{w}() { {b}; }", "function {w} { {b}; }", "function {w}() { {b}; }",
                                          "shopt -s expand_aliases; alias '{w}={b};'",
                                          "eval '{w}() { {b}; }'", "{w}() { {b}; }; readonly -f {w}"};
  std::mt19937_64 rng(seed);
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

// Each variable the report writes, given an attribute by a command a person
// may approve (a reference to IFS or PATH, a case, a type, read-only,
// exported), in the spellings a command may use: while the standing is
// known, the shell's IFS and PATH are what the judge takes them to be, after
// the whole report of the declaration and after the short report of the next
// command.
TEST_F(Shells, AttributesOnTheReportsOwnVariablesChangeNothingUnseen) {
  const unsigned long seed = velk::testing::env_number("VELK_GEN_SEED", 71);
  const unsigned long rounds = velk::testing::env_number("VELK_GEN_ROUNDS", 30);
  const std::vector<std::string> names = {"__velk_o", "__velk_l", "__velk_p", "__velk_g", "POSIXLY_CORRECT"};
  const std::vector<std::string> spellings = {
      "declare -n {v}=IFS",   "declare -n {v}=PATH", "typeset -gn {v}=IFS", "declare -n {v}; {v}=IFS",
      "declare -n -- {v}=IFS", "declare -u {v}",      "declare -l {v}",      "declare -i {v}",
      "declare -a {v}",       "declare -A {v}",      "readonly {v}",        "declare -r {v}=1",
      "export {v}",           "declare -nr {v}=IFS"};
  std::mt19937_64 rng(seed);
  // Short enough to take the short report; prints the shell's IFS and PATH.
  const std::string probe = "printf '%q|%s\\n' \"$IFS\" \"$PATH\"";
  for (unsigned long i = 0; i < rounds; ++i) {
    const std::string v = names[i % names.size()];
    const std::string declare = fill(spellings[i < spellings.size() ? i : rng() % spellings.size()], "{v}", v);
    const std::string stream = "a" + std::to_string(i);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + declare);
    auto before = run(stream, probe);
    ASSERT_TRUE(before.has_value());
    const std::string start_path = before->stdout_text.substr(before->stdout_text.find('|') + 1);
    (void)run(stream, declare);
    for (int k = 0; k < 2; ++k) {
      auto st = pool->standing(stream);
      if (!st || st->view.unknown) break;
      auto now = run(stream, probe);
      if (!now) break;
      const std::string& text = now->stdout_text;
      const std::string path = st->view.path.value_or(start_path);
      EXPECT_EQ(text.substr(0, text.find('|')), "$' \\t\\n'") << "pass " << k;
      EXPECT_EQ(text.substr(text.find('|') + 1), path) << "pass " << k;
    }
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

namespace {

// What a command may change in the shell itself, each spelled as a command
// line on its own: none of them is taken for one that keeps the state, alone
// or joined to one that does.
TEST(ShortReport, ACommandThatMayChangeTheShellTakesTheWholeReport) {
  const std::vector<std::string> changes = {
      "cd d", "pushd d", "popd", "x=1", "export Y=2", "FOO=1 true", "f() { :; }", "function f { :; }",
      "alias ll=ls", "unalias -a", "trap 'echo' USR1", "shopt -s nullglob", "set -u", "set -x", "hash -p /bin/rm ls",
      "hash -r", "PATH=/x:$PATH", "source ./env.sh", ". ./env.sh", "enable -n echo", "enable -f x.so ls",
      "readonly R=1", "umask 077", "declare -x M=1", "typeset -i n", "local v", "let L=1", "read RR < f.txt",
      "mapfile A < f.txt", "readarray A < f.txt", "printf -v P 1", "printf -vP 1", "printf -- -v", "eval 'cd d'",
      "exec 3>/dev/null", "exec ls", "exit", "return", "unset x", "getopts a o", "shift", "set -- a b", "wait",
      "bind x", "kill -STOP $$", "echo ${W:=1}", "echo ${W=1}", "echo $((V=2))", "echo $[V=2]", "echo `cd d`",
      "echo $(cd d)", "true {fd}>/dev/null", "cat <<E\n${Q:=3}\nE", "cat <<<x", "ls > >(cat)", "diff <(ls) f",
      "time cd d", "! cd d", "command cd d", "builtin cd d", "\\cd d", "'cd' d", "\"cd\" d", "c\\d d", "$'cd' d",
      "c''d d", "{ cd d; }", "(cd d)", "((x=1))", "[[ -v x ]]", "if true; then cd d; fi", "for i in 1; do :; done",
      "while false; do :; done", "case x in x) cd d;; esac", "coproc ls", "select x in a; do :; done",
      "ls # it's\ncd d\n# it's", "ls #", "c\\\nd d", "ls \\\n;cd d", "echo $BASH_COMMAND\x01", "x=1 y=2", "$x d", "~/cd", "*",
      "?s", "[c]d d", "{cd,x} d", "test -v 'a[IFS=0]'", "[ -v a[x=1] ]", "[ -v \"a[x=1]\" ]", "test -v \"$x\"", "[ -v $x ]",
      "test -n x -o -v \"$x\""};
  const std::vector<std::string> kept = {"ls", "echo hi", "cat f.txt", "true", "printf '%s\\n' a", "test -f f.txt",
                                         "[ -d d ]", "/bin/ls", "./tool.sh x", "git status --short"};
  const std::vector<std::string> joins = {"{c}", "{k}; {c}", "{c}; {k}", "{k} && {c}", "{k} || {c}", "{k} | {c}",
                                          "{c} | {k}", "{k} & {c}", "{k}\n{c}", "{k}\n\n{c}\n", "  {c}", "\t{c} ",
                                          "{k} |& {c}", "{k};{c}", "{k}&&{c}", "{k}\n  {c}"};
  const unsigned long seed = velk::testing::env_number("VELK_GEN_SEED", 71);
  std::mt19937_64 rng(seed);
  for (const std::string& change : changes) {
    for (const std::string& join : joins) {
      const std::string command = fill(fill(join, "{k}", kept[rng() % kept.size()]), "{c}", change);
      EXPECT_FALSE(keeps_shell_state(command)) << "seed " << seed << ": " << command;
    }
  }
  EXPECT_FALSE(keeps_shell_state(""));
  EXPECT_FALSE(keeps_shell_state("\n"));
  for (const std::string& k : kept) {
    for (const std::string& join : joins) {
      const std::string command = fill(fill(join, "{k}", k), "{c}", kept[rng() % kept.size()]);
      EXPECT_TRUE(keeps_shell_state(command)) << command;
    }
  }
  for (const std::string& command : {"ls -la > out.txt 2>&1", "sort f.txt | uniq -c", "sleep 0 &", "wc -c < f.txt",
                                     "echo \"$HOME\" 'a b'", "ls d/*.txt", "git log --format=%h -n 1", "env | wc -l"}) {
    EXPECT_TRUE(keeps_shell_state(command)) << command;
  }
}

// Whatever a command was, the standing after its report is the standing a
// whole report made just after it shows: seeded runs of commands that keep
// the shell's state, change it, or only look as if they kept it, in one real
// bash, each followed by an empty command (always reported whole).
TEST_F(Shells, AShortReportLeavesTheStandingAWholeReportShows) {
  const unsigned long seed = velk::testing::env_number("VELK_GEN_SEED", 71);
  const unsigned long rounds = velk::testing::env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(160, 40));
  {
    std::ofstream(root / "f.txt") << "b\na\n";
    std::ofstream(root / "env.sh") << "export Z=1\ng() { :; }\n";
    std::ofstream(root / "tool.sh") << "#!/bin/sh\necho tool \"$@\"\n";
    std::filesystem::permissions(root / "tool.sh", std::filesystem::perms::owner_all);
  }
  const std::vector<std::string> kept = {
      "ls", "ls -la sub", "cat f.txt", "echo hi", "printf '%s\\n' a b", "true", "false", "test -f f.txt", "[ -d sub ]",
      "ls | wc -l", "ls >/dev/null 2>&1", "echo $HOME", "sort f.txt | uniq", "false || true", "sleep 0 &",
      "wc -c < f.txt", "./tool.sh x", "/bin/echo x", "git --version", "env | wc -l", "stat -c %s f.txt", "id -u"};
  const std::vector<std::string> changes = {
      "cd sub", "cd ..", "cd " + root.string(), "x=1", "a=(1)", "v='a[IFS=0]'", "export Y=2", "f() { :; }", "unset -f f g", "alias ll=ls",
      "unalias -a", "trap 'echo' USR1", "trap - USR1", "shopt -s dotglob", "shopt -u dotglob", "set -u", "set +u",
      "hash -p /bin/true zz", "hash -r", "PATH=$PATH:/opt", "PATH=${PATH%:/opt}", "pushd sub >/dev/null",
      "popd >/dev/null", "CDPATH=/", "unset CDPATH", "source ./env.sh", "enable -n echo", "enable echo", "set -x",
      "set +x", "shopt -s cdable_vars", "shopt -u cdable_vars"};
  const std::vector<std::string> near = {
      "echo ${W:=1}", "echo $((V=2))", "printf -v P 1", "FOO=1 true", "true {fd}>/dev/null", "cat <<E\n${Q:=3}\nE",
      "echo `cd sub`", "ls # it's\ncd sub\n# it's", "time cd sub", "! cd sub", "command cd sub", "builtin cd sub",
      "\\cd sub", "'cd' sub", "c\\d sub", "$'cd' sub", "{ cd sub; }", "ls; cd sub", "ls && cd sub", "ls\ncd sub",
      "declare -x M=1", "let L=1", "read RR < f.txt", "mapfile A < f.txt", "eval 'cd sub'", "echo hi | cd sub",
      "PATH=/nowhere ls", "exec 3>/dev/null", "exec 3>&-", "ls {a,b}", "hash ls", "a=(1); test -v 'a[IFS=0]'",
      "test -v 'a[IFS=0]'", "[ -v 'a[IFS=0]' ]", "printf %d IFS=0", "test -v \"$v\"", "[ -v $v ]"};
  const std::vector<std::string> programs = {"ls", "cat", "zz", "git", "true", "echo", "sort", "id"};
  auto elsewhere = [&](const rezu::ShellStanding& s) {
    std::string out;
    for (const std::string& p : programs) {
      if (s.view.hashed_elsewhere && s.view.hashed_elsewhere(p)) out += " h:" + p;
    }
    return out;
  };
  auto same = [&](const rezu::ShellStanding& a, const rezu::ShellStanding& b) {
    return elsewhere(a) == elsewhere(b) && a.cwd == b.cwd && a.view.unknown == b.view.unknown && a.view.functions == b.view.functions &&
           a.view.aliases == b.view.aliases && a.view.cdpath == b.view.cdpath &&
           a.view.cd_elsewhere == b.view.cd_elsewhere && a.view.path == b.view.path;
  };
  auto describe = [&](const rezu::ShellStanding& s) {
    std::string d = s.cwd + (s.view.unknown ? " unknown" : "") + (s.view.cdpath ? " cdpath" : "") +
                    (s.view.cd_elsewhere ? " elsewhere" : "") + " path=" + s.view.path.value_or("-");
    for (const auto& f : s.view.functions) d += " f:" + f;
    for (const auto& a : s.view.aliases) d += " a:" + a;
    return d + elsewhere(s);
  };
  config::ShellConfig cfg;
  auto session = ShellSession::spawn("d", root.string(), cfg.shell_path, false, {});
  ASSERT_TRUE(session.has_value());
  ShellSession& shell = **session;
  ASSERT_TRUE(shell.read_start(10s).has_value());
  std::mt19937_64 rng(seed);
  std::string history;
  for (unsigned long i = 0; i < rounds && shell.running(); ++i) {
    const auto& pick = (rng() % 2) ? kept : (rng() % 2) ? changes : near;
    // Now and then the shell is brought back to a state short reports follow.
    const std::string command = i % 6 == 5 ? "unset -f f g; unalias -a; trap - USR1; set +xu; shopt -u cdable_vars; enable echo; IFS=$' \\t\\n'"
                                           : pick[rng() % pick.size()];
    history += "\n> " + command;
    SCOPED_TRACE("seed " + std::to_string(seed) + ":" + history);
    auto ran = shell.execute(command, 10s);
    if (!ran || !shell.running()) break;
    const rezu::ShellStanding after = shell.standing();
    ASSERT_TRUE(shell.execute("", 10s).has_value());
    const rezu::ShellStanding whole = shell.standing();
    ASSERT_TRUE(same(after, whole)) << describe(after) << " | whole: " << describe(whole);
  }
  // The class was met: commands were followed by the short report.
  EXPECT_GT(shell.short_reports(), rounds / 16) << "seed " << seed << ":" << history;
}

}  // namespace

// The short report carries the command's own status, as the whole one does:
// each command runs twice, once after the whole report and once after the
// short one, and both give the status bash gives it.
TEST_F(Shells, AShortReportCarriesTheCommandsStatus) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"true", 0},          {"false", 1},           {"test -f nope", 1},  {"ls nope 2>/dev/null", 2},
      {"(exit 7)", 7},      {"false | true", 0},    {"true | false", 1},  {"sh -c 'exit 255'", 255},
      {"echo hi", 0},       {"! true", 1},          {"nope-program 2>/dev/null", 127}, {"false || true", 0},
      {"true && false", 1}, {"# only a comment", 0}, {"(kill -TERM $BASHPID)", 143}, {"sh -c 'kill -KILL $$'", 137}};
  config::ShellConfig cfg;
  auto session = ShellSession::spawn("d", root.string(), cfg.shell_path, false, {});
  ASSERT_TRUE(session.has_value());
  ShellSession& shell = **session;
  ASSERT_TRUE(shell.read_start(10s).has_value());
  for (const auto& [command, status] : cases) {
    for (int round = 0; round < 2; ++round) {
      const std::size_t shorts = shell.short_reports();
      auto ran = shell.execute(command, 10s);
      ASSERT_TRUE(ran.has_value()) << command;
      EXPECT_EQ(ran->exit_code, status) << command << (shell.short_reports() > shorts ? " (short report)" : " (whole report)");
    }
  }
  EXPECT_GT(shell.short_reports(), cases.size() / 2);
}

namespace {

// Whatever a command writes to the shell's own input, through any of its
// descriptors and by builtins or programs alike, is never run: seeded
// spellings, each followed by two commands that the text would run before.
TEST_F(Shells, TextWrittenIntoTheShellsOwnInputNeverRuns) {
  const unsigned long seed = velk::testing::env_number("VELK_GEN_SEED", 71);
  const unsigned long rounds = velk::testing::env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(60, 20));
  const std::vector<std::string> places = {"/proc/$$/fd/10", "/proc/$$/fd/0", "/proc/$$/fd/11", "/proc/$$/fd/255",
                                           "/dev/fd/10", "/proc/$PPID/fd/0", "/proc/self/fd/10",
                                           "/proc/$(pgrep -o -g $$ bash)/fd/10"};
  const std::vector<std::string> writers = {
      "echo '{t}' > {p}", "printf '%s\\n' '{t}' >> {p}", "echo '{t}' | tee {p}", "echo '{t}' > x.txt; cat x.txt > {p}",
      "echo '{t}' > x.txt; cp x.txt {p}", "echo '{t}' | dd of={p} status=none",
      "python3 -c 'import sys; open(sys.argv[1], \"w\").write(\"{t}\\n\")' {p}", "bash -c \"echo '{t}' > {p}\"",
      "echo '{t}' >&10", "exec 3>{p}; echo '{t}' >&3; exec 3>&-"};
  std::mt19937_64 rng(seed);
  for (unsigned long i = 0; i < rounds; ++i) {
    const std::string mark = (root / ("injected" + std::to_string(i))).string();
    const std::string text = "touch " + mark;
    const std::string place = i < places.size() ? places[i] : places[rng() % places.size()];
    const std::string command = fill(fill(writers[rng() % writers.size()], "{t}", text), "{p}", place);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + command);
    const std::string stream = "w" + std::to_string(i % 4);
    (void)run(stream, command);
    (void)run(stream, "echo one");
    (void)run(stream, "echo two");
    EXPECT_FALSE(std::filesystem::exists(mark));
  }
}

}  // namespace

namespace {

// A short report is taken only whole: anything else makes the state
// unknown (and never throws); a whole one replaces the hashed programs only.
TEST(ShortReport, AShortReportThatIsNotWholeMakesTheStateUnknown) {
  struct Case {
    std::vector<std::string> lines;
    bool cut, unknown;
  };
  const std::vector<Case> cases = {
      {{"hashed "}, false, false},
      {{"hashed ls '/bin/ls' "}, false, false},
      {{"hashed "}, true, true},
      {{}, false, true},
      {{"end"}, false, true},
      {{"hashed ", "end"}, false, true},
      {{"hashed ls"}, false, true},
      {{"hashed ", "hashed "}, false, true},
      {{"end", "hashed "}, false, true},
      {{"hashed $(cd /) x"}, false, true},
      {{"guard 0"}, false, true},
  };
  for (const auto& c : cases) {
    const SessionReport start = read_session_report(kWholeReport, false);
    SessionReport last = start;
    ReportReading reading = read_reports(&start, &last);
    take_short_report(last, reading, c.lines, c.cut);
    const rezu::ShellStanding s = standing_from(reading, "/", true);
    EXPECT_EQ(s.view.unknown, c.unknown) << ::testing::PrintToString(c.lines);
    EXPECT_EQ(last.complete, !c.unknown);
    if (!c.unknown) EXPECT_EQ(last.values.at("hashed"), c.lines[0].substr(7));
  }
}

}  // namespace

// The report never shows in a command's output, whatever the shell's echo
// does: in POSIX mode with xpg_echo, echo takes no options and reads
// escapes. Each way into that mode (the shell started in it or entered
// later), with commands that take the whole report and the short one.
TEST_F(Shells, TheReportNeverShowsInACommandsOutput) {
  struct Case {
    bool posix_at_start;
    std::string setup;
  };
  const std::vector<Case> cases = {{false, "true"},           {false, "shopt -s xpg_echo"},
                                   {false, "set -o posix"},   {false, "set -o posix; shopt -s xpg_echo"},
                                   {true, "true"},            {true, "shopt -s xpg_echo"},
                                   {true, "set +o posix; shopt -s xpg_echo"}};
  std::ofstream(root / "sub" / "a\\tb") << "x\n";
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"echo hi", "hi"},     {"printf 'a\\tb\\n'", "a\tb"}, {"ls sub", "a\\tb"}, {"cd sub", ""},
      {"cat 'a\\tb'", "x"},  {"builtin pwd", (root / "sub").string()},        {"cd ..", ""},
      {"printf x", "x"},     {"true", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE((c.posix_at_start ? "POSIXLY_CORRECT at start; " : "") + c.setup);
    if (c.posix_at_start) ::setenv("POSIXLY_CORRECT", "y", 1);
    config::ShellConfig cfg;
    auto session = ShellSession::spawn("d", root.string(), cfg.shell_path, false, {});
    ::unsetenv("POSIXLY_CORRECT");
    ASSERT_TRUE(session.has_value());
    ShellSession& shell = **session;
    ASSERT_TRUE(shell.read_start(10s).has_value());
    ASSERT_TRUE(shell.execute(c.setup, 10s).has_value());
    for (int round = 0; round < 2; ++round) {
      for (const auto& [command, expected] : commands) {
        auto r = shell.execute(command, 10s);
        ASSERT_TRUE(r.has_value()) << command;
        EXPECT_EQ(r->stdout_text, expected) << command;
        EXPECT_EQ(r->stderr_text, "") << command;
        EXPECT_EQ(r->exit_code, 0) << command;
      }
    }
    // A shell that stayed as it started takes short reports, but for one
    // started in POSIX mode, where bash turns xpg_echo on: the short report
    // is one echo.
    if (c.setup == "true") {
      EXPECT_FALSE(shell.standing().view.unknown);
      if (c.posix_at_start) {
        EXPECT_EQ(shell.short_reports(), 0u);
      } else {
        EXPECT_GT(shell.short_reports(), 0u);
      }
    }
  }
}
