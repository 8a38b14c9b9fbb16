/*
 * Checks how a line of shell text is judged (allowed, refused with a reason, or held for approval)
 * and how the parsing beneath that verdict takes the line apart. The verdict tests build a
 * CommandPolicy from pattern lists, pass it command strings and compare the decision; the tables
 * do this row by row. The others call the lexer, word splitter, glob compiler, root test,
 * redirection scan and function finder directly, which helps to tell a misread command from a
 * wrong rule. The tests share nothing but constants and helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "policy/command_policy.hpp"
#include "policy/shell_lexer.hpp"

using velk::policy::CommandPolicy;
using velk::policy::PolicyDecision;
using velk::policy::PolicySettings;
using Kind = PolicyDecision::Kind;

namespace {

// Builds settings with the policy switched on. The deny and require lists default to empty, so a
// test that passes just an allow list can get a refusal from nothing but the built-in rules.
PolicySettings enabled(std::vector<std::string> allow, std::vector<std::string> deny = {},
                       std::vector<std::string> require = {}) {
  // The fields are filled by position: switch, allow, deny, require. The three lists have the same
  // type, so swapping two of them would still compile and quietly change what the tests check.
  return PolicySettings{true, std::move(allow), std::move(deny), std::move(require)};
}

// One table row: the allow list to configure, the command to judge and the verdict it must get.
struct Case {
  std::vector<std::string> allow;
  std::string command;
  Kind kind;
  // Left empty for rows that expect Allow or RequireApproval. expect_verdicts compares it as well,
  // so such a row also asserts that the decision carries no reason.
  std::string reason = {};
};

// Checks each case's verdict and reason under a policy that allows its patterns.
void expect_verdicts(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Each row gets its own policy, so no row can depend on the one before it.
    PolicyDecision d = CommandPolicy(enabled(c.allow)).check(c.command);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure. The command is
    // printed because all rows fail at this same source line.
    EXPECT_EQ(d.kind, c.kind) << "command: " << c.command;
    EXPECT_EQ(d.reason, c.reason) << "command: " << c.command;
  }
}

// Whole decisions to compare against, for tests that use check() without a table.
const PolicyDecision kAllow = PolicyDecision::allow();
const PolicyDecision kApprove = PolicyDecision::require_approval();

}  // namespace

// The allow list decides what a row proves. With "*" any command not caught by a rule is allowed,
// so the row isolates the built-in rules. With a narrow list, commands inside the text need a
// match of their own: "echo $(date)" passes under "echo *" plus "date", but needs approval under
// "echo *" alone.
TEST(CommandPolicy, VerdictTable) {
  // Reasons are compared as whole strings, so rewording one in the policy means changing it here
  // and in the later tables too.
  const std::string root = "Blocked: Recursive deletion of root filesystem";
  const std::string docker = "Blocked: Docker privilege escalation (container escape to host root)";
  // Backslashes are doubled for C++: the row written "echo \\$HOME" reaches the policy as echo
  // \$HOME, where the dollar sign is plain text. Near misses sit beside the refusals to bound each
  // rule. "/etc/ssl" lies under /etc and is refused as a volume, while "/etcetera" merely shares
  // its first letters and is allowed. "git" alone fails "git *" because the pattern requires the
  // space.
  const std::vector<Case> cases = {
      // configured lists
      {{}, "ls", Kind::RequireApproval},
      {{"git *"}, "git status", Kind::Allow},
      {{"git *"}, "GIT STATUS", Kind::Allow},
      {{"git *"}, "git", Kind::RequireApproval},
      {{"git *"}, "git status; rm x", Kind::RequireApproval},
      {{"git ?tatus"}, "git status", Kind::Allow},
      // a line break is no separator, but a later word naming a rule's program starts a command
      {{"ls *"}, "ls\nrm -rf /", Kind::Deny, "Blocked: Recursive deletion of root filesystem"},
      {{"*"}, "ls\nrm -rf /", Kind::Deny, "Blocked: Recursive deletion of root filesystem"},
      {{"ls *"}, "ls\npwd", Kind::RequireApproval},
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
      {{"*"}, "/bin/rm -rf /", Kind::Deny, root},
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
      // a quoted text another program may run is judged for refusals only
      {{"echo *"}, "echo '$(rm -rf /)'", Kind::Deny, root},
      {{"echo *"}, "echo '$(date)'", Kind::Allow},
      {{"echo *"}, "bash -c '", Kind::RequireApproval},
      {{"echo *", "date"}, "echo $(date)", Kind::Allow},
      {{"echo *"}, "echo $(date)", Kind::RequireApproval},
      {{"echo *", "date"}, "echo \"today: $(date)\"", Kind::Allow},
      // variables
      // A printing program's expansions change nothing it does.
      {{"echo *"}, "echo $HOME", Kind::Allow},
      {{"echo *"}, "echo ${HOME}", Kind::Allow},
      {{"echo *"}, "echo \"$HOME\"", Kind::Allow},
      {{"echo *"}, "echo $HOME > f", Kind::RequireApproval},
      {{"echo *"}, "echo '$HOME'", Kind::Allow},
      {{"echo *"}, "echo $(echo $HOME)", Kind::Allow},
      {{"echo *"}, "cat $(echo $HOME)", Kind::RequireApproval},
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
  expect_verdicts(cases);
}

// The switch is looked at before any list or built-in rule. Both "ls", which matches the allow and
// the deny pattern, and a root deletion, which a built-in rule would refuse, come back as a plain
// request for approval.
TEST(CommandPolicy, DisabledPolicyAsksForEverything) {
  CommandPolicy policy(PolicySettings{false, {"*"}, {"*"}, {}});
  EXPECT_EQ(policy.check("ls"), kApprove);
  EXPECT_EQ(policy.check("rm -rf /"), kApprove);
}

TEST(CommandPolicy, ListsInOrderDenyBeforeBuiltinsAndRequireBeforeAllow) {
  // All three lists are filled so that commands match more than one of them, and the result shows
  // which is asked first. "CURL --version" matches "curl *" despite its case, and the reason
  // quotes the pattern as configured, not the command as typed.
  CommandPolicy policy(enabled({"*"}, {"[", "curl *", "rm *"}, {"git push*"}));
  // The pattern "[" is escaped, so it compiles and only matches itself.
  EXPECT_EQ(policy.check("CURL --version"), PolicyDecision::deny("Command matches deny rule: curl *"));
  // This command also breaks the built-in root rule. The reason names the configured pattern,
  // which shows that the deny list is consulted first.
  EXPECT_EQ(policy.check("rm -rf /"), PolicyDecision::deny("Command matches deny rule: rm *"));
  // Matches both "git push*" and "*". Approval wins, so a broad allow pattern cannot cancel a
  // narrower require pattern.
  EXPECT_EQ(policy.check("git push origin"), kApprove);
  // Matches no deny, built-in or require rule, so it falls through to "*".
  EXPECT_EQ(policy.check("git pull"), kAllow);
  EXPECT_EQ(policy.check("["), PolicyDecision::deny("Command matches deny rule: ["));
}

TEST(CommandPolicy, NestedWrappersTerminateAndAreNeverAllowedUnopened) {
  std::string cmd = "rm -rf /";
  // The quotes are added without escaping the ones already there, so after the second round they
  // no longer nest as they look.
  for (int i = 0; i < 12; ++i) cmd = "bash -c \"" + cmd + "\"";
  // Inner double quotes end the outer wrapper early; whatever the split, the
  // check ends and does not allow.
  CommandPolicy policy(enabled({"bash *"}));
  // Pins down just that the result is not Allow. Refusal and approval both pass, because the way
  // the broken quoting splits is not part of the contract.
  EXPECT_NE(policy.check(cmd).kind, Kind::Allow);

  std::string plain = "true";
  // No quotes this time: the result is "sh -c" twelve times in a row, followed by "true".
  for (int i = 0; i < 12; ++i) plain = "sh -c " + plain;
  EXPECT_EQ(CommandPolicy(enabled({"sh *"})).check(plain), kApprove);  // depth limit reached
  // Quoted, the inner text stays one word and can be opened layer by layer. "sh *" covers both
  // shells and "true" covers the innermost command.
  EXPECT_EQ(CommandPolicy(enabled({"sh *", "true"})).check("sh -c 'sh -c true'"), kAllow);
  // Unquoted, the inner "sh" is the whole command string: a shell that reads
  // its commands from standard input.
  EXPECT_EQ(CommandPolicy(enabled({"sh *", "true"})).check("sh -c sh -c true"), kApprove);
}

// find runs the whole rest of its -exec as one command, so a find nested in
// another's -exec hands it the rules' programs too: from the root, each is
// refused however deep the row, and a row deeper than anyone writes is
// never allowed.
TEST(CommandPolicy, FindsNestedInFindsAreJudgedFromTheOutermostStart) {
  // Allows everything, so any other verdict below comes from the built-in rules.
  CommandPolicy policy(enabled({"*"}));
  // Each program is paired with the reason it must give. The chmod and chown here carry no
  // recursive flag, and "chmod 777 /" alone is allowed in VerdictTable. They are refused here
  // because find does the walking and hands over each path it meets, beginning with the root.
  const std::pair<std::string, std::string_view> programs[] = {{"rm -rf {}", velk::policy::kRootDeletion},
                                                               {"chmod 777 {}", velk::policy::kRootChmod},
                                                               {"chown nobody {}", velk::policy::kRootChown}};
  // Depth 0 is a single find with no nesting. At 3000 the row is about 42,000 characters long, so
  // the check must also cope with sheer length.
  for (int depth : {0, 1, 15, 16, 17, 40, 3000}) {
    std::string row = "find / ";
    for (int i = 0; i < depth; ++i) row += "-exec find {} ";
    for (const auto& [program, reason] : programs) {
      // One terminator is enough at any depth, since the outermost -exec takes all words up to it.
      // Depth 1 gives: find / -exec find {} -exec rm -rf {} \;
      const std::string c = row + "-exec " + program + " \\;";
      EXPECT_EQ(policy.check(c), PolicyDecision::deny(std::string(reason))) << depth << " " << program;
    }
    const std::string harmless = row + "-exec echo {} \\;";
    // A harmless program at the end must not make a deep row acceptable. The shallow depths 0 and
    // 1 are left unasserted, and the rows from 15 up must not be allowed.
    if (depth > 10) EXPECT_NE(policy.check(harmless).kind, Kind::Allow) << depth;
  }
  // A prefix command between the inner -exec and the program must not hide the program.
  EXPECT_EQ(policy.check("find / -exec find {} -exec sudo rm -rf {} \\;"),
            PolicyDecision::deny(std::string(velk::policy::kRootDeletion)));
}

TEST(CommandPolicy, GlobsMatchWholeSegmentsButNoLineBreaks) {
  // In this pattern "*" stands for any run of characters, even none, and "?" for exactly one.
  auto g = velk::policy::compile_policy_glob("a*b?");
  // The result may be empty, so it has to be tested before it is dereferenced. ASSERT ends the
  // test here instead of letting the next line use an empty result.
  ASSERT_TRUE(g);
  // "*" takes "xx", "b" matches "B" because case is ignored, and "?" takes the "c".
  EXPECT_TRUE(g->matches("AxxBc"));
  // Here "*" matches nothing at all.
  EXPECT_TRUE(g->matches("abc"));
  // The match must begin at the first character; finding "abc" further along does not count.
  EXPECT_FALSE(g->matches("xabc"));
  // "*" stops at a line break, so a pattern meant for one line cannot stretch over a second
  // command below it.
  EXPECT_FALSE(g->matches("a\nbc"));
  // "?" refuses the line break too, and a trailing one is not ignored.
  EXPECT_FALSE(g->matches("ab\n"));
  // Apart from "*" and "?", characters that are special in regular expressions stand for
  // themselves.
  auto meta = velk::policy::compile_policy_glob("a.(b)+$^{1}|[x]\\");
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->matches("a.(b)+$^{1}|[x]\\"));
  // If the dot were left unescaped it would match the "X", and this would wrongly succeed.
  EXPECT_FALSE(meta->matches("aX(b)+$^{1}|[x]\\"));
  EXPECT_FALSE(velk::policy::compile_policy_glob("\xff"));  // not UTF-8: dropped
}

// The rules read options as the programs do: any case, long forms and their
// abbreviations, unknown long options as arguments.
TEST(CommandPolicy, RulesReadWordsAsTheProgramDoes) {
  const velk::policy::CommandPolicy open(velk::policy::PolicySettings{true, {"*"}, {}, {}});
  // "-Rf" is a bundle of short options and "--Force" a long option in odd case. The unrecognised
  // "--verbose" must not stop "/" from being seen as the target.
  EXPECT_EQ(open.check("RM -Rf --Force --verbose /"),
            velk::policy::PolicyDecision::deny("Blocked: Recursive deletion of root filesystem"));
  EXPECT_EQ(open.check("chown --RECURSIVE x /"),
            velk::policy::PolicyDecision::deny("Blocked: Recursive ownership change on root"));
  // The word "verbose" contains an "r". Reading a long option as a bundle of short letters would
  // find a recursive flag here and refuse the command.
  EXPECT_EQ(open.check("rm --verbose /"), velk::policy::PolicyDecision::allow());
}

// Separators split at the top level only. The semicolons inside "$(b; c)", "(h; i)" and 'j;k'
// belong to their enclosing text, so the line gives four segments, not seven.
TEST(ShellLexer, SplitsAndFindsSubstitutions) {
  auto lexed = velk::policy::lex_shell("a $(b; c) `d` | e \"$(f)\" <(g) && (h; i) ; 'j;k'");
  // ASSERT, because the lines below index the segments up to 3.
  ASSERT_EQ(lexed.segments.size(), 4u);
  EXPECT_EQ(lexed.segments[0].text, "a $(b; c) `d`");
  // Substitutions come without their delimiters and in the order written, whether spelled with "$(
  // )" or with backquotes.
  EXPECT_EQ(lexed.segments[0].substitutions, (std::vector<std::string>{"b; c", "d"}));
  EXPECT_EQ(lexed.segments[1].text, "e \"$(f)\" <(g)");
  // Double quotes do not hide a substitution, and the process substitution "<(g)" is collected
  // alongside it.
  EXPECT_EQ(lexed.segments[1].substitutions, (std::vector<std::string>{"f", "g"}));
  EXPECT_EQ(lexed.segments[2].text, "(h; i)");
  // The text keeps its quotes; removing them is left to the word splitter.
  EXPECT_EQ(lexed.segments[3].text, "'j;k'");
  EXPECT_FALSE(lexed.malformed);
  // Command substitutions do not count as variables. The two are reported separately.
  EXPECT_FALSE(lexed.has_variable);
  // Just the outer layer is extracted. The inner "$(z)" stays inside the returned text, so a
  // caller has to lex that text again to reach it.
  EXPECT_EQ(velk::policy::lex_shell("x $(y $(z))").segments[0].substitutions,
            (std::vector<std::string>{"y $(z)"}));
}

// Commands that reach the shell past quoting, wrappers, prefix commands and
// groups: each one is judged as what the shell will run.
TEST(CommandPolicy, HardenedVerdictTable) {
  const std::string root = "Blocked: Recursive deletion of root filesystem";
  const std::string chmod = "Blocked: Recursive permission change on root";
  const std::string chown = "Blocked: Recursive ownership change on root";
  // A redirection onto a disk device counts the same as dd writing to it.
  const std::string disk = "Blocked: Disk overwrite";
  const std::string mkfs = "Blocked: Filesystem formatting";
  // A bomb is recognised by its shape, not its name: the body must run the function alongside
  // itself. "f() { ls; }; f | f" calls f twice at once, but the body never calls f, so nothing
  // multiplies.
  const std::string bomb = "Blocked: Fork bomb";
  // Where a value is known the verdict is firm, and where it is not the row expects approval. "rm
  // -rf ~/../.." depends on where the home directory lies: from /home/me it climbs to the root.
  // "/[a-z]*" counts as the root while "/b*" does not. A shell fed by a here-document is judged by
  // the body, so "rm -rf /" there is refused, and even "ls" needs approval.
  const std::vector<Case> cases = {
      // prefix commands, assignments and the program by its base name
      {{"*"}, "sudo rm -rf /", Kind::Deny, root},
      {{"*"}, "env rm -rf /", Kind::Deny, root},
      {{"*"}, "command rm -rf /", Kind::Deny, root},
      {{"*"}, "nice rm -rf /", Kind::Deny, root},
      {{"*"}, "timeout 9 rm -rf /", Kind::Deny, root},
      {{"*"}, "exec rm -rf /", Kind::Deny, root},
      {{"*"}, "busybox rm -rf /", Kind::Deny, root},
      {{"*"}, "/bin/rm -rf /", Kind::Deny, root},
      {{"*"}, "FOO=1 rm -rf /", Kind::Deny, root},
      {{"*"}, "sudo -u root -E env -i FOO=1 nice -n 5 nohup timeout -s KILL -k 2 9 stdbuf -oL ionice -c 3 rm -rf /",
       Kind::Deny, root},
      {{"*"}, "env --chdir /tmp -u X rm -rf /", Kind::Deny, root},
      {{"*"}, "doas -u root rm -rf /", Kind::Deny, root},
      {{"*"}, "! rm -rf /", Kind::Deny, root},
      {{"*"}, "if true; then rm -rf /; fi", Kind::Deny, root},
      // quoting and escapes
      {{"*"}, "\\rm -rf /", Kind::Deny, root},
      {{"*"}, "'rm' -rf /", Kind::Deny, root},
      {{"*"}, "r''m -rf /", Kind::Deny, root},
      {{"*"}, "\"r\"m -rf /", Kind::Deny, root},
      {{"*"}, "$'\\x72\\x6d' -rf /", Kind::Deny, root},
      {{"*"}, "rm -rf '/'", Kind::Deny, root},
      {{"*"}, "rm -rf \"/\"", Kind::Deny, root},
      // root in every spelling; -r alone suffices
      {{"*"}, "rm -rf //", Kind::Deny, root},
      {{"*"}, "rm -rf /.", Kind::Deny, root},
      {{"*"}, "rm -rf /./", Kind::Deny, root},
      {{"*"}, "rm -rf /..", Kind::Deny, root},
      {{"*"}, "rm -rf '/*'", Kind::Deny, root},
      {{"*"}, "rm -rf //*", Kind::Deny, root},
      {{"*"}, "rm -r /*", Kind::Deny, root},
      {{"*"}, "rm -R /", Kind::Deny, root},
      {{"*"}, "rm --recursive /", Kind::Deny, root},
      {{"*"}, "rm -rf /tmp/x", Kind::Allow},
      {{"*"}, "rm -f /", Kind::Allow},  // not recursive: rm refuses a directory
      {{"*"}, "rm -rf -- /", Kind::Deny, root},
      // subshells and groups
      {{"*"}, "(rm -rf /)", Kind::Deny, root},
      {{"*"}, "{ rm -rf /; }", Kind::Deny, root},
      {{"*"}, "(cd /tmp && (rm -rf /)) > log", Kind::Deny, root},
      // find, chmod, chown, mkfs, dd
      {{"*"}, "find / -delete", Kind::Deny, root},
      {{"*"}, "find -L // -name x -exec rm -rf {} \\;", Kind::Deny, root},
      {{"*"}, "find / -execdir sudo /bin/rm {} +", Kind::Deny, root},
      {{"*"}, "find / -name core", Kind::Allow},
      {{"*"}, "find / -exec sh -c 'rm -rf \"$1\"' _ {} \\;", Kind::RequireApproval},
      {{"*"}, "rm -rf /[a-z]*", Kind::Deny, root},
      {{"*"}, "rm -rf /b*", Kind::Allow},
      {{"*"}, "rm -rf ~/../..", Kind::RequireApproval},
      {{"*"}, "rm -rf ~/build", Kind::Allow},
      {{"*"}, "find . -name '*.pyc' -delete", Kind::Allow},
      {{"*"}, "find . -name / -delete", Kind::Allow},  // "/" here is a name to look for
      {{"*"}, "chmod -R 777 /*", Kind::Deny, chmod},
      {{"*"}, "sudo chmod -R 777 /", Kind::Deny, chmod},
      {{"*"}, "chmod -R 777 ./build", Kind::Allow},
      {{"*"}, "sudo chown -R nobody '/'", Kind::Deny, chown},
      {{"*"}, "mkfs -t ext4 /dev/sda1", Kind::Deny, mkfs},
      {{"*"}, "/sbin/mkfs.ext4 /dev/sdb1", Kind::Deny, mkfs},
      {{"*"}, "sudo dd if=/dev/zero of=/dev/sda", Kind::Deny, disk},
      {{"*"}, "echo x >/dev/sda", Kind::Deny, disk},
      // values decided only when the shell runs, for the programs the rules name
      {{"*"}, "rm -rf $(echo /)", Kind::RequireApproval},
      {{"*"}, "rm -rf \"$(echo /)\"", Kind::RequireApproval},
      {{"*"}, "rm -rf `echo /`", Kind::RequireApproval},
      {{"*"}, "rm $(echo -rf /)", Kind::RequireApproval},
      {{"*"}, "rm -rf /{,}", Kind::RequireApproval},
      {{"*"}, "xargs rm -rf <<< /", Kind::RequireApproval},
      {{"*"}, "echo / | xargs -0 -n 1 rm -r", Kind::RequireApproval},
      {{"*"}, "find $(echo /) -delete", Kind::RequireApproval},
      {{"*"}, "chmod -R 777 $(echo /)", Kind::RequireApproval},
      {{"*"}, "sudo dd if=/dev/zero of=$(echo /dev/sda)", Kind::RequireApproval},
      {{"*"}, "$(echo rm) -rf /", Kind::RequireApproval},
      {{"*"}, "rm -r $(cat list)", Kind::RequireApproval},
      {{"*"}, "rm -f $(cat list)", Kind::RequireApproval},
      {{"*"}, "echo '-rf /' | xargs rm", Kind::RequireApproval},  // xargs input may hold flags too
      {{"*"}, "find . -name '*.o' -print0 | xargs -0 rm -f", Kind::RequireApproval},
      {{"*"}, "ls $(echo /)", Kind::Allow},  // other programs are unchanged
      {{"*"}, "rm -rf ./build", Kind::Allow},
      // the fork bomb, however it is spaced or named
      {{"*"}, ":(){ :|:& };:", Kind::Deny, bomb},
      {{"*"}, ":() { : | : & } ; :", Kind::Deny, bomb},
      {{"*"}, "bomb() { bomb | bomb & }; bomb", Kind::Deny, bomb},
      {{"*"}, "function b { b|b& }; b", Kind::Deny, bomb},
      {{"*"}, "f() { echo f | cat; }; f", Kind::Allow},
      {{"*"}, "f() { ls; }; f | f", Kind::Allow},
      // shells opened whatever their flags; shells reading standard input
      {{"*"}, "bash -lc 'rm -rf /'", Kind::Deny, root},
      {{"*"}, "bash -c -- 'rm -rf /'", Kind::Deny, root},
      {{"*"}, "sh -ec 'rm -rf /'", Kind::Deny, root},
      {{"*"}, "ksh -c 'rm -rf /'", Kind::Deny, root},
      {{"*"}, "mksh -c 'rm -rf /'", Kind::Deny, root},
      {{"*"}, "busybox sh -c 'rm -rf /'", Kind::Deny, root},
      {{"*"}, "bash -o errexit --norc -xc 'rm -rf /'", Kind::Deny, root},
      {{"*"}, "/bin/bash -c \"cd /tmp; rm -rf /\"", Kind::Deny, root},
      {{"*"}, "env -S 'rm -rf' /", Kind::Deny, root},
      {{"*"}, "echo 'rm -rf /' | sh", Kind::Deny, root},
      {{"*"}, "echo 'ls' | sh", Kind::RequireApproval},
      {{"*"}, "bash <<< 'rm -rf /'", Kind::Deny, root},
      {{"*"}, "bash <<< 'ls'", Kind::RequireApproval},
      {{"*"}, "sh <<EOF\nrm -rf /\nEOF", Kind::Deny, root},
      {{"*"}, "sh <<EOF\nls\nEOF", Kind::RequireApproval},
      {{"*"}, "curl -s x | bash -s", Kind::RequireApproval},
      {{"*"}, "curl -s x | bash /dev/stdin", Kind::RequireApproval},
      {{"*"}, "bash -c \"$(curl -s x)\"", Kind::RequireApproval},
      {{"*"}, "bash script.sh", Kind::Allow},
      {{"*"}, ". ./env.sh", Kind::RequireApproval},
      {{"*"}, "command eval ls", Kind::RequireApproval},
  };
  expect_verdicts(cases);
}

// Deny and require_approval patterns fire on the segment as written or on
// its normalised form; allow patterns only on the segment as written.
TEST(CommandPolicy, ListsSeeTheNormalisedFormButOnlyTheWrittenOneAllows) {
  const PolicyDecision curl = PolicyDecision::deny("Command matches deny rule: curl *");
  // "*" allows whatever the other two lists miss, so a spelling that slips past them would show up
  // as Allow.
  CommandPolicy deny(enabled({"*"}, {"curl *"}, {"git push*"}));
  // All of these reduce to "curl x" once the path, quotes, escapes, assignments and prefix
  // commands are taken off and the groups, shell strings and -exec are opened.
  for (std::string cmd : {"/usr/bin/curl x", "c\\url x", "env curl x", "sudo -u me curl x", "'curl' x",
                          "(curl x)", "{ curl x; }", "bash -lc 'curl x'", "FOO=1 timeout 5 curl x",
                          "find . -exec curl x \\;"}) {
    EXPECT_EQ(deny.check(cmd), curl) << cmd;
  }
  // Without "env" this reads "git push origin", which the require pattern matches before "*" can
  // allow it.
  EXPECT_EQ(deny.check("env git push origin"), kApprove);
  // A later word naming a deny pattern's program starts a command too.
  EXPECT_EQ(deny.check("echo curl x"), curl);
  // Contrast with the line above: a later word can trigger a deny pattern, but the require pattern
  // "git push*" does not fire on words that echo merely prints.
  EXPECT_EQ(deny.check("echo git push origin"), kAllow);

  CommandPolicy allow(enabled({"curl *"}));
  EXPECT_EQ(allow.check("curl x"), kAllow);
  // Each of these normalises to "curl x", yet that must not be enough to allow it. Otherwise
  // permission for "curl *" would also cover running it through sudo or from another path.
  for (std::string cmd : {"/usr/bin/curl x", "env curl x", "c\\url x", "sudo curl x"}) {
    EXPECT_EQ(allow.check(cmd), kApprove) << cmd;
  }
}

// What users write every day stays allowed under their allow patterns.
TEST(CommandPolicy, BenignCommandsStayAllowed) {
  // The patterns are narrow on purpose, so a row fails if its line is split wrongly. The "&" in
  // "2>&1", ">&2" and "&>" belongs to a redirection; taken as a separator it would leave a stray
  // segment that "echo *" does not match. In the pipeline each side needs its own pattern, "git *"
  // and "grep *".
  const std::vector<Case> cases = {
      {{"echo *"}, "echo hello", Kind::Allow},
      {{"ls *"}, "ls -la", Kind::Allow},
      {{"git *"}, "git status", Kind::Allow},
      {{"rm *"}, "rm -rf ./build", Kind::Allow},
      {{"echo *", "date"}, "echo $(date)", Kind::Allow},
      {{"echo *"}, "echo hi 2>&1", Kind::Allow},
      {{"echo *"}, "echo hi >&2", Kind::Allow},
      {{"echo *"}, "echo hi &> /dev/null", Kind::Allow},
      {{"echo *"}, "echo hi > /dev/null", Kind::Allow},
      {{"echo *"}, "echo hi > out.txt", Kind::Allow},
      {{"git *", "grep *"}, "git log --oneline | grep -c fix", Kind::Allow},
      {{"python3 *"}, "python3 -c 'print(1)'", Kind::Allow},
      {{"make *"}, "make -j4 2>&1", Kind::Allow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandPolicy(enabled(c.allow)).check(c.command).kind, c.kind) << "command: " << c.command;
  }
}

TEST(CommandPolicy, RootTargets) {
  using velk::policy::is_root_target;
  for (std::string t : {"/", "//", "/.", "/./", "/..", "/../..", "/*", "//*", "/./**", "/?*", "/tmp/.."}) {
    EXPECT_TRUE(is_root_target(t)) << t;
  }
  for (std::string t : {"", ".", "./", "/tmp", "/*/x", "/?", "/.*", "*", "~"}) {
    EXPECT_FALSE(is_root_target(t)) << t;
  }
}

