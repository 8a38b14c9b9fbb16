// Where a command's redirections and a write_file would really write, judged
// against a real project directory with symbolic links in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "rezu/orchestrator.hpp"

using namespace velk;
using rezu::Verdict;
using VK = Verdict::Kind;
namespace fs = std::filesystem;

namespace {

class WriteTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("velk-targets-" + core::Uuid::new_v4().to_string());
    root_ = base_ / "proj";
    fs::create_directories(root_ / "out");
    fs::create_directories(root_ / ".velk");
    fs::create_directories(root_ / "data");
    fs::create_directories(base_ / "elsewhere");
    std::ofstream(root_ / "project.yml") << "name: t\n";
    fs::create_directory_symlink(base_ / "elsewhere", root_ / "link");
    fs::create_directory_symlink(root_, root_ / "self");
    fs::create_symlink(base_ / "elsewhere" / "missing", root_ / "dangling");
    fs::create_symlink(root_ / "project.yml", root_ / "out" / "cfg");
  }
  void TearDown() override { fs::remove_all(base_); }

  rezu::Orchestrator orchestrator(std::vector<std::string> allow, std::vector<std::string> dirs,
                                  std::vector<std::string> deny = {}) const {
    auto policy = std::make_shared<const policy::CommandPolicy>(policy::PolicySettings{true, allow, {}, {}});
    return rezu::Orchestrator(rezu::FileWriteSettings{std::move(dirs), std::move(deny)}, root_.string(), policy,
                              (root_ / "data" / "store.db").string());
  }

  fs::path base_, root_;
};

struct Row {
  std::string command;
  VK kind;
  std::string reason;
};

}  // namespace

TEST_F(WriteTargets, RedirectionsKeepTheirApprovalOnlyInsideTheContract) {
  const std::string outside = "Redirection outside allowed paths: ";
  const std::string guarded = "Write to protected path: ";
  const std::vector<Row> rows = {
      {"echo hi > out.txt", VK::Approved, ""},
      {"echo hi >> out/new/deeper/x.txt", VK::Approved, ""},
      {"echo hi &> log.txt", VK::Approved, ""},
      {"echo hi >| out/x", VK::Approved, ""},
      {"echo hi 2>&1", VK::Approved, ""},
      {"echo hi >&2", VK::Approved, ""},
      {"echo hi > /dev/null 2>/dev/stderr", VK::Approved, ""},
      {"echo hi > 'out/a b'", VK::Approved, ""},
      {"echo hi > ~/.bashrc", VK::RequiresApproval, outside + "~/.bashrc"},
      {"echo hi >> /etc/passwd", VK::RequiresApproval, outside + "/etc/passwd"},
      {"echo hi >/dev/tcp/127.0.0.1/9", VK::RequiresApproval, outside + "/dev/tcp/127.0.0.1/9"},
      {"echo hi > /dev/udp/127.0.0.1/9", VK::RequiresApproval, outside + "/dev/udp/127.0.0.1/9"},
      {"echo hi > *.txt", VK::RequiresApproval, outside + "*.txt"},
      {"echo hi > {a,b}", VK::RequiresApproval, outside + "{a,b}"},
      {"echo hi > `echo x`", VK::RequiresApproval, outside + "`echo x`"},
      {"echo hi > ../x", VK::RequiresApproval, outside + "../x"},
      {"echo hi > link/x", VK::RequiresApproval, outside + "link/x"},
      {"echo hi > dangling", VK::RequiresApproval, outside + "dangling"},
      {"echo hi >&/etc/x", VK::RequiresApproval, outside + "/etc/x"},
      {"echo $(echo hi > /etc/x)", VK::RequiresApproval, outside + "/etc/x"},
      {"echo ok; echo hi 2> /tmp/../etc/x", VK::RequiresApproval, outside + "/tmp/../etc/x"},
      {"echo hi > project.yml", VK::RequiresApproval, guarded + "project.yml"},
      {"echo hi >> .velk/events.db", VK::RequiresApproval, guarded + ".velk/events.db"},
      {"echo hi > ./tools/evil.py", VK::RequiresApproval, guarded + "./tools/evil.py"},
      {"echo hi > out/../agents/a.yml", VK::RequiresApproval, guarded + "out/../agents/a.yml"},
      {"echo hi > self/pipelines/p.yml", VK::RequiresApproval, guarded + "self/pipelines/p.yml"},
      {"echo hi > out/cfg", VK::RequiresApproval, guarded + "out/cfg"},
      {"echo hi > .env", VK::RequiresApproval, guarded + ".env"},
      {"echo hi > data/store.db-wal", VK::RequiresApproval, guarded + "data/store.db-wal"},
      {"echo hi > data/other.db", VK::Approved, ""},
      {"echo hi > " + (fs::path("proj") / "x").string(), VK::Approved, ""},
      // A process's cwd, root and descriptors lead anywhere, the project's
      // own files included, wherever the engine itself stands.
      {"echo hi > /proc/self/cwd/project.yml", VK::RequiresApproval, guarded + "/proc/self/cwd/project.yml"},
      {"echo hi > /dev/fd/../cwd/out/x", VK::RequiresApproval, guarded + "/dev/fd/../cwd/out/x"},
      {"echo hi > /proc/1/root/tmp/x", VK::RequiresApproval, guarded + "/proc/1/root/tmp/x"},
      {"echo hi > out/proc/cwd/x", VK::RequiresApproval, guarded + "out/proc/cwd/x"},
  };
  fs::create_directory_symlink("/proc/self", root_ / "out" / "proc");
  rezu::Orchestrator o = orchestrator({"echo *"}, {"."});
  for (const Row& r : rows) {
    Verdict v = o.judge(rezu::ExecuteShellCommand{r.command, std::nullopt});
    EXPECT_EQ(v.kind, r.kind) << r.command;
    EXPECT_EQ(v.reason, r.reason) << r.command;
    if (v.kind == VK::RequiresApproval) {
      EXPECT_EQ(v.explanation, r.command) << r.command;
    }
  }
}

