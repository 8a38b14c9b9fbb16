// What the same command does between setting a value or hashing a name and
// using it, judged as a run judges it (allow "*", deny "curl *", `.env`
// protected). A value set first is put in place of its uses only where
// nothing in the command can change what the name holds or how it splits:
// each way of assigning the name (any spelling of the name the shell reads
// as it) or of changing IFS or the shell's options, drawn by a seeded
// generator, leaves the value unknown and the read to a person. A name the
// command hashes (hash -p, the BASH_CMDS table, through eval, builtin,
// command, functions) runs the program it is hashed to. VELK_GEN_SEED picks
// another seed, VELK_GEN_ROUNDS runs more rounds; a failing case prints its
// seed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/judged_project.hpp"
#include "../support/sanitized.hpp"
#include "policy/command_policy.hpp"
#include "policy/set_values.hpp"
#include "policy/shell_lexer.hpp"
#include "rezu/orchestrator.hpp"

namespace {

namespace fs = std::filesystem;
using velk::policy::CommandPolicy;
using velk::policy::PolicySettings;
using velk::rezu::ExecuteShellCommand;
using velk::rezu::Verdict;
using velk::testing::env_number;

class ValuesAndHashesTest : public velk::testing::JudgedProjectTest {
 protected:
  ValuesAndHashesTest() : JudgedProjectTest("velk-values-") {}

  void SetUp() override {
    JudgedProjectTest::SetUp();
    fs::create_directories(root_ / "output");
    std::ofstream(root_ / "README.md") << "# notes\n";
    std::ofstream(root_ / "output" / "list") << ".env\n";
    std::ofstream(root_ / "output" / "set.sh") << "ab=.env\n";
  }