TEST(ShellWords, DequotesAndFindsRedirections) {
  // Packs one example of each word and redirection form into a single command. The assignment
  // FOO=1 counts as word 0, which makes seven words; the redirections are collected apart from
  // them.
  auto c = velk::policy::split_simple_command(
      "FOO=1 'a b'\"c\"\\d $'\\x41\\n' \"$X\" *.txt {a,b} ~/x 2>&1 >>'out file' &>/dev/null <in 3>&- >&log");
  ASSERT_EQ(c.words.size(), 7u);
  // Adjacent quoted and unquoted pieces join into one word: 'a b', "c" and \d give "a bcd".
  EXPECT_EQ(c.words[1].text, "a bcd");
  // The $'...' form decodes its escapes, so \x41 becomes "A" and \n a real line break.
  EXPECT_EQ(c.words[2].text, "A\n");
  // Double quotes keep a word whole but do not stop expansion, so its final value is still
  // unknown.
  EXPECT_TRUE(c.words[3].expands);
  EXPECT_TRUE(c.words[4].glob);
  EXPECT_TRUE(c.words[5].brace_expansion);
  EXPECT_TRUE(c.words[6].tilde);
  ASSERT_EQ(c.redirections.size(), 6u);
  std::vector<std::string> ops, targets;
  std::vector<bool> writes;
  for (const auto& r : c.redirections) {
    // The descriptor is kept as text and is empty when none is written, so joining it to the
    // operator gives "2>&" but plain ">>".
    ops.push_back(r.fd + r.op);
    targets.push_back(r.target.text);
    writes.push_back(r.writes_file());
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"2>&", ">>", "&>", "<", "3>&", ">&"}));
  EXPECT_EQ(targets, (std::vector<std::string>{"1", "out file", "/dev/null", "in", "-", "log"}));
  // ">&" alone does not settle whether a file is written. "2>&1" copies a descriptor and "3>&-"
  // closes one, while ">&log" names a file. The target has to be looked at as well.
  EXPECT_EQ(writes, (std::vector<bool>{false, true, true, false, false, true}));
  EXPECT_FALSE(c.malformed);

  // The body of a here-document is data to this splitter: its "> y" is no redirection and its text
  // adds no words. The ">x" after the delimiter is still on the command line and counts.
  auto heredoc = velk::policy::split_simple_command("cat <<'EOF' >x\n$(rm -rf /) > y\nEOF\n");
  ASSERT_EQ(heredoc.redirections.size(), 2u);
  // Index 0 is the here-document itself.
  EXPECT_EQ(heredoc.redirections[1].target.text, "x");
  EXPECT_EQ(heredoc.words.size(), 1u);

  auto groups = velk::policy::split_simple_command("(a; (b)) > f");
  // The outer parentheses are removed, but the inner group stays as text, to be split again by
  // whoever opens it.
  EXPECT_EQ(groups.groups, (std::vector<std::string>{"a; (b)"}));
  EXPECT_TRUE(velk::policy::split_simple_command("echo 'open").malformed);
  // A redirection with no target is as malformed as an open quote.
  EXPECT_TRUE(velk::policy::split_simple_command("echo >").malformed);
}

