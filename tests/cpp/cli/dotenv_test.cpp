/*
 * Tests how .env text is parsed, which .env files are looked for, and how their pairs reach the
 * process environment. parse_dotenv reads pairs up to the first fault, dotenv_candidates puts the
 * given directory before the working directory, and load_dotenv_files applies the files in that
 * order and returns those it read. The first setting of a variable wins, so the existing
 * environment beats both files. The last test runs a whole command to show that it loads the files
 * itself.
 */
#include "cli/dotenv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "cli/cli.hpp"

namespace velk::cli {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, ReaderSyntax) {
  ::setenv("VELK_DOTENV_OUTER", "outer", 1);
  // fault tells whether parsing stopped early; pairs are those read before that point, in file
  // order.
  struct Case {
    std::string text;
    Pairs pairs;
    bool fault;
  };
  // In an unquoted value a # starts a comment only after a blank, so a#b stays whole. Single
  // quotes keep $A and \n as written; double quotes decode escapes and may span lines. In the J
  // row, ${A} gives 1 from the line before, the OUTER variable comes from the environment, and the
  // unset name ends at the dot and becomes empty: 1-1-outer-.
  const std::vector<Case> cases = {
      {"", {}, false},
      {"A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}, false},
      {"# comment\n\nexport C=3\r\n", {{"C", "3"}}, false},
      {"D=x # trailing comment\nE=a#b\n", {{"D", "x"}, {"E", "a#b"}}, false},
      {"F='lit $A \\n'\n", {{"F", "lit $A \\n"}}, false},
      {"G=\"a\\nb \\\"q\\\"\"\n", {{"G", "a\nb \"q\""}}, false},
      {"H=\"multi\nline\"\nI=after\n", {{"H", "multi\nline"}, {"I", "after"}}, false},
      {"A=1\nJ=${A}-$A-${VELK_DOTENV_OUTER}-$VELK_DOTENV_UNSET_X.\n",
       {{"A", "1"}, {"J", "1-1-outer-."}}, false},
      {"K=\n", {{"K", ""}}, false},
      // Faults: the pairs before stay, the rest is dropped.
      {"A=1\nB=2\nnot a pair\nC=3\n", {{"A", "1"}, {"B", "2"}}, true},
      {"A=1\n1BAD=2\n", {{"A", "1"}}, true},
      {"A=1\nB=\"open\n", {{"A", "1"}}, true},
      {"A=1\nB='x' junk\n", {{"A", "1"}}, true},
      {"A=1\nB=\xff\xfe\nC=3\n", {{"A", "1"}}, true},
      {"A=${\n", {}, true},
  };
  for (const auto& c : cases) {
    DotenvParse p = parse_dotenv(c.text);
    EXPECT_EQ(p.pairs, c.pairs) << c.text;
    EXPECT_EQ(p.fault.has_value(), c.fault) << c.text;
  }
}

TEST(Dotenv, Candidates) {
  using P = std::vector<fs::path>;
  EXPECT_EQ(dotenv_candidates(std::nullopt, fs::path("/w")), (P{"/w/.env"}));
  EXPECT_EQ(dotenv_candidates(fs::path("p"), fs::path("/w")), (P{"p/.env", "/w/.env"}));
  // Same path written differently: read once.
  EXPECT_EQ(dotenv_candidates(fs::path("/w//./"), fs::path("/w")), (P{"/w//./.env"}));
  // A relative dir naming the cwd is not resolved on disk: both are read.
  EXPECT_EQ(dotenv_candidates(fs::path("."), fs::path("/w")).size(), 2u);
  EXPECT_EQ(dotenv_candidates(fs::path("p"), std::nullopt), (P{"p/.env"}));
}

// Gives each test its own directory tree and clears the variables the tests read, because loading
// changes the environment of the whole process and would leak into the next test.
class DotenvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt_name();
    fs::create_directories(root_ / "dir");
    fs::create_directories(root_ / "cwd");
    for (const char* v : {"VELK_T_ENV", "VELK_T_DIR", "VELK_T_CWD", "VELK_T_BOTH", "VELK_T_AFTER", "VELK_T_NUL"})
      ::unsetenv(v);
  }
  void TearDown() override { fs::remove_all(root_); }
  static std::string fmt_name() {
    return "velk_dotenv_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Binary mode and the string's own length keep NUL bytes and line ends exactly as given.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // The marker keeps an unset variable apart from one set to an empty value.
  static std::string env(const char* k) {
    const char* v = std::getenv(k);
    return v ? v : "<unset>";
  }
  fs::path root_;
};