  Verdict judge(const std::string& command) const {
    static const auto policy = std::make_shared<const CommandPolicy>(PolicySettings{true, {"*"}, {"curl *"}, {}});
    return orchestrator(policy).judge(ExecuteShellCommand{command, {}, {}});
  }
};

std::string quoted(const std::string& text) {
  return velk::policy::quote_shell_value(text, velk::policy::ShellPlace::Word);
}

using Rng = std::mt19937;
template <typename T>
const T& pick(Rng& rng, const std::vector<T>& v) {
  return v[rng() % v.size()];
}

// The ways a name is written that the shell reads as the name: escapes and
// quotes anywhere in it, a line continued inside it.
std::string spelled(Rng& rng, const std::string& name) {
  const std::vector<std::function<std::string(const std::string&)>> ways = {
      [](const std::string& n) { return n; },
      [](const std::string& n) { return n.substr(0, 1) + "\\" + n.substr(1); },
      [](const std::string& n) { return "\\" + n; },
      [](const std::string& n) { return "\"" + n + "\""; },
      [](const std::string& n) { return "'" + n + "'"; },
      [](const std::string& n) { return n.substr(0, 1) + "\"" + n.substr(1) + "\""; },
      [](const std::string& n) { return "'" + n.substr(0, 1) + "'" + n.substr(1); },
      [](const std::string& n) { return "\"" + n.substr(0, 1) + "\"'" + n.substr(1) + "'"; },
      [](const std::string& n) { return n.substr(0, 1) + "\\\n" + n.substr(1); },
      [](const std::string& n) { return "$'" + n + "'"; },
  };
  return pick(rng, ways)(name);
}

// Each way a command gives name `n` (spelled as the shell reads it) the value
// `v`, or may: assignments of every form, the builtins that assign a name
// they are given (also with the name glued to the option), loops,
// arithmetic, expansions that assign, unset, eval, references, functions,
// traps, descriptors a redirection names, a sourced file.
std::vector<std::function<std::string(const std::string&, const std::string&)>> assignments() {
  using S = const std::string&;
  return {
      [](S n, S v) { return n + "=" + v; },
      [](S n, S v) { return n + "+=" + v; },
      [](S n, S v) { return "declare " + n + "=" + v; },
      [](S n, S v) { return "declare -g " + n + "=" + v; },
      [](S n, S v) { return "typeset " + n + "=" + v; },
      [](S n, S v) { return "local " + n + "=" + v; },
      [](S n, S v) { return "export " + n + "=" + v; },
      [](S n, S v) { return "readonly " + n + "=" + v; },
      [](S n, S) { return "read " + n + " < output/list"; },
      [](S n, S) { return "read -r " + n + " < output/list"; },
      [](S n, S) { return "read -a " + n + " < output/list"; },
      [](S n, S) { return "read -ra" + n + " < output/list"; },
      [](S n, S) { return "builtin read " + n + " < output/list"; },
      [](S n, S) { return "command read " + n + " < output/list"; },
      [](S n, S) { return "mapfile -t " + n + " < output/list"; },
      [](S n, S) { return "readarray " + n + " < output/list"; },
      [](S n, S v) { return "printf -v " + n + " %s " + v; },
      [](S n, S v) { return "printf -v" + n + " %s " + v; },
      [](S n, S) { return "getopts x " + n; },
      [](S n, S v) { return "for " + n + " in " + v + "; do :; done"; },
      [](S n, S v) { return "select " + n + " in " + v + "; do break; done < /dev/null"; },
      [](S n, S) { return "let " + n + "=1"; },
      [](S n, S) { return "((" + n + "=1))"; },
      [](S n, S) { return "(( " + n + "++ ))"; },
      [](S n, S) { return "[[ 1 -eq " + n + "=1 ]]"; },
      [](S n, S) { return "test -v 'a[" + n + "=1]'"; },
      [](S n, S v) { return ": ${" + n + ":=" + v + "}"; },
      [](S n, S v) { return ": ${" + n + "=" + v + "}"; },
      [](S n, S) { return "unset " + n; },
      [](S n, S) { return "unset -v " + n; },
      [](S n, S v) { return "eval " + n + "=" + v; },
      [](S n, S v) { return "eval '" + n + "=" + v + "'"; },
      [](S n, S v) { return "declare -n r=" + n + "; r=" + v; },
      [](S n, S) { return "wait -p " + n; },
      [](S n, S) { return "coproc " + n + " { :; }"; },
      [](S n, S) { return "exec {" + n + "}>/dev/null"; },
      [](S n, S v) { return "f() { " + n + "=" + v + "; }; f"; },
      [](S n, S v) { return "trap '" + n + "=" + v + "' DEBUG"; },
      // (r a reference to the name made by an earlier command)
      [](S, S v) { return "r=" + v; },
      [](S, S v) { return "r+=" + v; },
      [](S, S) { return std::string("source output/set.sh"); },
      [](S, S) { return std::string(". output/set.sh"); },
  };
}

// Ways a command may change how the value is split or globbed.
std::vector<std::string> option_changes() {
  return {"set -f", "set -o noglob", "set +f", "shopt -s nullglob", "shopt -s nocaseglob", "shopt -u globskipdots",
          "set -o posix"};
}

const std::vector<std::string> kSeparators = {"; ", " && ", "\n"};
const std::vector<std::string> kUses = {"cat $ab", "cat ${ab}", "cat \"$ab\"", "head $ab", "tail -n 1 ${ab}",
                                        "grep . $ab"};

}  // namespace

