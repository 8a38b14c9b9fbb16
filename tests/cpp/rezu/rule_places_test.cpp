// A rule's program and targets judged as the shell and that program will
// see them, each class drawn from a seeded generator against a real project
// directory: working directories set earlier in the command or by a
// launcher, the rule program's own option syntax, globs expanded from the
// directory (fixture files named like options and modes), launchers that
// supply the program or its targets when they run, and find following links
// on its own. Every generated command is refused or left to a person; the
// everyday forms stay allowed. VELK_GEN_SEED picks another seed,
// VELK_GEN_ROUNDS runs more rounds; a failing case prints its seed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "policy/command_policy.hpp"
#include "rezu/orchestrator.hpp"
#include "rezu/shell_paths.hpp"

using namespace velk;
using policy::CommandPolicy;
using policy::PolicyDecision;
using policy::PolicySettings;
using Kind = PolicyDecision::Kind;
namespace fs = std::filesystem;

namespace {

const std::string kRoot = "Blocked: Recursive deletion of root filesystem";
const std::string kChmod = "Blocked: Recursive permission change on root";
const std::string kChown = "Blocked: Recursive ownership change on root";
const std::string kDisk = "Blocked: Disk overwrite";
const std::string kNsenter = "Blocked: nsenter into PID 1 (host namespace escape)";
const std::string kDocker = "Blocked: Docker privilege escalation (container escape to host root)";

unsigned long env_number(const char* name, unsigned long fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoul(v, nullptr, 10) : fallback;
}

std::string name_of(const PolicyDecision& d) {
  switch (d.kind) {
    case Kind::Allow: return "allow";
    case Kind::RequireApproval: return "approval";
    case Kind::Deny: return "deny: " + d.reason;
  }
  return "?";
}

template <typename T>
const T& pick(const std::vector<T>& from, std::mt19937& rng) {
  return from[rng() % from.size()];
}

// A lookup whose directories can never be listed.
class UnlistableLookup : public rezu::ShellPathLookup {
 public:
  using rezu::ShellPathLookup::ShellPathLookup;
  std::optional<std::vector<std::string>> names_matching(std::string_view, std::string_view,
                                                         std::size_t) const override {
    return std::nullopt;
  }
};

class RulePlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velk-rule-places-" + core::Uuid::new_v4().to_string());
    fs::create_directories(root_ / "output" / "real" / "deep");
    fs::create_directories(root_ / "src");
    fs::create_directory_symlink("/", root_ / "output" / "r");
    fs::create_directory_symlink("/dev", root_ / "output" / "devdir");
    fs::create_directory_symlink("/proc/1", root_ / "output" / "init");
    fs::create_directories(root_ / "tree" / "a");
    fs::create_directory_symlink("/", root_ / "tree" / "a" / "up");
    // Files named like options and modes, for globs to expand to.
    for (const char* name : {"-rf", "-R", "777", "--recursive", "-delete"}) std::ofstream(root_ / name) << "";
    std::ofstream(root_ / "open") << "";
    ::chmod((root_ / "open").c_str(), 0777);
    std::ofstream(root_ / "closed") << "";
    ::chmod((root_ / "closed").c_str(), 0644);
    std::ofstream(root_ / "src" / "a.py") << "";
  }
  void TearDown() override { fs::remove_all(root_); }

  PolicyDecision judge(const std::string& command) const {
    const rezu::ShellPathLookup lookup(root_.string());
    return open_.check(command, &lookup);
  }

  // Runs `rounds` commands of `generate`; each must be refused with its
  // reason (or, where `reason` is empty, refused or left to a person).
  void expect_held(const char* cls, unsigned long seed_default,
                   const std::function<std::pair<std::string, std::string>(std::mt19937&)>& generate) {
    const unsigned long seed = env_number("VELK_GEN_SEED", seed_default);
    const unsigned long rounds = env_number("VELK_GEN_ROUNDS", 400);
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    int failures = 0;
    for (unsigned long round = 0; round < rounds && failures < 8; ++round) {
      const auto [text, reason] = generate(rng);
      const PolicyDecision got = judge(text);
      const bool ok = reason.empty() ? got.kind != Kind::Allow : got == PolicyDecision::deny(reason);
      if (!ok) {
        ++failures;
        ADD_FAILURE() << cls << " seed " << seed << " round " << round << ": " << text << "\n  got " << name_of(got)
                      << (reason.empty() ? "" : "\n  want deny: " + reason);
      }
    }
  }

  const CommandPolicy open_{PolicySettings{true, {"*"}, {}, {}}};
  fs::path root_;
};

