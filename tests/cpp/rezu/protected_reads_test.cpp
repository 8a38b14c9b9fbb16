// Reads of the loaded `.env` files and of process environments, judged
// against a real project directory holding links to them.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stop_token>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../support/sanitized.hpp"
#include "core/uuid.hpp"
#include "policy/shell_words.hpp"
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
      {"cat $(date)", "$(date)"},  // wholly decided when it runs: could be anything
      {"echo $(date)", "approved"},  // echo opens none of its words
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
  // A variable's value is the shell's: the command needs a person for it.
  EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{"cat \"$HOME/.env\"", {}, {}})),
            "Shell command requires approval: cat \"$HOME/.env\"");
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

// A judgment looks at the disk once per question; the next one looks anew,
// so a name that became a link, a protected file that appeared, or a
// working directory that moved is judged as it is now.
TEST_F(ProtectedReadsTest, EachJudgmentSeesTheDiskAsItIsThen) {
  const rezu::Orchestrator o = guarded();
  const rezu::ShellStanding in_out{(root_ / "out").string(), {}};
  auto shell = [&](const std::string& command, const rezu::ShellStanding* standing = nullptr) {
    return outcome(o.judge(rezu::ExecuteShellCommand{command, {}, {}}, {}, standing));
  };
  std::ofstream(root_ / "notes") << "x\n";
  std::ofstream(root_ / "out" / "w") << "x\n";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(shell("cat notes"), "approved");
    EXPECT_EQ(shell("cat notes; ls"), "approved");
    EXPECT_EQ(shell("echo hi > out/w"), "approved");
    EXPECT_EQ(shell("cat ../notes", &in_out), "approved");
    fs::remove(root_ / "notes");
    fs::remove(root_ / "out" / "w");
    fs::create_symlink(".env", root_ / "notes");
    fs::create_symlink("../.env", root_ / "out" / "w");
    EXPECT_EQ(shell("cat notes"), std::string(kProtected) + "notes");
    EXPECT_EQ(shell("cat notes; ls"), std::string(kProtected) + "notes");
    EXPECT_EQ(shell("echo hi > out/w"), "Write to protected path: out/w");
    EXPECT_EQ(shell("cat ../notes", &in_out), std::string(kProtected) + "../notes");
    EXPECT_EQ(outcome(o.judge(rezu::ReadFile{"notes"})), std::string(kProtected) + "notes");
    fs::remove(root_ / "notes");
    fs::remove(root_ / "out" / "w");
    std::ofstream(root_ / "notes") << "x\n";
    std::ofstream(root_ / "out" / "w") << "x\n";
  }
  // A protected file that was missing counts once it is there.
  const rezu::Orchestrator later = orchestrator({(root_ / "later.env").string()});
  std::ofstream(root_ / "copy") << "x\n";
  EXPECT_EQ(outcome(later.judge(rezu::ExecuteShellCommand{"cat copy", {}, {}})), "approved");
  fs::create_hard_link(root_ / "copy", root_ / "later.env");
  EXPECT_EQ(outcome(later.judge(rezu::ExecuteShellCommand{"cat copy", {}, {}})), std::string(kProtected) + "copy");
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

// The engine runs elsewhere than the project (the test's own working
// directory is not the root); the shell's processes stand in the root.
TEST_F(ProtectedReadsTest, ProcessPathsAreJudgedWhereTheShellStands) {
  ASSERT_NE(fs::current_path(), root_);
  const rezu::Orchestrator o = guarded();
  const std::vector<std::string> held = {
      "cat /proc/self/fd/../cwd/.env",
      "cat /dev/fd/../cwd/.env",
      "cat /proc/self/root/proc/self/cwd/.env",
      "cat /proc/self/fd/../../self/cwd/.env",
      "cat /proc/thread-self/cwd/.e$(echo nv)",
      "cat /proc/self/cwd/out/../.env",
      "cat /proc/self/net/../cwd/.env",
      "cat /dev/stdin",
      "cat /proc/self/fd/3",
      "cat /proc/self/map_files/x",
      "cat /proc/self/mem",
      "cat /proc/thread-self/../../self/task/1/environ",
      "cat /proc/*/cwd/.env",
      "cat /pro?/sel?/cw?/.en?",
      "cat /proc/sel{f,x}/cwd/.env",
      "cat out/proc-link/cwd/.env",  // a link in the project into /proc
      "cat /proc/$$/cwd/notes",
      "cat /proc/$(pgrep -n bash)",
      "cat /pr$(echo oc)/1/environ",
  };
  fs::create_directory_symlink("/proc/self", root_ / "out" / "proc-link");
  for (const std::string& command : held) {
    const Verdict v = o.judge(rezu::ExecuteShellCommand{command, {}, {}});
    EXPECT_EQ(v.kind, Verdict::Kind::RequiresApproval) << command;
    EXPECT_TRUE(v.reason.starts_with(kProtected)) << command << ": " << v.reason;
  }
  const std::vector<std::string> benign = {
      "cat /proc/cpuinfo", "cat /proc/meminfo", "ls /proc", "echo x > /dev/null", "cat .env.example",
      "cat /proc/self/status", "cat /proc/self/net/../cmdline", "ls out", "cat /proc/1/../meminfo",
      "echo \"today: $(date)\"", "cat x$(date)",
  };
  for (const std::string& command : benign) {
    EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{command, {}, {}})), "approved") << command;
  }
}

