#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/command_policy.hpp"
#include "policy/shell_lexer.hpp"

using velk::policy::CommandPolicy;
using velk::policy::PolicyDecision;
using velk::policy::PolicySettings;
using Kind = PolicyDecision::Kind;

namespace {

PolicySettings enabled(std::vector<std::string> allow, std::vector<std::string> deny = {},
                       std::vector<std::string> require = {}) {
  return PolicySettings{true, std::move(allow), std::move(deny), std::move(require)};
}

struct Case {
  std::vector<std::string> allow;
  std::string command;
  Kind kind;
  std::string reason = {};
};

const PolicyDecision kAllow = PolicyDecision::allow();
const PolicyDecision kApprove = PolicyDecision::require_approval();

}  // namespace

TEST(CommandPolicy, VerdictTable) {
  const std::string root = "Blocked: Recursive deletion of root filesystem";
  const std::string docker = "Blocked: Docker privilege escalation (container escape to host root)";
  const std::vector<Case> cases = {
      // configured lists
      {{}, "ls", Kind::RequireApproval},
      {{"git *"}, "git status", Kind::Allow},
      {{"git *"}, "GIT STATUS", Kind::Allow},
      {{"git *"}, "git", Kind::RequireApproval},
      {{"git *"}, "git status; rm x", Kind::RequireApproval},
      {{"git ?tatus"}, "git status", Kind::Allow},
      {{"ls *"}, "ls\nrm -rf /", Kind::RequireApproval},
      {{"*"}, "ls\nrm -rf /", Kind::RequireApproval},
      {{"*"}, ";;", Kind::RequireApproval},
      {{"*"}, "", Kind::RequireApproval},
      {{"*"}, "   ", Kind::RequireApproval},
      {{"*"}, "ls && pwd || true & wait | cat", Kind::Allow},
      // built-in rules
      {{"*"}, "ls && rm -rf /", Kind::Deny, root},
      {{"*"}, "rm -r -f /*", Kind::Deny, root},
      {{"*"}, "RM -RF /", Kind::Deny, root},
      {{"*"}, "rm --recursive --force /", Kind::Deny, root},
      {{"*"}, "rm -rf /tmp", Kind::Allow},
      {{"*"}, "/bin/rm -rf /", Kind::Allow},
      {{"*"}, "mkfs.ext4 /dev/sdb1", Kind::Deny, "Blocked: Filesystem formatting"},
      {{"*"}, "cat x > /dev/sda", Kind::Deny, "Blocked: Disk overwrite"},
      {{"*"}, "bash -c ':(){:|:&};:'", Kind::Deny, "Blocked: Fork bomb"},
      {{"*"}, "chmod -R 777 /", Kind::Deny, "Blocked: Recursive permission change on root"},
      {{"*"}, "chmod --recursive 777 /", Kind::Deny, "Blocked: Recursive permission change on root"},
      {{"*"}, "chmod 777 /", Kind::Allow},
      {{"*"}, "chown -R root /", Kind::Deny, "Blocked: Recursive ownership change on root"},
      {{"*"}, "dd if=/dev/zero of=/dev/sdb bs=1M", Kind::Deny, "Blocked: Disk overwrite"},
      {{"*"}, "dd if=/dev/zero of=disk.img", Kind::Allow},
      {{"*"}, "docker run -v /etc:/host img", Kind::Deny, docker},
      {{"*"}, "docker run -v /etc/ssl:/x img", Kind::Deny, docker},
      {{"*"}, "docker run -v /etcetera:/x img", Kind::Allow},
      {{"*"}, "docker run -v data:/x img", Kind::Allow},
      {{"*"}, "docker run --mount type=bind,source=/,target=/h img", Kind::Deny, docker},
      {{"*"}, "docker run -v '/var/run/docker.sock:/s' img", Kind::Deny, docker},
      {{"*"}, "docker run --privileged img", Kind::Deny, docker},
      {{"*"}, "nsenter -t 1 -m sh", Kind::Deny, "Blocked: nsenter into PID 1 (host namespace escape)"},
      {{"*"}, "nsenter -t 12 -m sh", Kind::Deny, "Blocked: nsenter into PID 1 (host namespace escape)"},
      // substitutions and wrappers
      {{"*"}, "echo $(rm -rf /)", Kind::Deny, root},
      {{"*"}, "echo `rm -rf /`", Kind::Deny, root},
      {{"*"}, "bash -c 'rm -rf /'", Kind::Deny, root},
      {{"*"}, "sh -c \"echo ok; rm -rf /\"", Kind::Deny, root},
      {{"echo *"}, "echo '$(rm -rf /)'", Kind::Allow},
      {{"echo *"}, "bash -c '", Kind::RequireApproval},
      {{"echo *", "date"}, "echo $(date)", Kind::Allow},
      {{"echo *"}, "echo $(date)", Kind::RequireApproval},
      {{"echo *", "date"}, "echo \"today: $(date)\"", Kind::Allow},
      // variables
      {{"echo *"}, "echo $HOME", Kind::RequireApproval},
      {{"echo *"}, "echo ${HOME}", Kind::RequireApproval},
      {{"echo *"}, "echo \"$HOME\"", Kind::RequireApproval},
      {{"echo *"}, "echo '$HOME'", Kind::Allow},
      {{"echo *"}, "echo $(echo $HOME)", Kind::RequireApproval},
      {{"echo *"}, "echo ${X:-$(rm -rf ~)}", Kind::RequireApproval},
      {{"*"}, "eval ls", Kind::RequireApproval},
      {{"*"}, "source env.sh", Kind::RequireApproval},
      // quotes that must not hide what the shell runs
      {{"echo *"}, "echo \"it's\" $(rm -rf ~)", Kind::RequireApproval},
      {{"echo *"}, "echo \\' $(rm -rf ~) \\'", Kind::RequireApproval},
      {{"echo *"}, "echo $(echo ')') ; rm -rf ~", Kind::RequireApproval},
      {{"cat *"}, "cat <(rm -rf ~)", Kind::RequireApproval},
      {{"cat *"}, "cat >(rm -rf ~)", Kind::RequireApproval},
      {{"echo *"}, "echo $'\\'' $(rm -rf ~) '\\''", Kind::RequireApproval},
      {{"*"}, "echo \"it's\" $(rm -rf /)", Kind::Deny, root},
      {{"*"}, "echo $(echo ')') ; rm -rf /", Kind::Deny, root},
      {{"*"}, "cat <(rm -rf /)", Kind::Deny, root},
      // what the shell reads as plain text stays allowed
      {{"echo *"}, "echo \"a;b|c&d\"", Kind::Allow},
      {{"echo *"}, "echo 'a; rm -rf ~'", Kind::Allow},
      {{"echo *"}, "echo \\$HOME", Kind::Allow},
      {{"echo *"}, "echo \"it's fine\"", Kind::Allow},
      // unbalanced quotes and parentheses
      {{"*"}, "echo 'unterminated", Kind::RequireApproval},
      {{"*"}, "echo \"unterminated", Kind::RequireApproval},
      {{"*"}, "echo $(date", Kind::RequireApproval},
      {{"*"}, "echo date)", Kind::RequireApproval},
      {{"*"}, "echo `date", Kind::RequireApproval},
  };
  for (const Case& c : cases) {
    CommandPolicy policy(enabled(c.allow));
    PolicyDecision d = policy.check(c.command);
    EXPECT_EQ(d.kind, c.kind) << "command: " << c.command;
    EXPECT_EQ(d.reason, c.reason) << "command: " << c.command;
  }
}

