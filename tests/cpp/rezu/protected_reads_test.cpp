// Reads of the loaded `.env` files and of process environments, judged
// against a real project directory holding links to them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "rezu/orchestrator.hpp"

using namespace velk;
using rezu::Verdict;
namespace fs = std::filesystem;

namespace {

class ProtectedReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("velk-reads-" + core::Uuid::new_v4().to_string());
    root_ = base_ / "proj";
    fs::create_directories(root_ / "out");
    std::ofstream(root_ / ".env") << "KEY=secret\n";
    std::ofstream(root_ / ".env.example") << "KEY=\n";
    std::ofstream(root_ / "out" / ".env") << "OTHER=1\n";
    std::ofstream(base_ / ".env") << "CWD_KEY=secret\n";  // the working directory's
    fs::create_symlink("../.env", root_ / "out" / "cfg");
    fs::create_hard_link(root_ / ".env", root_ / "out" / "hard");
    if (const char* home = std::getenv("HOME")) home_ = home;
    ::setenv("HOME", base_.c_str(), 1);
  }
  void TearDown() override {
    if (home_) ::setenv("HOME", home_->c_str(), 1);
    fs::remove_all(base_);
  }

  rezu::Orchestrator orchestrator(std::vector<std::string> files) const {
    auto policy = std::make_shared<const policy::CommandPolicy>(policy::PolicySettings{true, {"*"}, {}, {}});
    return rezu::Orchestrator(rezu::FileWriteSettings{{"out"}, {}}, root_.string(), policy, std::nullopt,
                              std::move(files));
  }
  rezu::Orchestrator guarded() const {
    return orchestrator({(root_ / ".env").string(), (base_ / ".env").string()});
  }

  // "approved", or the reason a person is asked with.
  static std::string outcome(const Verdict& v) {
    return v.kind == Verdict::Kind::Approved ? "approved" : v.reason;
  }

  fs::path base_, root_;
  std::optional<std::string> home_;
};

constexpr const char* kProtected = "Read of protected path: ";

}  // namespace

TEST_F(ProtectedReadsTest, ShellWordsThatReachTheFilesNeedAPerson) {
  const rezu::Orchestrator o = guarded();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"cat .env", ".env"},
      {"cat '.env'", ".env"},
      {"cat ../.env", "../.env"},
      {"cat ~/.env", "~/.env"},
      {"cat \"$HOME/.env\"", "$HOME/.env"},
      {"cat out/cfg", "out/cfg"},
      {"cat out/hard", "out/hard"},
      {"cat .e{n,x}v", ".e{n,x}v"},
      {"cat .{d..f}nv", ".{d..f}nv"},
      {"cat x{1..5000}", "x{1..5000}"},
      {"dd if=.env of=out/x", "if=.env"},
      {"bash -c 'head -1 .env'", ".env"},
      {"cat <<EOF\n$(cat .env)\nEOF", ".env"},
      {"cat 0<.env", ".env"},
      {"cat $'\\x2eenv'", ".env"},
      {"cat .[e]nv", ".[e]nv"},
      {"cat /proc/self/cwd/.env", "/proc/self/cwd/.env"},  // the shell's directory, not the engine's
      {"cat /proc/$$/cwd/.env", "/proc/$$/cwd/.env"},
      {"cat ~+/.env", "~+/.env"},
      {"cat /proc/self/task/123/environ", "/proc/self/task/123/environ"},
      {"cat /proc/thread-self/../self/environ", "/proc/thread-self/../self/environ"},
      {"cat /proc/`pgrep velk`/environ", "/proc/`pgrep velk`/environ"},
      {"echo $(date)", "$(date)"},  // wholly decided when it runs: could be anything
      {"cat .env.example", "approved"},
      {"cat out/.env", "approved"},
      {"cat /proc/self/cmdline", "approved"},
      {"echo \"today: $(date)\"", "approved"},
      {"diff <(sort out/.env) out/.env", "approved"},
      {"echo .env.bak", "approved"},
  };
  for (const auto& [command, expected] : rows) {
    const std::string want = expected == "approved" ? expected : kProtected + expected;
    EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{command, {}, {}})), want) << command;
  }
  const std::string via_root = "cat /proc/self/root" + root_.string() + "/.env";
  EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{via_root, {}, {}})), kProtected + via_root.substr(4));
  // The person sees the whole command beside the reason.
  EXPECT_EQ(o.judge(rezu::ExecuteShellCommand{"cat .env", {}, {}}).explanation, "cat .env");
}

TEST_F(ProtectedReadsTest, FileToolReadsAreJudgedByWhereTheyLead) {
  const rezu::Orchestrator o = guarded();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {".env", kProtected},
      {"./.env", kProtected},
      {"out/../.env", kProtected},
      {(root_ / ".env").string(), kProtected},
      {"out/cfg", kProtected},
      {"out/hard", kProtected},
      {"../.env", kProtected},
      {"/proc/self/environ", kProtected},
      {".env.example", "approved"},
      {"out/.env", "approved"},
      {"out/missing", "approved"},
  };
  for (const auto& [path, expected] : rows) {
    const std::string want = expected == "approved" ? expected : expected + path;
    EXPECT_EQ(outcome(o.judge(rezu::ReadFile{path})), want) << path;
  }
}

TEST_F(ProtectedReadsTest, WithoutProtectedFilesOnlyProcessEnvironmentsAreGuarded) {
  const rezu::Orchestrator o = orchestrator({});
  EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{"cat .env", {}, {}})), "approved");
  EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{"echo $(date)", {}, {}})), "approved");
  EXPECT_EQ(outcome(o.judge(rezu::ReadFile{".env"})), "approved");
  EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{"cat /proc/$$/environ", {}, {}})),
            std::string(kProtected) + "/proc/$$/environ");
}

TEST_F(ProtectedReadsTest, TheReasonQuotesTheDisplayForm) {
  // A tool template's command holds an environment value; the reason never does.
  const rezu::Orchestrator o = guarded();
  EXPECT_EQ(o.judge(rezu::ExecuteShellCommand{"cat .env s3cret", {}, "cat .env ${env.T}"}).reason,
            std::string(kProtected) + ".env");
  const Verdict v = o.judge(rezu::ExecuteShellCommand{"cat s3 cret .env", {}, "cat ${env.T} .env"});
  EXPECT_EQ(v.reason, std::string(kProtected) + "<path not shown>");
  EXPECT_EQ(v.explanation, "cat ${env.T} .env");
}
