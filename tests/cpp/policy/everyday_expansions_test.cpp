// Expansions that change nothing a command does, values a command sets
// before it uses them, sourced texts and a changed PATH, judged under an
// allow list of "*" (the pure check: no disk).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "policy/command_policy.hpp"
#include "policy/set_values.hpp"
#include "policy/sourced_files.hpp"

using velk::policy::CommandPolicy;
using velk::policy::PolicyDecision;
using velk::policy::PolicySettings;
using velk::policy::SessionView;
using Kind = PolicyDecision::Kind;

namespace {

// (a deny pattern whose program takes no word here: see may_be_denied)
CommandPolicy allow_all() { return CommandPolicy(PolicySettings{true, {"*"}, {"wget -O *"}, {}}); }

struct Case {
  std::string command;
  Kind kind;
};

TEST(EverydayExpansions, OnlyWhatCannotChangeACommandRuns) {
  const std::vector<Case> cases = {
      // Printing programs whose output goes only to the call's output.
      {"echo $FOO", Kind::Allow},
      {"for f in *.md; do echo \"$f\"; done", Kind::Allow},
      {"printf '%s\\n' \"$x\"", Kind::Allow},
      {"[ -n \"$x\" ] && echo yes", Kind::Allow},
      {"test -f \"$HOME/x\" || true \"$1\"", Kind::Allow},
      {"echo \"$x\" >&2", Kind::Allow},
      // ... but not when the output or the words go on, or decide more.
      {"echo $x | sh", Kind::RequireApproval},
      {"echo $x |& sh", Kind::RequireApproval},
      {"echo $x > run.sh", Kind::RequireApproval},
      {"echo hi > $f", Kind::RequireApproval},
      {"printf -v PATH %s \"$x\"", Kind::RequireApproval},
      {"printf \"$fmt\" x", Kind::RequireApproval},
      {"X=$y echo hi", Kind::RequireApproval},
      {"$e hi", Kind::RequireApproval},
      {"cat \"$f\"", Kind::RequireApproval},
      {"echo $x; echo $x | sh", Kind::RequireApproval},
      // Expansions that run or evaluate a value: a prompt transformation,
      // an index or offset (arithmetic), test -v of an array element.
      {"echo ${x@P}", Kind::RequireApproval},
      {"echo ${a[$i]}", Kind::RequireApproval},
      {"echo ${x:$n}", Kind::RequireApproval},
      {"[ -v \"$x\" ]", Kind::RequireApproval},
      {"FOO=\"${x@P}\"", Kind::RequireApproval},
      {"PATH=\"${x@P}\"", Kind::RequireApproval},
      {"echo \"$1: ok\"", Kind::Allow},
      // (two expansions may spell a rule's program and its words: see the
      // later words of any command)
      {"echo $a $b", Kind::RequireApproval},
      {"echo ${x:-none}", Kind::Allow},
      {"[ ! \"${1:-}\" = \"x\" ]", Kind::Allow},
      {"echo ${#x}", Kind::Allow},
      // Assignments alone, to variables that steer nothing.
      {"FOO=\"$x/bin\"; export BAR=\"${y:-}\" FOO", Kind::Allow},
      {"IFS=\"$x\"", Kind::RequireApproval},
      {"LD_PRELOAD=$x", Kind::RequireApproval},
      {"BASH_ENV=$x", Kind::RequireApproval},
      {"PS4=\"$x\"", Kind::RequireApproval},
      {"export CDPATH=$x", Kind::RequireApproval},
      // A prompt may gain a plain beginning; any other unknown prompt needs
      // a person without a shell known not to be interactive.
      {"PS1=\"(.venv) ${PS1:-}\"", Kind::Allow},
      {"PS1=\"$(id) ${PS1:-}\"", Kind::RequireApproval},
      {"PS1=\"\\$x${PS1}\"", Kind::RequireApproval},
      {"PS1=\"$x\"", Kind::RequireApproval},
      {"export PS1", Kind::RequireApproval},
      // A function's expansions are its body's.
      {"greet() { echo hi \"$1\"; }", Kind::Allow},
      {"function g { echo \"$@\"; }", Kind::Allow},
      {"g() { cat \"$1\"; }", Kind::RequireApproval},
      {"g() { echo; } > $x", Kind::RequireApproval},
      // A PATH the command sets: a rule's or deny pattern's program after it.
      {"PATH=\"$v/bin:$PATH\"; ls", Kind::Allow},
      {"PATH=\"$v/bin:$PATH\"; rm -r build", Kind::RequireApproval},
      {"PATH=/opt/x:/usr/bin; chmod -R 777 out", Kind::RequireApproval},
      {"export PATH=/opt/x; wget -q", Kind::RequireApproval},
      {"printf -v PATH %s /opt; find . -name x", Kind::RequireApproval},
      {"unset PATH; rm x", Kind::RequireApproval},
      {"declare -n p=PATH; p=/opt; dd if=a of=b", Kind::RequireApproval},
  };
  const CommandPolicy policy = allow_all();
  for (const Case& c : cases) EXPECT_EQ(policy.check(c.command).kind, c.kind) << c.command;
}

TEST(EverydayExpansions, APromptOfAShellThatIsNotInteractiveRunsNothing) {
  const CommandPolicy policy = allow_all();
  SessionView quiet;
  quiet.prompts_unused = true;
  for (const char* c : {"PS1=\"${_OLD_VIRTUAL_PS1:-}\"", "export PS1", "PS2=$x"}) {
    EXPECT_EQ(policy.check(c).kind, Kind::RequireApproval) << c;
    EXPECT_EQ(policy.check(c, nullptr, &quiet).kind, Kind::Allow) << c;
  }
  // A shell another program starts may be interactive.
  EXPECT_EQ(policy.check("env PS1='$x' bash -i", nullptr, &quiet).kind, Kind::RequireApproval);
}

TEST(EverydayExpansions, TheSessionsPathIsLookedUpForRulePrograms) {
  const CommandPolicy policy = allow_all();
  SessionView changed;
  changed.path = "/work/p/.venv/bin:/usr/bin:/bin";
  // Without the disk, where the program lies is unknown.
  EXPECT_EQ(policy.check("rm -r build", nullptr, &changed).kind, Kind::RequireApproval);
  EXPECT_EQ(policy.check("wget -q", nullptr, &changed).kind, Kind::RequireApproval);
  EXPECT_EQ(policy.check("docker ps", nullptr, &changed).kind, Kind::RequireApproval);
  EXPECT_EQ(policy.check("pip --version", nullptr, &changed).kind, Kind::Allow);
  EXPECT_EQ(policy.check("/bin/rm -r build", nullptr, &changed).kind, Kind::Allow);
}

TEST(EverydayExpansions, AValueSetFirstIsReplacedWhereItIsUsed) {
  struct Rewrite {
    std::string command;
    std::optional<std::vector<std::string>> texts;
  };
  using V = std::vector<std::string>;
  const std::vector<Rewrite> cases = {
      {"x=README.md; cat \"$x\"", V{"x=README.md; cat \"README.md\"", "x=README.md; cat \"readme.md\"",
                                     "x=README.md; cat \"README.MD\"", "x=README.md; cat \"Readme.md\""}},
      {"  f=out/a.txt && wc -l ${f} $f", V{"  f=out/a.txt && wc -l out/a.txt out/a.txt",
                                          "  f=out/a.txt && wc -l OUT/A.TXT OUT/A.TXT",
                                          "  f=out/a.txt && wc -l Out/a.txt Out/a.txt"}},
      {"d=1.2\nls $d", V{"d=1.2\nls 1.2"}},
      // Not followed: the name used otherwise, in single quotes, after $$ or
      // an escape; a separator after which the value may be unset; a value
      // the shell would still read; an upper-case or special name; texts
      // whose quoting this walk does not follow.
      {"x=a; read x; cat $x", std::nullopt},
      {"x=a; cat '$x'", std::nullopt},
      {"x=a; echo $$x", std::nullopt},
      {"x=a; echo \\$x", std::nullopt},
      {"x=a; echo ${x:-b}", std::nullopt},
      {"x=a; echo ${#x}", std::nullopt},
      {"x=a || cat $x", std::nullopt},
      {"x=a & cat $x", std::nullopt},
      {"x=a | cat $x", std::nullopt},
      {"x=a cat $x", std::nullopt},
      {"x='a b'; cat $x", std::nullopt},
      {"x=*; cat $x", std::nullopt},
      {"x=~; cat $x", std::nullopt},
      {"X=a; cat $X", std::nullopt},
      {"_=a; cat $_", std::nullopt},
      {"x=a; cat $(echo $x)", std::nullopt},
      {"x=a; cat <<E\n$x\nE", std::nullopt},
      {"x=a; echo $'$x'", std::nullopt},
      {"x=a; ls", std::nullopt},
      {"cat $x; x=a", std::nullopt},
  };
  for (const Rewrite& c : cases) EXPECT_EQ(velk::policy::with_values_set_first(c.command), c.texts) << c.command;
  // A long value used many times would make a text far longer than the
  // command (a hundred kilobytes fifty thousand times over): it is judged
  // as written. Up to the longest text the judge reads, it is replaced.
  const std::size_t longest = velk::policy::kMaxJudgedCommandBytes;
  auto uses = [](std::size_t value, std::size_t n) {
    std::string c = "x=" + std::string(value, 'a') + "; echo";
    for (std::size_t i = 0; i < n; ++i) c += " $x";
    return c;
  };
  EXPECT_EQ(velk::policy::with_values_set_first(uses(100000, 50000)), std::nullopt);
  EXPECT_EQ(velk::policy::with_values_set_first(uses(1000, longest / 1000)), std::nullopt);
  const auto fits = velk::policy::with_values_set_first(uses(1000, (longest - 1100) / 1001));
  ASSERT_TRUE(fits);
  for (const std::string& t : *fits) EXPECT_LE(t.size(), longest);
}

TEST(EverydayExpansions, SourcedFilesAndTheirTexts) {
  using velk::policy::sourced_files;
  auto words = [](std::string_view command) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& f : sourced_files(command)) out.emplace_back(f.word, f.made_as_venv);
    return out;
  };
  using W = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(words("source .venv/bin/activate"), (W{{".venv/bin/activate", false}}));
  EXPECT_EQ(words("python3 -m venv .venv && . .venv/bin/activate && pip -V"), (W{{".venv/bin/activate", true}}));
  EXPECT_EQ(words("python3 -m venv e; . e/bin/activate"), (W{{"e/bin/activate", true}}));
  // Something else first, another folder, a bare name (searched along PATH),
  // an expansion, further words.
  EXPECT_EQ(words("echo x > .venv/bin/activate; python3 -m venv .venv && . .venv/bin/activate"),
            (W{{".venv/bin/activate", false}}));
  EXPECT_EQ(words("python3 -m venv a && . b/bin/activate"), (W{{"b/bin/activate", false}}));
  EXPECT_EQ(words(". activate"), W{});
  EXPECT_EQ(words(". $d/activate"), W{});
  EXPECT_EQ(words(". ./env.sh arg"), W{});

  using velk::policy::joined_lines;
  EXPECT_EQ(joined_lines("# c 'x\nif [ -n \"$a\" ] ; then\n  B=1\nfi\n"), "if [ -n \"$a\" ] ; then ; B=1 ; fi ;");
  EXPECT_EQ(joined_lines("a &&\n b\n"), "a && b ;");
  EXPECT_EQ(joined_lines("cat <<E\nx\nE\n"), std::nullopt);
  EXPECT_EQ(joined_lines("a \\\n b\n"), std::nullopt);
  EXPECT_EQ(joined_lines("echo 'a\nb'\n"), std::nullopt);
  EXPECT_EQ(joined_lines("echo 'a\n"), std::nullopt);
  EXPECT_TRUE(velk::policy::sets_path("if true; then PATH=\"$V/bin:$PATH\"; fi"));
  EXPECT_FALSE(velk::policy::sets_path("MYPATH=x; echo $PATH"));
}

}  // namespace