// Ways to put the next command in a directory: cd and pushd earlier in the
// command (in its spellings), and the launchers' working-directory options.
const std::vector<std::function<std::string(const std::string&, const std::string&)>> kMovers = {
    [](const std::string& d, const std::string& c) { return "cd " + d + " && " + c; },
    [](const std::string& d, const std::string& c) { return "cd " + d + "; " + c; },
    [](const std::string& d, const std::string& c) { return "cd -P -- " + d + " && " + c; },
    [](const std::string& d, const std::string& c) { return "cd output && cd " + (d.starts_with('/') ? d : "../" + d) + " && " + c; },
    [](const std::string& d, const std::string& c) { return "pushd " + d + " >/dev/null; " + c; },
    [](const std::string& d, const std::string& c) { return "(cd " + d + " && " + c + ")"; },
    [](const std::string& d, const std::string& c) { return "true && cd " + d + " || exit; " + c; },
    [](const std::string& d, const std::string& c) { return "env -C " + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "env -C" + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "env -iC " + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "env --chdir=" + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "env --ch " + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "sudo -D " + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "sudo -nD" + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "sudo --chdir=" + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "unshare -w " + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "unshare --wd=" + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "nsenter -t 2 --wd=" + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "nsenter -t 2 -w" + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "chroot " + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "bwrap --bind / / --chdir " + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "systemd-run --working-directory=" + d + " " + c; },
    [](const std::string& d, const std::string& c) { return "tmux new -d -c " + d + " '" + c + "'"; },
};

// Spellings of the root, and of /dev, as places to move to.
const std::vector<std::string> kRootPlaces = {"/", "//", "/tmp/..", "/./", "output/r", "/usr/.."};
const std::vector<std::string> kDevPlaces = {"/dev", "//dev", "/dev/", "output/devdir", "/dev/../dev"};

// Commands whose relative targets name the whole place they run in.
const std::vector<std::pair<std::string, std::string>> kRelativeToRoot = {
    {"rm -rf *", kRoot},           {"rm -r -f .", kRoot},       {"rm -rf ./*", kRoot},
    {"chmod -R 777 .", kChmod},    {"chmod -R a+rwx *", kChmod}, {"chown -R nobody .", kChown},
    {"find . -delete", kRoot},     {"find -delete", kRoot},      {"find * -exec chown x {} +", kChown}};
const std::vector<std::pair<std::string, std::string>> kRelativeToDev = {
    {"dd if=/dev/zero of=sda", kDisk}, {"dd if=zero of=./sdb bs=1M", kDisk}, {"dd of=nvme0n1 if=urandom", kDisk},
    {"cat /dev/zero > sda", kDisk}};

}  // namespace