TEST_F(WriteTargets, RedirectionsFollowTheOtherContractRules) {
  // Without allowed_dirs no file target passes; a deny pattern refuses.
  rezu::Orchestrator none = orchestrator({"echo *"}, {});
  EXPECT_EQ(none.judge(rezu::ExecuteShellCommand{"echo hi > out.txt", {}}).reason,
            "Redirection outside allowed paths: out.txt");
  EXPECT_EQ(none.judge(rezu::ExecuteShellCommand{"echo hi > /dev/null", {}}).kind, VK::Approved);
  rezu::Orchestrator deny = orchestrator({"echo *"}, {"."}, {"*.pem"});
  Verdict v = deny.judge(rezu::ExecuteShellCommand{"echo k > out/key.pem", {}});
  EXPECT_EQ(v.kind, VK::Denied);
  EXPECT_EQ(v.reason, "File write denied by pattern: out/key.pem");
  // A command the policy already sends to a person keeps the policy's reason.
  EXPECT_EQ(deny.judge(rezu::ExecuteShellCommand{"cat x > /etc/y", {}}).reason,
            "Shell command requires approval: cat x > /etc/y");
  // A wrapper's redirection is judged like any other.
  rezu::Orchestrator wrappers = orchestrator({"echo *", "bash *"}, {"out"});
  EXPECT_EQ(wrappers.judge(rezu::ExecuteShellCommand{"bash -c 'echo hi > out/a'", {}}).kind, VK::Approved);
  EXPECT_EQ(wrappers.judge(rezu::ExecuteShellCommand{"bash -c 'echo hi > a'", {}}).reason,
            "Redirection outside allowed paths: a");
}