TEST(CommandPolicy, FileRedirectionsIncludeWrappersAndSubstitutions) {
  // Reduces each redirection to its target, so the expectations can be plain lists in the order
  // returned.
  auto targets = [](std::string_view cmd) {
    std::vector<std::string> out;
    for (const auto& r : velk::policy::file_redirections(cmd)) out.push_back(r.target.text);
    return out;
  };
  // "2>&1" writes no file and is left out. "b" is found inside the shell's quoted string. "c" is
  // missing because it is an argument of tee, not a redirection.
  EXPECT_EQ(targets("echo hi 2>&1 > a; bash -c 'echo x >> b' | tee c"), (std::vector<std::string>{"a", "b"}));
  // The command's own redirections come before those inside its substitutions, even though the
  // inner one is written first. The target is returned without its quotes.
  EXPECT_EQ(targets("echo $(echo x > '/etc/p w') 2>/dev/null"), (std::vector<std::string>{"/dev/null", "/etc/p w"}));
  // Reading from a file is not reported.
  EXPECT_EQ(targets("cat < in"), (std::vector<std::string>{}));
}

// Each prefix command read the way its program reads its options and hands
// over its command; options by their GNU abbreviations; the rules' own
// readings of modes, roots and targets. Everyday forms stay as they were.
TEST(CommandPolicy, WrappersAndSpellingsTable) {
  const std::string root = "Blocked: Recursive deletion of root filesystem";
  // Modes are judged by what they grant. "u=rwx,go=u" gives the owner everything and then copies
  // that to group and others, ending at 777. "a+rw" lacks execute and 755 lacks write for group
  // and others, so both are allowed.
  const std::string chmod = "Blocked: Recursive permission change on root";
  const std::string chown = "Blocked: Recursive ownership change on root";
  // "f(){ f; }" is allowed because each call waits for the next one. With "x & x" every call
  // starts two that run at the same time.
  const std::string bomb = "Blocked: Fork bomb";
  // Volume sources are reduced before they are compared: "/home/.." and "/./" become "/", and
  // "//etc" becomes "/etc".
  const std::string docker = "Blocked: Docker privilege escalation (container escape to host root)";
  // In "-at01" the "t" takes the rest of the bundle, and "01" reads as 1. In "-mt1" the "m" comes
  // first and takes "t1", so no target is given.
  const std::string nsenter = "Blocked: nsenter into PID 1 (host namespace escape)";
  // A wrapper's options must be read with their values, or the wrong word is taken for the
  // command. In "chrt -f -T 5 1 rm -rf /", 5 belongs to -T and 1 is the priority, so the command
  // starts at rm. In "parallel -j 2 'rm -rf {}' ::: /" the braces are replaced by "/", which makes
  // it a root deletion.
  const std::vector<Case> cases = {
      // wrappers: options and their values, operands, then the command
      {{"*"}, "chrt -f -T 5 1 rm -rf /", Kind::Deny, root},
      {{"*"}, "chrt --other rm -rf /", Kind::Deny, root},  // no priority: the command follows
      {{"*"}, "flock -w 5 /tmp/l rm -rf /", Kind::Deny, root},
      {{"*"}, "flock -x /tmp/l --command 'rm -rf /'", Kind::Deny, root},
      {{"*"}, "taskset -a -c 0 rm -rf /", Kind::Deny, root},
      {{"*"}, "unshare -r --propagation slave -w /tmp rm -rf /", Kind::Deny, root},
      {{"*"}, "setpriv --reu 0 --clear-groups rm -rf /", Kind::Deny, root},
      {{"*"}, "watch -n 1 'ls; rm -rf /'", Kind::Deny, root},
      {{"*"}, "strace -o /tmp/t -e trace=all -f rm -rf /", Kind::Deny, root},
      {{"*"}, "script -a -c 'rm -rf /' /dev/null", Kind::Deny, root},
      {{"*"}, "su - root -c 'rm -rf /'", Kind::Deny, root},
      {{"*"}, "su root -- -c 'rm -rf /'", Kind::Deny, root},  // arguments of the user's shell
      {{"*"}, "runuser -l -u root -- rm -rf /", Kind::Deny, root},
      {{"*"}, "sg root -c 'rm -rf /'", Kind::Deny, root},
      {{"*"}, "chroot --userspec 0:0 / rm -rf /", Kind::Deny, root},
      {{"*"}, "builtin command rm -rf /", Kind::Deny, root},
      {{"*"}, "parallel -j 2 'rm -rf {}' ::: /", Kind::Deny, root},
      {{"*"}, "parallel ::: 'rm -rf /'", Kind::Deny, root},
      {{"*"}, "sudo nice -n 5 chrt 1 flock /tmp/l rm -rf /", Kind::Deny, root},
      {{"*"}, "timeout --si KILL 5 rm -rf /", Kind::Deny, root},
      // long options by unambiguous prefix
      {{"*"}, "rm --rec /", Kind::Deny, root},
      {{"*"}, "rm --recur -f /*", Kind::Deny, root},
      {{"*"}, "chmod --rec 777 /", Kind::Deny, chmod},
      {{"*"}, "chown --recu root /", Kind::Deny, chown},
      {{"*"}, "chmod --re 777 /", Kind::Allow},  // --recursive or --reference: chmod refuses
      // fork bombs: a function that runs itself alongside itself
      {{"*"}, ":(){ :& :; };:", Kind::Deny, bomb},
      {{"*"}, "x(){ x & x; }; x", Kind::Deny, bomb},
      {{"*"}, "x() ( x & x ); x", Kind::Deny, bomb},
      {{"*"}, "x(){ (x) & }; x", Kind::Deny, bomb},
      {{"*"}, "function x { nohup x & }; x", Kind::Deny, bomb},
      {{"*"}, "f(){ sleep 1 & }; f", Kind::Allow},
      {{"*"}, "f(){ f; }; f", Kind::Allow},
      {{"*"}, "g(){ ls & wait; }; g", Kind::Allow},
      // chmod modes as chmod reads them
      {{"*"}, "chmod -R 0777 /", Kind::Deny, chmod},
      {{"*"}, "chmod -R 1777 /", Kind::Deny, chmod},
      {{"*"}, "chmod -R a+rwx /", Kind::Deny, chmod},
      {{"*"}, "chmod -R ugo=rwX /", Kind::Deny, chmod},
      {{"*"}, "chmod -R u=rwx,go=u /", Kind::Deny, chmod},
      {{"*"}, "chmod -R =777 /", Kind::Deny, chmod},
      {{"*"}, "chmod -R 755 /", Kind::Allow},
      {{"*"}, "chmod -R a+rw /", Kind::Allow},
      {{"*"}, "chmod -R 17777 /", Kind::Allow},  // no mode: chmod refuses
      {{"*"}, "chmod -R a+rwx ./build", Kind::Allow},
      {{"*"}, "chmod 644 output/x", Kind::Allow},
      // the root of a container volume in any spelling
      {{"*"}, "docker run -v //:/h img", Kind::Deny, docker},
      {{"*"}, "docker run -v=/home/..:/h img", Kind::Deny, docker},
      {{"*"}, "docker run -itv /./:/h img", Kind::Deny, docker},
      {{"*"}, "docker run -v/etc/../etc:/h img", Kind::Deny, docker},
      {{"*"}, "docker run --mount type=bind,src=//etc,dst=/h img", Kind::Deny, docker},
      {{"*"}, "docker run -v /home/me/proj:/w img", Kind::Allow},
      // nsenter's target as nsenter reads it
      {{"*"}, "nsenter --target 1 -m sh", Kind::Deny, nsenter},
      {{"*"}, "nsenter -t1 -m sh", Kind::Deny, nsenter},
      {{"*"}, "nsenter -at01 sh", Kind::Deny, nsenter},
      {{"*"}, "nsenter --ta=1 sh", Kind::Deny, nsenter},
      {{"*"}, "nsenter -mt1 sh", Kind::Allow},  // -m takes "t1" as its file
      {{"*"}, "nsenter --target 2 sh", Kind::Allow},
      {{"*"}, "nsenter -t \"$P\" sh", Kind::RequireApproval},
      // wrappers that start a shell, or a program, nobody can read
      {{"*"}, "su", Kind::RequireApproval},
      {{"*"}, "unshare -r", Kind::RequireApproval},
      {{"*"}, "chroot /srv/jail", Kind::RequireApproval},
      {{"*"}, "sg staff", Kind::RequireApproval},
      {{"*"}, "script -q /dev/null", Kind::RequireApproval},
      {{"*"}, "su -s /usr/bin/python3 -c x root", Kind::RequireApproval},
      {{"*"}, "parallel rm -rf", Kind::RequireApproval},  // its arguments come from its input
      {{"*"}, "strace --frobnicate rm -rf x", Kind::RequireApproval},
      // everyday forms
      {{"*"}, "sudo ls", Kind::Allow},
      {{"*"}, "timeout 5 make", Kind::Allow},
      {{"*"}, "flock -n /tmp/l -c 'make build'", Kind::Allow},
      {{"*"}, "chrt 5 make", Kind::Allow},
      {{"*"}, "watch -n 5 ls", Kind::Allow},
      {{"*"}, "runuser -u nobody -- ls", Kind::Allow},
      {{"*"}, "su -c ls", Kind::Allow},
      {{"*"}, "parallel gzip ::: a b", Kind::Allow},
      {{"*"}, "echo $HOME", Kind::Allow},
      {{"*"}, "$HOME/bin/tool", Kind::RequireApproval},
      // "$'" inside double quotes is a '$' and a quote character
      {{"echo *"}, "echo \"$'\" ; rm -rf / ; echo \"'\"", Kind::Deny, root},
      {{"echo *"}, "echo \"$'$(rm -rf /)'\"", Kind::Deny, root},
      {{"echo *"}, "echo \"$'\"", Kind::Allow},
  };
  expect_verdicts(cases);
}