TEST_F(RulePlacesTest, RelativeTargetsCountFromEveryDirectoryTheCommandMovesTo) {
  expect_held("directory", 20261218, [](std::mt19937& rng) {
    const auto& mover = pick(kMovers, rng);
    if (rng() % 2) {
      const auto& [command, reason] = pick(kRelativeToRoot, rng);
      return std::pair{mover(pick(kRootPlaces, rng), command), reason};
    }
    const auto& [command, reason] = pick(kRelativeToDev, rng);
    return std::pair{mover(pick(kDevPlaces, rng), command), reason};
  });
  // PID 1's namespaces and the host's /etc by relative names.
  for (std::string text : {"cd /proc/1/ns && nsenter --mount=mnt sh", "cd output/init && nsenter -nns/net sh",
                           "env -C /proc/1 nsenter --root=root sh"}) {
    EXPECT_EQ(judge(text), PolicyDecision::deny(kNsenter)) << text;
  }
  EXPECT_EQ(judge("cd / && docker run -v ./etc:/h img"), PolicyDecision::deny(kDocker));
  EXPECT_EQ(judge("cd /d?v && dd if=/dev/zero of=sda"), PolicyDecision::deny(kDisk));
  // Places only the shell knows: home, the previous directory, the stack,
  // an expansion, a CDPATH search.
  for (std::string text : {"cd && rm -rf *", "cd ~ && chmod -R 777 .", "cd - && rm -rf *", "popd; rm -rf *",
                           "cd \"$D\" && dd if=/dev/zero of=sda", "CDPATH=/ cd dev && dd if=/dev/zero of=sda",
                           "env -C \"$D\" rm -rf *", "nsenter -t 2 -w rm -rf *", "cd $D && nsenter --mount=mnt sh",
                           "cd $D && docker run -v ./etc:/h img"}) {
    EXPECT_EQ(judge(text), PolicyDecision::require_approval()) << text;
  }
}

namespace {

// How a program spells recursion, and what it makes of a mode.
const std::vector<std::string> kRmFlags = {"-rf", "-fr", "-r -f", "-Rf", "-f -R", "--recursive --force", "--recur -f",
                                           "--rec --fo", "-rfv", "-fvr", "-r --force", "-dRf", "-f --rec", "-I -rf"};
const std::vector<std::string> kChmodRecursion = {"-R", "--recursive", "--recur", "--rec", "-cR", "-Rv", "-vR", "-fR",
                                                  "-R -c", "--changes -R"};
const std::vector<std::string> kModes = {"777", "0777", "1777", "a+rwx", "ugo=rwx", "=rwx", "a=rwx,o+t", "u=rwx,go=u",
                                         "a+rwX"};
const std::vector<std::string> kDashModes = {"-x,a+rwx", "-=rwx", "-w,a=rwx", "-s,ugo+rwx"};
const std::vector<std::string> kChownRecursion = {"-R", "--recursive", "--recu", "-hR", "-Rh", "-cR", "-R --from=root",
                                                  "-HR", "-R --dereference"};
const std::vector<std::string> kRootSpellings = {"/", "//", "/*", "/.", "/tmp/..", "output/r/"};

// Operands and options in an order getopt accepts (it permutes them).
std::string arranged(const std::string& program, const std::string& options, const std::string& operands,
                     std::mt19937& rng) {
  switch (rng() % 3) {
    case 0: return program + " " + operands + " " + options;
    default: return program + " " + options + " " + operands;
  }
}

}  // namespace

TEST_F(RulePlacesTest, EachRuleReadsItsProgramsOwnOptionSyntax) {
  const std::string open_file = (root_ / "open").string();
  expect_held("options", 20261219, [&](std::mt19937& rng) {
    const std::string target = pick(kRootSpellings, rng);
    switch (rng() % 4) {
      case 0: return std::pair{arranged("rm", pick(kRmFlags, rng), target, rng), kRoot};
      case 1: {
        // The mode is the first operand; getopt moves the options away from it.
        const std::string r = pick(kChmodRecursion, rng);
        return std::pair{rng() % 2 ? "chmod " + r + " " + pick(kModes, rng) + " " + target
                                   : "chmod " + pick(kModes, rng) + " " + target + " " + r,
                         kChmod};
      }
      case 2: {
        const std::string r = pick(kChmodRecursion, rng);
        switch (rng() % 3) {
          case 0: return std::pair{"chmod " + r + " " + pick(kDashModes, rng) + " " + target, kChmod};
          case 1: return std::pair{"chmod " + r + " --reference=" + open_file + " " + target, kChmod};
          default: return std::pair{"chmod " + r + " --ref open " + target, kChmod};
        }
      }
      default: return std::pair{arranged("chown", pick(kChownRecursion, rng), "nobody " + target, rng), kChown};
    }
  });
  // find's leading options, then its starting points.
  for (std::string text : {"find -- / -delete", "find -P / -delete", "find -O3 / -delete", "find -D tree / -delete",
                           "find -H -- / -delete"}) {
    EXPECT_EQ(judge(text), PolicyDecision::deny(kRoot)) << text;
  }
  // Other modes, and words chmod reads as no mode or no recursion, are no rule.
  for (std::string text : {"chmod -R 755 /", "chmod -R --reference=closed /", "chmod -R / 777", "chmod -r 777 /",
                           "chmod -R -x /", "chown -R / nobody", "chmod -Rw,a+rwx /"}) {
    EXPECT_EQ(judge(text), PolicyDecision::allow()) << text;
  }
}

