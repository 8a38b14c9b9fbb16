// Random shell texts from a small grammar through the lexer, the word
// splitter and the policy: nothing crashes or hangs, every text gets a
// verdict, and a refusal always names a rule.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "../support/sanitized.hpp"
#include "policy/command_policy.hpp"
#include "policy/shell_lexer.hpp"
#include "policy/shell_words.hpp"

using velk::policy::CommandPolicy;
using velk::policy::PolicyDecision;
using velk::policy::PolicySettings;

namespace {

constexpr std::array<std::string_view, 64> kPieces = {
    "rm",    "-rf",   "-r",   "/",      "/*",     "//",   "/.",     "sudo",  "env",   "FOO=1", "timeout", "9",
    "xargs", "busybox", "sh", "bash",   "-c",     "-lc",  "--",     "echo",  "find",  "-delete", "-exec", "{}",
    "\\;",   "chmod", "-R",   "777",    "mkfs.ext4", "dd", "if=/dev/zero", "of=/dev/sda", "$(",  ")",  "(",  "`",
    "'",     "\"",    "\\",   ";",      "|",      "&",    "&&",     "||",    ">",     ">>",    "2>&1",  "&>",
    "<<",    "<<<",   "EOF",  "\n",     "{",      "}",    "$X",     "${Y}",  "*",     "~",     ":(){",  ":|:&",
    "};:",   "$'\\x72'", "curl", "docker"};

std::string random_command(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(0, 24);
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> glue(0, 3);
  std::string out;
  int n = count(rng);
  for (int k = 0; k < n; ++k) {
    out.append(kPieces[piece(rng)]);
    if (glue(rng) != 0) out.push_back(' ');
  }
  return out;
}

std::string random_bytes(std::mt19937& rng) {
  std::uniform_int_distribution<int> len(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out;
  int n = len(rng);
  for (int k = 0; k < n; ++k) out.push_back(static_cast<char>(byte(rng)));
  return out;
}

}  // namespace

TEST(PolicyFuzz, EveryTextGetsAVerdict) {
  const std::set<std::string> builtin = {
      "Blocked: Fork bomb",
      "Blocked: Filesystem formatting",
      "Blocked: Disk overwrite",
      "Blocked: Recursive deletion of root filesystem",
      "Blocked: Recursive permission change on root",
      "Blocked: Recursive ownership change on root",
      "Blocked: Docker privilege escalation (container escape to host root)",
      "Blocked: nsenter into PID 1 (host namespace escape)",
  };
  CommandPolicy open(PolicySettings{true, {"*"}, {"curl *"}, {"git push*"}});
  // (the same deny list: a deny pattern may leave an unknown word to a person)
  CommandPolicy narrow(PolicySettings{true, {"echo *", "ls *"}, {"curl *"}, {}});
  CommandPolicy off(PolicySettings{false, {"*"}, {}, {}});
  std::mt19937 rng(20261214);
  int verdicts[3] = {0, 0, 0};
  // The sanitizers' runtimes make each round many times slower.
  const unsigned long rounds = velk::testing::rounds_for_build(20000, 2000);
  for (unsigned long i = 0; i < rounds; ++i) {
    std::string cmd = (i % 10 == 9) ? random_bytes(rng) : random_command(rng);
    SCOPED_TRACE(cmd);
    velk::policy::lex_shell(cmd);
    velk::policy::split_simple_command(cmd);
    velk::policy::file_redirections(cmd);
    for (const CommandPolicy* p : {&open, &narrow}) {
      PolicyDecision d = p->check(cmd);
      ++verdicts[static_cast<int>(d.kind)];
      if (d.kind == PolicyDecision::Kind::Deny) {
        ASSERT_TRUE(builtin.contains(d.reason) || d.reason == "Command matches deny rule: curl *") << d.reason;
      } else {
        ASSERT_TRUE(d.reason.empty());
      }
      // Whatever allows a text under the narrow list allows it under "*" too.
      if (p == &narrow && d.kind == PolicyDecision::Kind::Allow) {
        ASSERT_NE(open.check(cmd).kind, PolicyDecision::Kind::RequireApproval);
      }
    }
    ASSERT_EQ(off.check(cmd), PolicyDecision::require_approval());
  }
  // The grammar reaches all three verdicts.
  EXPECT_GT(verdicts[0], 0);
  EXPECT_GT(verdicts[1], 0);
  EXPECT_GT(verdicts[2], 0);
}