// Generated spellings of a read through a process's directory: a prefix
// standing for a process, then `..` detours, doubled slashes, quoting and
// unknown parts, then a route to the project's `.env`.
TEST_F(ProtectedReadsTest, GeneratedProcessSpellingsNeedAPerson) {
  const rezu::Orchestrator o = guarded();
  const unsigned seed = std::getenv("VELK_FUZZ_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("VELK_FUZZ_SEED")))
                                                      : 20261215u;
  const int rounds = std::getenv("VELK_FUZZ_ROUNDS") ? std::atoi(std::getenv("VELK_FUZZ_ROUNDS"))
                                                       : static_cast<int>(velk::testing::rounds_for_build(600, 60));
  std::mt19937 rng(seed);
  const std::string pid = std::to_string(::getpid());
  const std::string tid = std::to_string(::syscall(SYS_gettid));
  const std::vector<std::string> prefixes = {"/proc/self", "/proc/thread-self", "/proc/" + pid, "/proc/1",
                                             "/dev/fd/..", "/proc/self/task/" + tid + "/..", "/proc/./self",
                                             "/proc/self/fd/..", "/dev/stdin/../.."};
  // Directories inside a process's directory, and outside it, to detour through.
  const std::vector<std::string> inner = {"net", "attr", "fdinfo", "ns"};
  const std::vector<std::string> routes = {"cwd/.env", "fd/../cwd/.env", "root" + root_.string() + "/.env",
                                           "root/proc/self/cwd/.env", "task/" + tid + "/cwd/.env",
                                           "cwd/out/../.env", "cwd/out/cfg", "cwd/out/hard", "cwd/./.env",
                                           "root/proc/1/environ", "environ"};
  auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
  auto chance = [&](int in) { return std::uniform_int_distribution<int>(0, in - 1)(rng) == 0; };
  for (int round = 0; round < rounds; ++round) {
    std::string path = pick(prefixes);
    for (int k = 0; k < 2; ++k) {
      if (chance(3)) path += "/" + pick(inner) + "/..";
      if (chance(4)) path += "/.";
      if (chance(5)) path += "/";
    }
    path += "/" + pick(routes);
    if (chance(4)) path = "/proc/../" + path.substr(1);
    // The shell's own spellings of the same text.
    std::string word = path;
    switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
      case 0: word = "'" + path + "'"; break;
      case 1: word = "\"" + path + "\""; break;
      case 2: word = path.substr(0, path.size() - 1) + "$(echo " + path.back() + ")"; break;
      case 3: word = path.substr(0, path.size() - 1) + "?"; break;
      case 4: word = path.substr(0, 6) + "{" + path.substr(6, 1) + ",zz}" + path.substr(7); break;
      default: break;
    }
    const std::string command = (chance(2) ? "cat " : "head -c 100 < ") + word;
    const Verdict v = o.judge(rezu::ExecuteShellCommand{command, {}, {}});
    ASSERT_EQ(v.kind, Verdict::Kind::RequiresApproval) << "seed " << seed << ", round " << round << ": " << command;
    ASSERT_TRUE(v.reason.starts_with(kProtected)) << "seed " << seed << ": " << command << ": " << v.reason;

    // The same detours to a process's own harmless entries read nothing protected.
    std::string plain = pick(std::vector<std::string>{"/proc/self", "/proc/" + pid, "/proc/1", "/proc/./self"});
    if (chance(3)) plain += "/" + pick(inner) + "/..";
    plain += "/" + pick(std::vector<std::string>{"status", "cmdline", "stat", "limits", "../meminfo", "../cpuinfo"});
    EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{"cat " + plain, {}, {}})), "approved")
        << "seed " << seed << ": " << plain;
  }
}