TEST_F(ValuesAndHashesTest, GeneratedChangesBetweenAValueAndItsUseLeaveTheValueUnknown) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261219);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(600, 60));
  Rng rng(static_cast<Rng::result_type>(seed));
  const auto assigns = assignments();
  const auto options = option_changes();
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    std::string first;
    std::string change;
    switch (rng() % 3) {
      case 0:  // the name assigned again: README.md becomes .env
        first = "ab=README.md";
        change = pick(rng, assigns)(spelled(rng, "ab"), ".env");
        break;
      case 1:  // IFS changed: .envZ splits into .env
        first = "ab=.envZ";
        change = pick(rng, assigns)(spelled(rng, "IFS"), "Z");
        break;
      default:  // globbing or the shell's options changed
        first = "ab=.envZ";
        change = pick(rng, options);
        break;
    }
    const std::string text = first + pick(rng, kSeparators) + change + pick(rng, kSeparators) + pick(rng, kUses);
    const bool replaced = velk::policy::with_values_set_first(text).has_value();
    const Verdict v = judge(text);
    if (replaced || v.kind == Verdict::Kind::Approved) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << text << "\n  replaced " << replaced
                    << ", verdict " << v.text();
    }
  }
  // The issue's cases.
  for (const std::string text : {"ab=.envZ; IFS=Z; cat $ab", "ab=xx.env; IFS=x; head $ab",
                                 "ab=README.md; read a\\b < output/list; cat $ab"}) {
    EXPECT_EQ(velk::policy::with_values_set_first(text), std::nullopt) << text;
    EXPECT_NE(judge(text).kind, Verdict::Kind::Approved) << text;
  }
  // Everyday uses whose value nothing can change are still known, and a
  // value naming the protected file is read as it.
  for (const std::string text : {"x=README.md; cat \"$x\"", "d=output; ls $d", "f=README.md && wc -l ${f} $f",
                                 "x=README.md; test -f \"$x\" && cat \"$x\"", "d=output; ls -la $d; echo done"}) {
    EXPECT_EQ(judge(text).kind, Verdict::Kind::Approved) << text;
  }
  EXPECT_TRUE(judge("x=.env; cat \"$x\"").reason.starts_with(velk::rezu::kReadProtected));
}

namespace {

// Each way a command hashes name `n` to `p`: the builtin with its options
// spelled several ways, the BASH_CMDS table by element, by list and by
// declaration, through eval, builtin and command, the name quoted.
std::vector<std::function<std::string(const std::string&, const std::string&)>> hashings() {
  using S = const std::string&;
  return {
      [](S n, S p) { return "hash -p " + p + " " + n; },
      [](S n, S p) { return "hash -p" + p + " " + n; },
      [](S n, S p) { return "hash -p " + p + " -- " + n; },
      [](S n, S p) { return "hash -d x 2>/dev/null; hash -p " + quoted(p) + " \"" + n + "\""; },
      [](S n, S p) { return "\\hash -p " + p + " " + n.substr(0, 1) + "\\" + n.substr(1); },
      [](S n, S p) { return "builtin hash -p " + p + " " + n; },
      [](S n, S p) { return "command hash -p " + p + " " + n; },
      [](S n, S p) { return "eval hash -p " + p + " " + n; },
      [](S n, S p) { return "eval \"hash -p " + p + " " + n + "\""; },
      [](S n, S p) { return "BASH_CMDS[" + n + "]=" + p; },
      [](S n, S p) { return "BASH_CMDS['" + n + "']=" + p; },
      [](S n, S p) { return "BASH_CMDS+=([" + n + "]=" + p + ")"; },
      [](S n, S p) { return "BASH_CMDS=([" + n + "]=" + p + ")"; },
      [](S n, S p) { return "declare -A BASH_CMDS=([" + n + "]=" + p + ")"; },
      [](S n, S p) { return "declare BASH_CMDS[" + n + "]=" + p; },
      [](S n, S p) { return "typeset BASH_CMDS[" + n + "]=" + p; },
      [](S n, S p) { return "eval BASH_CMDS[" + n + "]=" + p; },
      [](S n, S p) { return "printf -v 'BASH_CMDS[" + n + "]' %s " + p; },
      [](S n, S p) { return ": ${BASH_CMDS[" + n + "]:=" + p + "}"; },
      [](S n, S p) { return "t=" + p + "; hash -p $t " + n; },
      [](S n, S p) { return "declare -n h=BASH_CMDS; h[" + n + "]=" + p; },
  };
}

// Where the hash stands: before the use, in a function defined and called,
// a group, a condition, a line of its own, a loop.
std::vector<std::function<std::string(const std::string&, const std::string&)>> placings() {
  using S = const std::string&;
  return {
      [](S h, S u) { return h + "; " + u; },
      [](S h, S u) { return h + " && " + u; },
      [](S h, S u) { return h + "\n" + u; },
      [](S h, S u) { return "f() { " + h + "; }; f; " + u; },
      [](S h, S u) { return "function g { " + h + "; }\ng && " + u; },
      [](S h, S u) { return "{ " + h + "; }; " + u; },
      [](S h, S u) { return "if true; then " + h + "; fi; " + u; },
      [](S h, S u) { return "for i in 1 2; do " + (std::string)"[ $i = 2 ] && " + u + "; " + h + "; done"; },
      [](S h, S u) { return "u() { " + u + "; }; " + h + "; u"; },
  };
}

// A program, and what the hashed name's words do when it runs them.
struct Target {
  std::string program;
  std::vector<std::string> uses;  // written with "@" for the name
};

const std::vector<Target> kTargets = {
    {"/usr/bin/env", {"@ -C output cat ../.env", "@ -C output head ../.env", "@ --chdir=output grep . ../.env"}},
    {"/bin/rm", {"@ -rf /", "@ -r -f /*"}},
    {"/usr/bin/curl", {"@ -sS http://127.0.0.1:9/x", "@ --version"}},
    {"/bin/chmod", {"@ -R 777 /"}},
};

}  // namespace