TEST(CommandPolicy, DisabledPolicyAsksForEverything) {
  CommandPolicy policy(PolicySettings{false, {"*"}, {"*"}, {}});
  EXPECT_EQ(policy.check("ls"), kApprove);
  EXPECT_EQ(policy.check("rm -rf /"), kApprove);
}

TEST(CommandPolicy, ListsInOrderDenyBeforeBuiltinsAndRequireBeforeAllow) {
  CommandPolicy policy(enabled({"*"}, {"[", "curl *", "rm *"}, {"git push*"}));
  // The pattern "[" is escaped, so it compiles and only matches itself.
  EXPECT_EQ(policy.check("CURL --version"), PolicyDecision::deny("Command matches deny rule: curl *"));
  EXPECT_EQ(policy.check("rm -rf /"), PolicyDecision::deny("Command matches deny rule: rm *"));
  EXPECT_EQ(policy.check("git push origin"), kApprove);
  EXPECT_EQ(policy.check("git pull"), kAllow);
  EXPECT_EQ(policy.check("["), PolicyDecision::deny("Command matches deny rule: ["));
}

TEST(CommandPolicy, NestedWrappersTerminateAndAreNeverAllowedUnopened) {
  std::string cmd = "rm -rf /";
  for (int i = 0; i < 12; ++i) cmd = "bash -c \"" + cmd + "\"";
  // Inner double quotes end the outer wrapper early; whatever the split, the
  // check ends and does not allow.
  CommandPolicy policy(enabled({"bash *"}));
  EXPECT_NE(policy.check(cmd).kind, Kind::Allow);

  std::string plain = "true";
  for (int i = 0; i < 12; ++i) plain = "sh -c " + plain;
  EXPECT_EQ(CommandPolicy(enabled({"sh *"})).check(plain), kApprove);  // depth limit reached
  EXPECT_EQ(CommandPolicy(enabled({"sh *", "true"})).check("sh -c sh -c true"), kAllow);
}