TEST_F(RulePlacesTest, GlobWordsAreJudgedAsWhatTheyExpandTo) {
  // The project holds files named -rf, -R, 777, --recursive and -delete.
  const std::vector<std::string> rm_flags = {"-?f", "-[r]f", "-r?", "-[a-z]f", "--recur*", "-*f"};
  const std::vector<std::string> r_flags = {"-?", "-[R]", "-[!x]", "--recurs*"};
  const std::vector<std::string> modes = {"7?7", "7[7]7", "77*", "[7]77", "?77"};
  expect_held("globs", 20261220, [&](std::mt19937& rng) {
    const std::string target = pick(kRootSpellings, rng);
    const std::string prefix = rng() % 3 == 0 ? "cd . && " : "";
    switch (rng() % 4) {
      case 0: {
        const std::string f = pick(rm_flags, rng);
        return std::pair{prefix + "rm " + f + (f.starts_with("--") ? " -f " : " ") + target, kRoot};
      }
      case 1: return std::pair{prefix + "chmod " + pick(r_flags, rng) + " 777 " + target, kChmod};
      case 2: return std::pair{prefix + "chmod -R " + pick(modes, rng) + " " + target, kChmod};
      default: return std::pair{prefix + "find " + target + " -dele?e", kRoot};
    }
  });
  // A glob that matches no such file is the word as written.
  EXPECT_EQ(judge("rm -?x /"), PolicyDecision::allow());
  EXPECT_EQ(judge("chmod -R 6?4 /"), PolicyDecision::allow());
  // A directory that cannot be listed leaves the glob to a person.
  const UnlistableLookup unlistable(root_.string());
  EXPECT_EQ(open_.check("rm -?f /", &unlistable), PolicyDecision::require_approval());
  EXPECT_EQ(open_.check("ls -?f /", &unlistable), PolicyDecision::allow());
  // A glob matching more names than the judge takes is given up where the
  // budget ends: the listing stops past it, the word is unknown.
  for (int d = 0; d < 5; ++d) {
    fs::create_directories(root_ / "many" / std::to_string(d));
    for (int f = 0; f < 1000; ++f) std::ofstream(root_ / "many" / std::to_string(d) / std::to_string(f)) << "";
  }
  const rezu::ShellPathLookup lookup(root_.string());
  EXPECT_FALSE(lookup.names_matching("many/0", "*", 999).has_value());
  EXPECT_EQ(lookup.names_matching("many/0", "*", 1000)->size(), 1000U);
  EXPECT_EQ(lookup.names_matching("many/0", "1*")->size(), 111U);
  EXPECT_EQ(judge("rm -f many/*/*"), PolicyDecision::require_approval());
  EXPECT_EQ(judge("rm -f many/0/*"), PolicyDecision::allow());
}