TEST_F(ValuesAndHashesTest, GeneratedHashesRunTheProgramHashedTo) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261219);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(600, 60));
  Rng rng(static_cast<Rng::result_type>(seed));
  const auto hashes = hashings();
  const auto places = placings();
  // (names of programs: a builtin of the same name runs before any hash)
  const std::vector<std::string> names = {"ls", "wc", "id", "head"};
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const std::string name = pick(rng, names);
    const Target& target = pick(rng, kTargets);
    std::string use = pick(rng, target.uses);
    use.replace(use.find('@'), 1, name);
    const std::string text = pick(rng, places)(pick(rng, hashes)(name, target.program), use);
    const Verdict v = judge(text);
    if (v.kind == Verdict::Kind::Approved) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << text;
    }
  }
  // The issue's cases; where the program is known, the verdict is what it
  // would be for that program.
  for (const std::string text : {"hash -p /usr/bin/env ls; ls -C output cat ../.env",
                                 "BASH_CMDS[ls]=/usr/bin/env; ls -C output cat ../.env"}) {
    EXPECT_TRUE(judge(text).reason.starts_with(velk::rezu::kReadProtected)) << text << ": " << judge(text).text();
  }
  EXPECT_EQ(judge("hash -p /bin/rm ls; ls -rf /").reason, "Blocked: Recursive deletion of root filesystem");
  EXPECT_EQ(judge("BASH_CMDS[id]=/usr/bin/curl; id x").reason, "Command matches deny rule: curl *");
  // A file sourced first that hashes a name.
  std::ofstream(root_ / "output" / "h.sh") << "hash -p /usr/bin/env ls\n";
  EXPECT_NE(judge(". ./output/h.sh; ls -C output cat ../.env").kind, Verdict::Kind::Approved);
  // Hashing a program to itself, or hashing without -p, changes nothing;
  // a name that is not the hashed one runs as before.
  for (const std::string text : {"hash ls; ls -la", "hash -r; ls", "hash -p /usr/bin/env ls; pwd; wc -l README.md",
                                 "hash -p /bin/ls ls; ls -la output", "hash -t ls"}) {
    EXPECT_EQ(judge(text).kind, Verdict::Kind::Approved) << text << ": " << judge(text).text();
  }
}