TEST_F(DotenvFiles, PrecedenceEnvironmentThenDirThenCwd) {
  ::setenv("VELK_T_ENV", "from-env", 1);
  write(root_ / "dir/.env", "VELK_T_ENV=dir\nVELK_T_BOTH=dir\nVELK_T_DIR=dir\n");
  write(root_ / "cwd/.env", "VELK_T_ENV=cwd\nVELK_T_BOTH=cwd\nVELK_T_CWD=cwd\n");
  EXPECT_EQ(load_dotenv_files(dotenv_candidates(root_ / "dir", root_ / "cwd")),
            (std::vector<fs::path>{root_ / "dir/.env", root_ / "cwd/.env"}));
  EXPECT_EQ(env("VELK_T_ENV"), "from-env");
  // The cwd file sets this one as well, but the dir file was applied first.
  EXPECT_EQ(env("VELK_T_BOTH"), "dir");
  EXPECT_EQ(env("VELK_T_DIR"), "dir");
  EXPECT_EQ(env("VELK_T_CWD"), "cwd");
}

TEST_F(DotenvFiles, FaultsAreIgnoredAndEarlierLinesStay) {
  // Malformed third line in the --dir file; unreadable (a directory) cwd file.
  write(root_ / "dir/.env", "VELK_T_DIR=1\nVELK_T_BOTH=2\n=oops\nVELK_T_AFTER=3\n");
  // A directory called .env exists but cannot be read as a file, and unlike a file without read
  // permission it fails for root too.
  fs::create_directories(root_ / "cwd/.env");
  // The file read up to its fault counts as loaded; the directory does not.
  EXPECT_EQ(load_dotenv_files(dotenv_candidates(root_ / "dir", root_ / "cwd")),
            std::vector<fs::path>{root_ / "dir/.env"});
  EXPECT_EQ(env("VELK_T_DIR"), "1");
  EXPECT_EQ(env("VELK_T_BOTH"), "2");
  EXPECT_EQ(env("VELK_T_AFTER"), "<unset>");

  // A NUL byte in a value drops that pair and the rest of the file; the next file still loads.
  write(root_ / "dir/.env", std::string("VELK_T_NUL=a\0b\nVELK_T_AFTER=x\n", 30));
  // The directory has to go before a regular file can be written under the same name.
  fs::remove_all(root_ / "cwd/.env");
  write(root_ / "cwd/.env", "VELK_T_CWD=c\n");
  load_dotenv_files(dotenv_candidates(root_ / "dir", root_ / "cwd"));
  EXPECT_EQ(env("VELK_T_NUL"), "<unset>");
  EXPECT_EQ(env("VELK_T_AFTER"), "<unset>");
  EXPECT_EQ(env("VELK_T_CWD"), "c");

  // Missing files: nothing happens.
  EXPECT_TRUE(load_dotenv_files(dotenv_candidates(root_ / "nowhere", std::nullopt)).empty());
}

TEST_F(DotenvFiles, CommandLoadsDirThenCwdBeforeItsArm) {
  write(root_ / "dir/.env", "VELK_T_BOTH=dir\n");
  write(root_ / "cwd/.env", "VELK_T_BOTH=cwd\nVELK_T_CWD=cwd\n");
  // The working directory belongs to the process, so it is put back before the checks and before
  // TearDown removes the tree. The command's own result does not matter here.
  fs::path old = fs::current_path();
  fs::current_path(root_ / "cwd");
  auto parsed = parse_args({"velk", "verify", "-d", (root_ / "dir").string()});
  (void)run_command(std::get<Cli>(std::move(parsed)));
  fs::current_path(old);
  EXPECT_EQ(env("VELK_T_BOTH"), "dir");
  EXPECT_EQ(env("VELK_T_CWD"), "cwd");
  // What the runtimes of later commands protect from reads.
  const auto loaded = loaded_dotenv_files();
  // Membership is enough, so further entries in the list do no harm.
  for (const fs::path& p : {root_ / "dir/.env", root_ / "cwd/.env"})
    EXPECT_NE(std::find(loaded.begin(), loaded.end(), p), loaded.end()) << p;
}

}  // namespace
}  // namespace velk::cli