TEST(CommandPolicy, GlobsMatchWholeSegmentsButNoLineBreaks) {
  auto g = velk::policy::compile_policy_glob("a*b?");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->matches("AxxBc"));
  EXPECT_TRUE(g->matches("abc"));
  EXPECT_FALSE(g->matches("xabc"));
  EXPECT_FALSE(g->matches("a\nbc"));
  EXPECT_FALSE(g->matches("ab\n"));
  auto meta = velk::policy::compile_policy_glob("a.(b)+$^{1}|[x]\\");
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->matches("a.(b)+$^{1}|[x]\\"));
  EXPECT_FALSE(meta->matches("aX(b)+$^{1}|[x]\\"));
  EXPECT_FALSE(velk::policy::compile_policy_glob("\xff"));  // not UTF-8: dropped
}

TEST(CommandPolicy, ParsesWords) {
  auto w = velk::policy::parse_command_words("RM -Rf --Force --verbose Some/Path -");
  EXPECT_EQ(w.program, "rm");
  EXPECT_EQ(w.flags, (std::set<char>{'r', 'f'}));
  EXPECT_EQ(w.args, (std::vector<std::string>{"--verbose", "some/path", "-"}));
  EXPECT_EQ(velk::policy::parse_command_words("chown --RECURSIVE x /").flags, (std::set<char>{'R'}));
  EXPECT_EQ(velk::policy::parse_command_words("   ").program, "");
}

TEST(ShellLexer, SplitsAndFindsSubstitutions) {
  auto lexed = velk::policy::lex_shell("a $(b; c) `d` | e \"$(f)\" <(g) && (h; i) ; 'j;k'");
  ASSERT_EQ(lexed.segments.size(), 4u);
  EXPECT_EQ(lexed.segments[0].text, "a $(b; c) `d`");
  EXPECT_EQ(lexed.segments[0].substitutions, (std::vector<std::string>{"b; c", "d"}));
  EXPECT_EQ(lexed.segments[1].text, "e \"$(f)\" <(g)");
  EXPECT_EQ(lexed.segments[1].substitutions, (std::vector<std::string>{"f", "g"}));
  EXPECT_EQ(lexed.segments[2].text, "(h; i)");
  EXPECT_EQ(lexed.segments[3].text, "'j;k'");
  EXPECT_FALSE(lexed.malformed);
  EXPECT_FALSE(lexed.has_variable);
  EXPECT_EQ(velk::policy::lex_shell("x $(y $(z))").segments[0].substitutions,
            (std::vector<std::string>{"y $(z)"}));
}