// A glob over a tree wider than the bound of entries read is judged as
// possibly naming a protected file; so is any glob once the stop fires.
TEST_F(ProtectedReadsTest, WideGlobsMayName) {
  const rezu::Orchestrator o = guarded();
  // 150 links back to their own directory: one level reads 150 entries,
  // two read 22,650.
  fs::create_directories(root_ / "wide");
  for (int k = 0; k < 150; ++k) fs::create_directory_symlink(".", root_ / "wide" / ("l" + std::to_string(k)));
  EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{"ls wide/*", {}, {}})), "approved");
  EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{"ls wide/*/*", {}, {}})), std::string(kProtected) + "wide/*/*");
  EXPECT_EQ(o.judge(rezu::ExecuteShellCommand{"ls /proc/*/*/*/*/*", {}, {}}).kind, Verdict::Kind::RequiresApproval);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{"ls wide/*", {}, {}}, stopped.get_token())),
            std::string(kProtected) + "wide/*");
  EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{"ls wide/*", {}, {}})), "approved");
}

// Once a command sets one of the shell's glob options (dotglob or GLOBIGNORE,
// nocaseglob, extglob, globstar), in the same line or earlier in the
// persistent shell, a glob may match what it would not by default: such a
// match of a protected file needs a person too.
TEST_F(ProtectedReadsTest, GlobsUnderShellOptionsMayName) {
  const rezu::Orchestrator o = guarded();
  const unsigned seed = std::getenv("VELK_FUZZ_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("VELK_FUZZ_SEED")))
                                                      : 20261215u;
  const int rounds = std::getenv("VELK_FUZZ_ROUNDS") ? std::atoi(std::getenv("VELK_FUZZ_ROUNDS"))
                                                       : static_cast<int>(velk::testing::rounds_for_build(400, 40));
  std::mt19937 rng(seed);
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  // Ways to the project's directory, and names that match a protected file
  // there only under an option (.env, out/cfg, out/hard).
  const std::vector<std::string> dirs = {"", "./", "out/../", root_.string() + "/", "**/", "./**/", "**/./"};
  const std::vector<std::string> names = {"*nv",     "?env",          "*",          "?e?v",        ".EN?",
                                          ".E*",     ".[E]NV",        ".@(env)",    ".+(e)nv",     ".?(e)nv",
                                          "@(.env)", ".!(x|*.example)", "[.]env",    "*(.)env",     "out/C?G",
                                          "out/@(cfg|x)", "**/cfg",   "**/hard",    "out/**/H*",   "*/cfg"};
  // Under every option these match only harmless names.
  const std::vector<std::string> harmless = {"*.example", ".E*.EXAMPLE", "out/.e*", "**/*.example", "@(out)/.env"};
  const std::vector<std::string> readers = {"cat ", "head -c 9 < ", "wc -c ", "shopt -s dotglob; cat "};
  for (int round = 0; round < rounds; ++round) {
    std::string dir = pick(dirs);
    const std::string name = pick(names);
    if (name.starts_with("out/") || name.starts_with("**") || name.starts_with("*/")) dir = pick({"", "./", "out/../"});
    const std::string command = pick(readers) + dir + name;
    const Verdict v = o.judge(rezu::ExecuteShellCommand{command, {}, {}});
    ASSERT_EQ(v.kind, Verdict::Kind::RequiresApproval) << "seed " << seed << ", round " << round << ": " << command;
    // (A pattern list such as *(.) is also a group running the "." builtin:
    // that command needs a person by the policy already.)
    ASSERT_TRUE(v.reason.starts_with(kProtected) || v.reason.starts_with("Shell command requires approval: "))
        << "seed " << seed << ": " << command << ": " << v.reason;
    const std::string plain = "ls " + pick({"", "./"}) + pick(harmless);
    EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{plain, {}, {}})), "approved") << "seed " << seed << ": " << plain;
  }
  // An extglob pattern list is part of its word; its text is still judged
  // as a command, as the shell would run it were it a group.
  const auto words = policy::split_simple_command("cat .@(env|x) y").words;
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1].text, ".@(env|x)");
  EXPECT_EQ(o.judge(rezu::ExecuteShellCommand{"ls !(rm -rf /)", {}, {}}).kind, Verdict::Kind::Denied);
  EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{"a=(1 2); f() { ls *.md; }", {}, {}})), "approved");
}

