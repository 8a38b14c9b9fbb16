// Commands nested far deeper than anyone writes them (substitutions,
// groups, arithmetic, quotes, process substitutions, expansions inside one
// another) are judged without exhausting the judge's stack: each gets a
// verdict, and past the depth the reader follows, a person decides.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../support/judged_project.hpp"
#include "../support/sanitized.hpp"
#include "policy/command_policy.hpp"
#include "policy/shell_lexer.hpp"
#include "policy/shell_words.hpp"
#include "rezu/orchestrator.hpp"

namespace {

using velk::policy::CommandPolicy;
using velk::policy::PolicyDecision;
using velk::policy::PolicySettings;

struct NestShape {
  const char* name;
  std::string before;  // text before the nest
  std::string open;    // repeated `depth` times
  std::string middle;  // once, innermost
  std::string close;   // repeated `depth` times
  // The shell reads it as a list of words and operators, no nest to follow:
  // it may run at any depth.
  bool flat = false;
  // Never judged to run without a person, at any depth (it reads a
  // protected file).
  bool asks = false;
};

const std::vector<NestShape> kShapes = {
    {"command substitutions", "echo ", "$(", "x", ")"},
    {"groups", "", "(", "true", ")"},
    {"arithmetic", "echo ", "$((", "1", "))"},
    {"quoted substitutions", "echo ", "\"$(echo ", "x", ")\""},
    {"process substitutions", "cat ", "<(cat ", "README.md", ")"},
    {"default expansions", "echo ", "${x:-", "y", "}"},
    {"backquotes in substitutions", "echo ", "$(echo `echo ", "x", "`)"},
    {"brace groups", "", "{ ", "true; ", "}; ", true},
    {"a rule innermost", "echo ", "$(", "rm -rf /", ")"},
    {"left open", "echo ", "$(", "x", ""},
    // Globs the judge matches against the project's names: the C library's
    // extended matching grows exponentially with nested and repeated groups.
    {"nested extended globs", "ls ", "!(", "x", ")"},
    {"extended globs in a row", "ls ", "*(*(x))", "", "", true},
    {"nested star groups", "cat ", "*(", "x|y", ")"},
    // Each xargs's options are looked for up to the program it runs.
    {"xargs in a row", "echo / | ", "xargs ", "rm -rf /", "", true},
    {"xargs in a row reading names", "echo .env | ", "xargs ", "cat", "", true, true},
    // Each of these hands the words after it to a shell as one command line.
    {"parallel in a row", "echo / | ", "parallel ", "rm -rf /", ""},
    {"watch in a row", "", "watch ", "rm -rf /", ""},
    {"sg in a row", "", "sg users ", "rm -rf /", ""},
    // Each find's -exec holds the rest of the row as the command it runs.
    {"find -exec in a row", "", "find . -exec ", "rm -rf /", " \\;"},
};

std::string nest(const NestShape& s, std::size_t depth) {
  std::string out = s.before;
  out.reserve(s.before.size() + depth * (s.open.size() + s.close.size()) + s.middle.size());
  for (std::size_t i = 0; i < depth; ++i) out += s.open;
  out += s.middle;
  for (std::size_t i = 0; i < depth; ++i) out += s.close;
  return out;
}

class DeepNestsTest : public velk::testing::JudgedProjectTest {
 protected:
  DeepNestsTest() : JudgedProjectTest("velk-nests-") {}
};

TEST_F(DeepNestsTest, EveryShapeAtEveryDepthGetsAVerdict) {
  const auto open = std::make_shared<const CommandPolicy>(PolicySettings{true, {"*"}, {}, {}});
  const velk::rezu::Orchestrator o = orchestrator(open);
  // The sanitizers' runtimes make each pass many times slower; the stack is
  // bounded by the reader, not the depth, so nests past the reader's 200
  // levels show the same there. The deepest nests are longer than the judge
  // reads; the reader's own functions still take them whole.
  std::vector<std::size_t> depths = {2, 199, 201, 1000};
  if (!velk::testing::kSanitized) depths.insert(depths.end(), {60000, 200000});
  for (const NestShape& shape : kShapes) {
    for (std::size_t depth : depths) {
      const std::string command = nest(shape, depth);
      SCOPED_TRACE(std::string(shape.name) + " at depth " + std::to_string(depth));
      velk::policy::lex_shell(command);
      velk::policy::split_simple_command(command);
      const PolicyDecision d = open->check(command);
      const velk::rezu::Verdict v = o.judge(velk::rezu::ExecuteShellCommand{command, {}, {}});
      // The reader follows 200 levels: deeper, the command is never run
      // without a person.
      if (depth > 200 && !shape.flat) {
        EXPECT_NE(d.kind, PolicyDecision::Kind::Allow);
        EXPECT_NE(v.kind, velk::rezu::Verdict::Kind::Approved);
      }
      if (shape.asks) {
        EXPECT_NE(v.kind, velk::rezu::Verdict::Kind::Approved);
      }
      if (shape.middle == "rm -rf /" && depth < 10) {
        EXPECT_EQ(d.kind, PolicyDecision::Kind::Deny);
      }
    }
  }
  // A row shallow enough to read is refused for the rule it holds.
  EXPECT_EQ(open->check(nest(kShapes.back(), 2)).kind, PolicyDecision::Kind::Deny);
  // A shallow nest of harmless commands still runs.
  for (std::size_t k : {1, 3, 7}) EXPECT_EQ(open->check(nest(kShapes[k], 3)), PolicyDecision::allow()) << k;
}

// A command longer than the judge reads goes to a person, however harmless
// its words and whatever the allow list; one of the bound's length is read.
TEST_F(DeepNestsTest, ACommandTooLongToReadGoesToAPerson) {
  const auto open = std::make_shared<const CommandPolicy>(PolicySettings{true, {"*"}, {}, {}});
  const velk::rezu::Orchestrator o = orchestrator(open);
  auto words = [](std::size_t bytes) {
    std::string c = "echo";
    while (c.size() + 2 <= bytes) c += " a";
    return c + std::string(bytes - c.size(), 'a');
  };
  const std::size_t bound = velk::policy::kMaxJudgedCommandBytes;
  const std::string longest = words(bound);
  ASSERT_EQ(longest.size(), bound);
  EXPECT_EQ(open->check(longest), PolicyDecision::allow());
  EXPECT_EQ(o.judge(velk::rezu::ExecuteShellCommand{longest, {}, {}}).kind, velk::rezu::Verdict::Kind::Approved);
  for (std::size_t bytes : {bound + 1, 64 * bound}) {
    const std::string c = words(bytes);
    EXPECT_EQ(open->check(c), PolicyDecision::require_approval()) << bytes;
    const velk::rezu::Verdict v = o.judge(velk::rezu::ExecuteShellCommand{c, {}, {}});
    EXPECT_EQ(v.kind, velk::rezu::Verdict::Kind::RequiresApproval) << bytes;
    // The person is shown the whole command.
    EXPECT_EQ(v.explanation, c);
  }
}

// Files that source one another are judged by their texts, a bounded number
// of files in all: forty files that each source all forty would take forty
// to the fourth power readings; a person decides once the bound is spent.
TEST_F(DeepNestsTest, FilesSourcingFilesAreReadABoundedNumberOfTimes) {
  const auto open = std::make_shared<const CommandPolicy>(PolicySettings{true, {"*"}, {}, {}});
  const velk::rezu::Orchestrator o = orchestrator(open);
  auto judge = [&](const std::string& c) { return o.judge(velk::rezu::ExecuteShellCommand{c, {}, {}}).kind; };
  using Kind = velk::rezu::Verdict::Kind;
  const int files = 40;
  for (int k = 0; k < files; ++k) {
    std::ofstream f(root_ / ("f" + std::to_string(k) + ".sh"));
    for (int i = 0; i < files; ++i) f << ". ./f" << i << ".sh\n";
  }
  EXPECT_EQ(judge(". ./f0.sh"), Kind::RequiresApproval);
  // Within the bound: a chain ending in a harmless file runs, one ending in
  // a rule is refused.
  std::ofstream(root_ / "c1.sh") << ". ./c2.sh\n";
  std::ofstream(root_ / "c2.sh") << "echo hi\n";
  std::ofstream(root_ / "d1.sh") << ". ./d2.sh\n";
  std::ofstream(root_ / "d2.sh") << "rm -rf /\n";
  EXPECT_EQ(judge(". ./c1.sh"), Kind::Approved);
  EXPECT_EQ(judge(". ./d1.sh"), Kind::Denied);
  // Sixteen files are read; the seventeenth is left to a person.
  std::string sixteen;
  for (int i = 0; i < 16; ++i) {
    std::ofstream(root_ / ("h" + std::to_string(i) + ".sh")) << "echo " << i << "\n";
    sixteen += ". ./h" + std::to_string(i) + ".sh; ";
  }
  std::ofstream(root_ / "h16.sh") << "echo 16\n";
  EXPECT_EQ(judge(sixteen + "echo done"), Kind::Approved);
  EXPECT_EQ(judge(sixteen + ". ./h16.sh"), Kind::RequiresApproval);
  // A value set first is judged in each case the shell may give it: the
  // cases share the bound. Each of s.sh and S.sh sources ten files.
  for (const char* name : {"s.sh", "S.sh"}) {
    std::ofstream f(root_ / name);
    for (int i = 0; i < 10; ++i) f << ". ./h" << i << ".sh\n";
  }
  EXPECT_EQ(judge(". ./s.sh"), Kind::Approved);
  EXPECT_EQ(judge(". ./S.sh"), Kind::Approved);
  EXPECT_EQ(judge("x=s; . ./$x.sh"), Kind::RequiresApproval);
}

// Files of names (tar -T, xargs -a) are read once each, eight at most: a
// list named again gives the same names, and a ninth list's names are ones
// the judge has not read.
TEST_F(DeepNestsTest, FilesOfNamesAreReadABoundedNumberOfTimes) {
  const auto open = std::make_shared<const CommandPolicy>(PolicySettings{true, {"*"}, {}, {}});
  const velk::rezu::Orchestrator o = orchestrator(open);
  auto judge = [&](const std::string& c) { return o.judge(velk::rezu::ExecuteShellCommand{c, {}, {}}); };
  using Kind = velk::rezu::Verdict::Kind;
  for (int i = 0; i < 9; ++i) {
    std::ofstream f(root_ / ("l" + std::to_string(i)));
    for (int n = 0; n < 200; ++n) f << "d" << n << "/x" << n << "\n";
  }
  std::ofstream(root_ / "secret-list") << ".env\n";
  std::string again = "tar -cf /dev/null";
  for (int i = 0; i < 20000; ++i) again += " -T l0";
  EXPECT_EQ(judge(again).kind, Kind::Approved);
  std::string eight = "tar -cf /dev/null";
  for (int i = 0; i < 8; ++i) eight += " -T l" + std::to_string(i);
  EXPECT_EQ(judge(eight).kind, Kind::Approved);
  const velk::rezu::Verdict ninth = judge(eight + " -T l8");
  EXPECT_EQ(ninth.kind, Kind::RequiresApproval);
  EXPECT_EQ(ninth.reason, "Read of protected path: l8");
  EXPECT_EQ(judge("tar -cf /dev/null -T secret-list").kind, Kind::RequiresApproval);
}

}  // namespace