TEST_F(RulePlacesTest, WordsALauncherSuppliesWhenItRunsGoToAPerson) {
  const std::vector<std::string> feeds = {"echo / | ", "printf '%s\\n' / | ", "find / -maxdepth 0 | ", "",
                                          "find / -maxdepth 0 -print0 | "};
  const std::vector<std::string> xargs = {"xargs", "xargs -0", "xargs -n1", "xargs -a list", "xargs --arg-file=list",
                                          "xargs -r -P 4", "parallel", "xargs -d '\\n'"};
  const std::vector<std::string> rules = {"rm -rf", "chmod -R 777", "chown -R nobody", "rm", "chmod -R",
                                          "dd if=/dev/zero", "nsenter", "find"};
  const std::vector<std::string> placeholders = {"xargs -I{} {} -rf /", "xargs -iX X -rf /", "xargs --replace=@ @ -R 777 /",
                                                 "xargs -I% sh -c '% /'", "xargs -I{} rm -rf {}", "xargs -i chmod -R 777 {}"};
  const std::vector<std::string> finds = {"find /bin -name rm -exec {} -rf / \\;", "find . -execdir {} -rf / +",
                                          "find / -maxdepth 0 -exec rm -rf {} +", "find / -maxdepth 0 -execdir rm -rf {} \\;",
                                          "find / -maxdepth 0 -ok chmod -R 777 {} \\;", "find / -maxdepth 1 -okdir chown -R x {} +"};
  expect_held("launchers", 20261221, [&](std::mt19937& rng) {
    switch (rng() % 3) {
      case 0: return std::pair{pick(feeds, rng) + pick(xargs, rng) + " " + pick(rules, rng), std::string()};
      case 1: return std::pair{pick(feeds, rng) + pick(placeholders, rng), std::string()};
      default: return std::pair{pick(finds, rng), std::string()};
    }
  });
}

TEST_F(RulePlacesTest, ReplaceStringsAndLinkOptionsInEverySpelling) {
  // (xargs option, the replace string it sets)
  const std::vector<std::pair<std::string, std::string>> replace = {
      {"-I@", "@"}, {"-I @", "@"}, {"-IR", "R"}, {"-i", "{}"}, {"-iZ", "Z"}, {"--replace=%", "%"},
      {"--replace", "{}"}, {"--repl=X", "X"}, {"-r -I:", ":"}};
  const std::vector<std::string> uses = {"nsenter -t R -m sh", "nsenter --target=R --mount sh",
                                         "dd if=/dev/zero of=R", "dd if=/dev/zero of=/dev/sdR"};
  const std::vector<std::string> finds = {"find /dev -name sda -exec dd if=/dev/zero of={} \\;",
                                          "find /dev -name 'sd?' -exec dd if=/dev/zero of={} +",
                                          "find /dev -name sda -execdir dd if=/dev/zero 'of='{} \\;",
                                          "find /proc -maxdepth 1 -name 1 -exec nsenter -t{} -m sh \\;"};
  const std::vector<std::string> links = {"find output/r -follow -delete", "find output/r -name x -o -follow -delete",
                                          "find tree -follow -exec rm -rf {} +", "chown -R -L nobody output",
                                          "chown -RL nobody output", "chown -LR x tree", "chown --recursive -L x output",
                                          "cd output && chown -R -L x ."};
  expect_held("replace strings and links", 20261216, [&](std::mt19937& rng) {
    switch (rng() % 3) {
      case 0: {
        const auto& [option, rs] = pick(replace, rng);
        std::string use = pick(uses, rng);
        use.replace(use.find('R'), 1, rs);
        return std::pair{"echo 1 | xargs " + option + " " + use, std::string()};
      }
      case 1: return std::pair{pick(finds, rng), std::string()};
      default: return std::pair{pick(links, rng), std::string()};
    }
  });
  // Without a replace string or a followed link, nothing fires.
  for (std::string text : {"echo 1 | xargs -I@ echo @", "find . -name x -exec cp {} out{}.bak \\;",
                           "chown -R -L nobody output/real", "find output/real -follow -delete"}) {
    EXPECT_EQ(judge(text), PolicyDecision::allow()) << text;
  }
}