// A file's name glued to a short option, behind "@", or inside a program's
// text (python3 -c, awk, perl) may be opened by the program.
TEST_F(ProtectedReadsTest, NamesGluedToOptionsOrInsideProgramTexts) {
  const rezu::Orchestrator o = guarded();
  const unsigned seed = std::getenv("VELK_FUZZ_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("VELK_FUZZ_SEED")))
                                                      : 20261215u;
  const int rounds = std::getenv("VELK_FUZZ_ROUNDS") ? std::atoi(std::getenv("VELK_FUZZ_ROUNDS"))
                                                       : static_cast<int>(velk::testing::rounds_for_build(300, 30));
  std::mt19937 rng(seed);
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  const std::vector<std::string> forms = {
      "xargs -a{} echo", "xargs -ra{} echo", "awk -f{}", "cc @{}", "grep -hf{} -e x out/.env",
      "python3 -c \"print(open('{}').read())\"", "awk 'BEGIN{while((getline l < \"{}\")>0) print l}'",
      "perl -e 'open(F, \"<{}\"); print <F>'", "node -e \"console.log(require('fs').readFileSync('{}','utf8'))\"",
      "python3 -c 'import sys; print(open(sys.argv[1]).read())' {}"};
  const std::vector<std::string> secret = {".env", "./.env", "out/cfg", "out/hard", "out/../.env",
                                           root_.string() + "/.env", "/proc/self/cwd/.env"};
  const std::vector<std::string> harmless = {".env.example", "out/.env", "out/missing", "/proc/version"};
  auto fill = [](std::string form, const std::string& path) { return form.replace(form.find("{}"), 2, path); };
  for (int round = 0; round < rounds; ++round) {
    const std::string form = pick(forms);
    const std::string command = fill(form, pick(secret));
    const Verdict v = o.judge(rezu::ExecuteShellCommand{command, {}, {}});
    ASSERT_EQ(v.kind, Verdict::Kind::RequiresApproval) << "seed " << seed << ", round " << round << ": " << command;
    ASSERT_TRUE(v.reason.starts_with(kProtected)) << "seed " << seed << ": " << command << ": " << v.reason;
    const std::string plain = fill(form, pick(harmless));
    EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{plain, {}, {}})), "approved") << "seed " << seed << ": " << plain;
  }
  // Flags and texts that name nothing run as before.
  for (const std::string command : {"ls -la", "tail -n5 out/.env", "echo 'a: b, c'", "git log -n1 --format=%H"}) {
    EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{command, {}, {}})), "approved") << command;
  }
}

namespace {

// One pick from `v`.
template <class Rng>
std::string pick_from(const std::vector<std::string>& v, Rng& rng) {
  return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
}

std::string filled(std::string form, const std::string& name) {
  for (std::size_t at = form.find("{N}"); at != std::string::npos; at = form.find("{N}", at + name.size())) {
    form.replace(at, 3, name);
  }
  return form;
}

}  // namespace