TEST_F(WriteTargets, WriteFileToProtectedPathsNeedsAPerson) {
  const std::string guarded = "Write to protected path: ";
  struct WriteRow {
    std::string path;
    VK kind;
    std::string reason;
  };
  const std::vector<WriteRow> rows = {
      {"notes.md", VK::Approved, ""},
      {"out/sub/x.txt", VK::Approved, ""},
      {"project.yml", VK::RequiresApproval, guarded + "project.yml"},
      {".velk/events.db", VK::RequiresApproval, guarded + ".velk/events.db"},
      {".velk", VK::RequiresApproval, guarded + ".velk"},
      {"tools/x.py", VK::RequiresApproval, guarded + "tools/x.py"},
      {"agents/a.yml", VK::RequiresApproval, guarded + "agents/a.yml"},
      {"pipelines/p.yml", VK::RequiresApproval, guarded + "pipelines/p.yml"},
      {".env", VK::RequiresApproval, guarded + ".env"},
      {"./out/../project.yml", VK::RequiresApproval, guarded + "./out/../project.yml"},
      {"self/project.yml", VK::RequiresApproval, guarded + "self/project.yml"},
      {"out/cfg", VK::RequiresApproval, guarded + "out/cfg"},
      {(root_ / "tools" / "y.py").string(), VK::RequiresApproval, guarded + (root_ / "tools" / "y.py").string()},
      {"data/store.db", VK::RequiresApproval, guarded + "data/store.db"},
      {"data/store.db-shm", VK::RequiresApproval, guarded + "data/store.db-shm"},
      {"toolsx/a", VK::Approved, ""},
      {"project.yml.bak", VK::Approved, ""},
  };
  rezu::Orchestrator o = orchestrator({}, {"."});
  for (const WriteRow& r : rows) {
    Verdict v = o.judge(rezu::WriteFile{r.path, "x"});
    EXPECT_EQ(v.kind, r.kind) << r.path;
    EXPECT_EQ(v.reason, r.reason) << r.path;
  }
  // Deny patterns still come first; protection holds without allowed_dirs.
  EXPECT_EQ(orchestrator({}, {"."}, {"*.yml"}).judge(rezu::WriteFile{"project.yml", ""}).kind, VK::Denied);
  EXPECT_EQ(orchestrator({}, {}).judge(rezu::WriteFile{"tools/t.py", ""}).reason, guarded + "tools/t.py");
}

// Paths are judged where the kernel leads them: each link followed before a
// ".." after it applies. An existing file with several links is written
// under all its names, so only a person allows it.
TEST_F(WriteTargets, PathsResolveAsTheKernelDoesAndLinkedFilesNeedAPerson) {
  fs::create_directory_symlink(base_ / "elsewhere", root_ / "out" / "sub");
  fs::create_hard_link(root_ / "project.yml", root_ / "out" / "hard");
  std::ofstream(root_ / "out" / "single") << "one name\n";
  const std::string outside = "Redirection outside allowed paths: ";
  const std::string linked = "Write to a file with several links: ";
  const std::vector<Row> redirections = {
      {"echo X > out/sub/../s1", VK::RequiresApproval, outside + "out/sub/../s1"},
      {"echo X >> out/sub/../s1", VK::RequiresApproval, outside + "out/sub/../s1"},
      {"echo X 2> out/sub/./../s1", VK::RequiresApproval, outside + "out/sub/./../s1"},
      {"echo X > out/hard", VK::RequiresApproval, linked + "out/hard"},
      {"echo X >> out/hard", VK::RequiresApproval, linked + "out/hard"},
      {"echo X &> ./out/hard", VK::RequiresApproval, linked + "./out/hard"},
      {"echo X > " + (root_ / "out" / "hard").string(), VK::RequiresApproval, linked + (root_ / "out" / "hard").string()},
      // out/sub/.. is the folder holding "elsewhere" and "proj": back inside.
      {"echo X > out/sub/../proj/out/s2", VK::Approved, ""},
      {"echo X > out/single", VK::Approved, ""},
      {"echo X > out/fresh", VK::Approved, ""},
  };
  rezu::Orchestrator o = orchestrator({"echo *"}, {"out"});
  for (const Row& r : redirections) {
    Verdict v = o.judge(rezu::ExecuteShellCommand{r.command, std::nullopt});
    EXPECT_EQ(v.kind, r.kind) << r.command;
    EXPECT_EQ(v.reason, r.reason) << r.command;
  }
  struct WriteRow {
    std::string path;
    VK kind;
    std::string reason;
  };
  const std::string write_outside = "File write outside allowed directories: ";
  const std::vector<WriteRow> writes = {
      {"out/sub/../s1", VK::RequiresApproval, write_outside + "out/sub/../s1"},
      {"out/hard", VK::RequiresApproval, linked + "out/hard"},
      {"out/sub/../proj/out/s2", VK::Approved, ""},
      {"out/single", VK::Approved, ""},
      {"out/new/x.txt", VK::Approved, ""},
  };
  for (const WriteRow& r : writes) {
    Verdict v = o.judge(rezu::WriteFile{r.path, "x"});
    EXPECT_EQ(v.kind, r.kind) << r.path;
    EXPECT_EQ(v.reason, r.reason) << r.path;
  }
  // The link rule holds without allowed directories too, and a protected
  // name keeps its own reason.
  EXPECT_EQ(orchestrator({}, {}).judge(rezu::WriteFile{"out/hard", ""}).reason, linked + "out/hard");
  EXPECT_EQ(o.judge(rezu::WriteFile{"project.yml", ""}).reason, "Write to protected path: project.yml");
}