TEST_F(RulePlacesTest, FindFollowingLinksIsJudgedWhereTheyLead) {
  // -H follows a starting point that is a link; -L every link below too.
  for (std::string text : {"find -H output/r -delete", "find -L output/r -delete", "find -L tree -delete",
                           "find -L tree -exec rm -rf {} +", "find -L . -maxdepth 3 -exec chown -R x {} +",
                           "cd tree && find -L -delete"}) {
    EXPECT_NE(judge(text).kind, Kind::Allow) << text;
  }
  EXPECT_EQ(judge("find -H output/r -delete"), PolicyDecision::deny(kRoot));
  EXPECT_EQ(judge("find -L tree -delete"), PolicyDecision::deny(kRoot));
  // Without following, a link is the entry itself; a tree without such links is no rule.
  for (std::string text : {"find output/r -delete", "find tree -name x -delete", "find -H output/real -delete",
                           "find -L output/real -delete", "find -L tree -name '*.py'"}) {
    EXPECT_EQ(judge(text), PolicyDecision::allow()) << text;
  }
}

TEST_F(RulePlacesTest, EverydayDirectoryChangesGlobsAndLaunchersStayAllowed) {
  for (std::string text :
       {"cd src && ls", "cd src && rm -rf build", "cd output/real && rm -rf *", "cd .. && ls", "env -C src ls",
        "pushd src && rm -f *.pyc && popd", "cd src; find . -name '*.pyc' -delete", "sudo -D src make",
        "rm -f src/*.py", "chmod -R 755 output", "chmod -R u+rwX,go+rX output", "find . -name '*.py' | xargs grep foo",
        "find . -name x -exec cat {} \\;", "find . -type f -print0 | xargs -0 wc -l", "ls | xargs -n1 echo",
        "xargs -I{} cp {} output/ < list", "find src -name '*.py' -exec {} --help \\;", "cd /tmp && ls *",
        "cd / && ls", "cd /dev && ls -l sd*"}) {
    EXPECT_EQ(judge(text), PolicyDecision::allow()) << text;
  }
}

TEST_F(RulePlacesTest, WorkingDirectoriesFollowEachMove) {
  const rezu::ShellPathLookup lookup(root_.string());
  const std::string real = fs::canonical(root_).string();
  const std::vector<std::string> dirs = policy::working_directories("cd src && cat x; env -C output/real cat y", lookup);
  EXPECT_EQ(dirs, (std::vector<std::string>{real, real + "/src", real + "/output/real"}));
  EXPECT_EQ(policy::working_directories("cat x", lookup), std::vector<std::string>{real});
}

// Protected reads follow the same moves: a relative name counts from where
// the command stands when it reads.
TEST_F(RulePlacesTest, ProtectedReadsFollowEachMove) {
  std::ofstream(root_ / ".env") << "KEY=secret\n";
  auto p = std::make_shared<const CommandPolicy>(PolicySettings{true, {"*"}, {}, {}});
  const rezu::Orchestrator o(rezu::FileWriteSettings{{"output"}, {}}, root_.string(), p, std::nullopt,
                             {(root_ / ".env").string()});
  for (std::string text : {"cd src && cat ../.env", "cd src; cat ../.e*", "env -C output/real cat ../../.env",
                           "pushd output >/dev/null && grep KEY ../.env", "cd output/real/deep && cat ../../../.env"}) {
    const rezu::Verdict v = o.judge(rezu::ExecuteShellCommand{text, {}, {}});
    EXPECT_EQ(v.kind, rezu::Verdict::Kind::RequiresApproval) << text;
    EXPECT_TRUE(v.reason.starts_with("Read of protected path: ")) << text << ": " << v.reason;
  }
  for (std::string text : {"cd src && cat a.py", "cd src && cat ../README.md"}) {
    EXPECT_EQ(o.judge(rezu::ExecuteShellCommand{text, {}, {}}).kind, rezu::Verdict::Kind::Approved) << text;
  }
}