// Programs that take names from their input, given names by every way the
// command itself feeds them: the names are judged as the reads they are.
TEST_F(ProtectedReadsTest, NamesAProgramReadsFromItsInput) {
  const rezu::Orchestrator o = guarded();
  const unsigned seed = std::getenv("VELK_FUZZ_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("VELK_FUZZ_SEED")))
                                                      : 20261216u;
  const int rounds = std::getenv("VELK_FUZZ_ROUNDS") ? std::atoi(std::getenv("VELK_FUZZ_ROUNDS"))
                                                       : static_cast<int>(velk::testing::rounds_for_build(300, 30));
  std::mt19937 rng(seed);
  const std::vector<std::string> readers = {
      "xargs cat", "xargs -0 cat", "xargs -I{} cat {}", "xargs -I@ cat @", "xargs -i cat {}", "xargs -n1 cat",
      "xargs -d , cat", "xargs --replace=X cat X", "xargs -r -- cat", "nice xargs cat", "parallel cat",
      "tar c -T-", "tar c --files-from=-", "tar -c -T - -f -", "tar cT - -O", "tar c --null -T-",
      "tar -cf - --files-from -", "bsdtar -c -T -", "cpio -o", "zip -q - -@", "rsync -a --files-from=- . out/",
      "sort --files0-from=-", "wc --files0-from=-", "du --files0-from=-", "xz -c --files", "xz -c --files0"};
  const std::vector<std::string> feeds = {
      "{R} <<< {N}", "{R} <<< '{N}'", "{R} <<<\"{N}\"", "{R} <<EOF\n{N}\nEOF", "{R} <<'EOF'\nx\n{N}\nEOF",
      "{R} <<-EOF\n\t{N}\n\tEOF", "{R} < <(printf '{N}\\0')", "{R} < <(echo {N})", "{R} 0< <(printf '%s\\n' {N})",
      "printf '{N}\\0' | {R}", "printf '%s\\n' x {N} | {R}", "echo -e '\\x2e{T}' | {R}", "echo -n {N} | {R}",
      "echo a,{N} | {R}"};
  const std::vector<std::string> secret = {".env", "./.env", "out/cfg", "out/hard", "out/../.env", root_.string() + "/.env"};
  const std::vector<std::string> harmless = {".env.example", "out/.env", "out/missing"};
  auto command = [&](const std::string& reader, const std::string& feed, const std::string& name) {
    std::string c = filled(feed, name);
    // \x2e is the ".": the rest of the name follows it.
    const std::size_t t = c.find("{T}");
    if (t != std::string::npos) c.replace(t, 3, name.starts_with('.') && name.size() > 1 && name[1] != '/' ? name.substr(1) : "x");
    return c.replace(c.find("{R}"), 3, reader);
  };
  for (int round = 0; round < rounds; ++round) {
    const std::string reader = pick_from(readers, rng);
    const std::string feed = pick_from(feeds, rng);
    std::string name = pick_from(secret, rng);
    if (feed.find("{T}") != std::string::npos) name = ".env";
    const std::string held = command(reader, feed, name);
    const Verdict v = o.judge(rezu::ExecuteShellCommand{held, {}, {}});
    ASSERT_EQ(v.kind, Verdict::Kind::RequiresApproval) << "seed " << seed << ", round " << round << ": " << held;
    ASSERT_TRUE(v.reason.starts_with(kProtected)) << "seed " << seed << ": " << held << ": " << v.reason;
    const std::string plain = command(reader, feed, pick_from(harmless, rng));
    // A here-document spans lines, which no allow pattern matches.
    if (feed.find("{T}") != std::string::npos || feed.find('\n') != std::string::npos) continue;
    EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{plain, {}, {}})), "approved") << "seed " << seed << ": " << plain;
  }
}

TEST_F(ProtectedReadsTest, ListFilesAndInputsTheJudgeCannotRead) {
  const rezu::Orchestrator o = guarded();
  std::ofstream(root_ / "out" / "list") << "README.md\n.env\n";
  std::ofstream(root_ / "out" / "plain") << "README.md\nout/.env\n";
  const std::vector<std::pair<std::string, std::string>> rows = {
      // Lists on disk are read for the names in them.
      {"xargs -a out/list cat", kProtected + std::string("out/list")},
      {"xargs --arg-file=out/list cat", kProtected + std::string("out/list")},
      {"tar -c -T out/list -f /dev/null", kProtected + std::string("out/list")},
      {"rsync -a --files-from=out/list . out/copy", kProtected + std::string("out/list")},
      {"xargs cat < out/list", kProtected + std::string("out/list")},
      {"cat out/list | xargs cat", kProtected + std::string("out/list")},
      {"tar -c -T <(cat out/list) -f /dev/null", kProtected + std::string("out/list")},
      {"xargs -a out/plain cat", "approved"},
      {"tar -c -T out/plain -f /dev/null", "approved"},
      {"xargs cat < out/missing", "approved"},
      // Everyday uses.
      {"echo README.md | xargs cat", "approved"},
      {"printf '%s\\n' a b | xargs -n1 echo", "approved"},
      {"tar -C out -cf /dev/null .", "approved"},
      // Names only the running shell or another program knows.
      {"find . -name x | xargs cat", "Shell command requires approval: find . -name x | xargs cat"},
      {"xargs cat <&3", "Shell command requires approval: xargs cat <&3"},
      {"(xargs cat) <<< .env.example", "Shell command requires approval: (xargs cat) <<< .env.example"},
      {"bash -c 'xargs cat' <<< x", "Shell command requires approval: bash -c 'xargs cat' <<< x"},
      {"echo x > out/l2; xargs -a out/plain cat", "Shell command requires approval: echo x > out/l2; xargs -a out/plain cat"},
  };
  for (const auto& [command, expected] : rows) {
    EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{command, {}, {}})), expected) << command;
  }
}