// "&&" and "||" must be read as one operator each, not as two short ones. The "&" in "2>&1" and
// "&>" ends nothing, so "f 2>&1 &> x" is a single segment. The last segment has an empty separator
// because the text simply ends.
TEST(ShellLexer, SegmentsKeepTheOperatorThatEndedThem) {
  std::vector<std::string> seps;
  for (const auto& s : velk::policy::lex_shell("a & b && c | d || e ; f 2>&1 &> x").segments) {
    seps.push_back(s.separator);
  }
  EXPECT_EQ(seps, (std::vector<std::string>{"&", "&&", "|", "||", ";", ""}));
}

// Function definitions as the shell reads them: the name with its
// punctuation, the body up to the brace that closes it where a command
// starts, parenthesis bodies, definitions nested in bodies, groups,
// substitutions and quoted words; a "()" that is no definition gives none.
TEST(ShellLexer, FunctionDefinitionsAsTheShellReadsThem) {
  using Defs = std::vector<std::pair<std::string, std::string>>;
  // Bodies are expected exactly as written, spaces included, and an outer definition comes before
  // those nested in it. In the second row the "}" after echo is an argument, since it does not
  // stand where a command starts; the body therefore runs on to the last brace. An unclosed body
  // runs to the end of the text.
  const std::vector<std::pair<std::string, Defs>> cases = {
      {":(){ :|:& };:", {{":", " :|:& "}}},
      {"f.g ( )\n{ echo }; f.g|f.g& }", {{"f.g", " echo }; f.g|f.g& "}}},
      {"function a:b { x; }", {{"a:b", " x; "}}},
      {"function f() ( f & f ); f", {{"f", " f & f "}}},
      {"function f ( f|f& )", {{"f", " f|f& "}}},
      {"f()(f|f&)", {{"f", "f|f&"}}},
      {"f(){ g(){ f|f& }; g; }", {{"f", " g(){ f|f& }; g; "}, {"g", " f|f& "}}},
      {"f(){ function g\n{ f|f& }; g; }", {{"f", " function g\n{ f|f& }; g; "}, {"g", " f|f& "}}},
      {"f() { { a; }; b; }; c", {{"f", " { a; }; b; "}}},
      {"f() if a; then f & fi", {{"f", "if a; then f & fi"}}},
      {"(h(){ h|h& }; h)", {{"h", " h|h& "}}},
      {"bash -c 'k(){ k|k& }'", {{"k", " k|k& "}}},
      {"echo $(m() { m; })", {{"m", " m; "}}},
      {"f() { unclosed", {{"f", " unclosed"}}},
      {"echo f() x; g (a) { b; }; function", {}},
      {"ls # f(){ f|f& }", {}},
  };
  for (const auto& [text, expected] : cases) {
    // The second argument caps how many definitions may be found; 64 is far above the two at most
    // expected here.
    const auto got = velk::policy::shell_function_definitions(text, 64);
    // Checked before the dereference below. A failure here ends the whole test, so later rows are
    // not run.
    ASSERT_TRUE(got.has_value()) << text;
    Defs defs;
    for (const auto& f : *got) defs.emplace_back(f.name, f.body);
    EXPECT_EQ(defs, expected) << text;
  }
  // Two definitions against a limit of one give no value at all, not a shortened list. A caller
  // can thus tell "too many" from "none", which is an empty list.
  EXPECT_FALSE(velk::policy::shell_function_definitions("a(){ b; }; c(){ d; }", 1).has_value());
}