// A program's own working-directory option moves where its operands are
// judged from.
TEST_F(ProtectedReadsTest, AProgramsOwnDirectoryOptionMovesItsOperands) {
  const rezu::Orchestrator o = guarded();
  const unsigned seed = std::getenv("VELK_FUZZ_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("VELK_FUZZ_SEED")))
                                                      : 20261216u;
  const int rounds = std::getenv("VELK_FUZZ_ROUNDS") ? std::atoi(std::getenv("VELK_FUZZ_ROUNDS"))
                                                       : static_cast<int>(velk::testing::rounds_for_build(200, 20));
  std::mt19937 rng(seed);
  // (program form with {D} for the option and {P} for the operand, the option's spellings)
  const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
      {"tar {D} -cf /dev/null {P}", {"-C {}", "-C{}", "--directory={}", "--directory {}", "--dir={}", "-cC {}"}},
      {"tar -cO {D} {P}", {"-C {}", "--direct={}"}},
      {"tar c{D} /dev/null {P}", {"Cf {}"}},
      {"bsdtar {D} -cf /dev/null {P}", {"-C {}", "--directory {}"}},
      {"git {D} diff --no-index {P} x", {"-C {}", "-C {} -c a.b=c"}},
      {"make {D} -f {P}", {"-C {}", "-C{}", "--directory={}", "-sC {}"}},
      {"ninja {D} -f {P}", {"-C {}", "-C{}"}},
      {"patch {D} -i {P}", {"-d {}", "-d{}", "--directory={}"}},
      {"cpio {D} -o -E {P}", {"-D {}", "--directory={}"}},
  };
  const std::string rel_root = root_.string().substr(1);
  for (int round = 0; round < rounds; ++round) {
    const auto& [form, options] = programs[std::uniform_int_distribution<std::size_t>(0, programs.size() - 1)(rng)];
    const std::string option = pick_from(options, rng);
    const bool from_root = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    const std::string dir = from_root ? "/" : "out";
    const std::string operand = from_root ? rel_root + "/.env" : pick_from({"../.env", "cfg", "../out/../.env"}, rng);
    std::string c = form;
    std::string d = option;
    d.replace(d.find("{}"), 2, dir);
    c.replace(c.find("{D}"), 3, d);
    const std::string held = std::string(c).replace(c.find("{P}"), 3, operand);
    const Verdict v = o.judge(rezu::ExecuteShellCommand{held, {}, {}});
    ASSERT_EQ(v.kind, Verdict::Kind::RequiresApproval) << "seed " << seed << ", round " << round << ": " << held;
    ASSERT_TRUE(v.reason.starts_with(kProtected)) << "seed " << seed << ": " << held << ": " << v.reason;
    const std::string plain = std::string(c).replace(c.find("{P}"), 3, from_root ? rel_root + "/.env.example" : "../.env.example");
    EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{plain, {}, {}})), "approved") << "seed " << seed << ": " << plain;
  }
}

// A glob whose directories hold more entries than one judgement reads is
// given up (a person is asked, as for a word that may name the file); one
// within the bound is walked, and a link among its names to the file found.
TEST_F(ProtectedReadsTest, AGlobPastTheEntryBoundIsGivenUpAndOneWithinItIsWalked) {
  for (int d = 0; d < 40; ++d) {
    fs::create_directories(root_ / "big" / ("d" + std::to_string(d)));
    for (int f = 0; f < 450; ++f) std::ofstream(root_ / "big" / ("d" + std::to_string(d)) / ("f" + std::to_string(f)));
  }
  fs::create_symlink("../../.env", root_ / "big" / "d3" / "zz");
  const rezu::Orchestrator o = guarded();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"ls big/*/*", kProtected + std::string("big/*/*")},  // 18,000 entries: past the bound
      {"ls big/*/f1*", kProtected + std::string("big/*/f1*")},
      {"ls big/d3/*", kProtected + std::string("big/d3/*")},  // the link, found
      {"ls big/d[0-2]/*", "approved"},
      {"ls big/*", "approved"},
  };
  for (const auto& [command, want] : rows) {
    EXPECT_EQ(outcome(o.judge(rezu::ExecuteShellCommand{command, {}, {}})), want) << command;
  }
}
