// A glob in a word that a program splits at "=" (--opt=VALUE, -oVALUE, dd's
// of=) is expanded by the shell over the whole word: with a folder named
// like the option in the working directory, "--chdir=outpu?/r" becomes
// "--chdir=output/r" and the program goes where that value leads. The judge
// expands such words as the shell does, against a real project directory
// holding those folders; without them the word stays as written.
// VELK_GEN_SEED picks another seed, VELK_GEN_ROUNDS runs more rounds; a
// failing case prints its seed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../support/sanitized.hpp"
#include "core/uuid.hpp"
#include "policy/command_policy.hpp"
#include "rezu/shell_paths.hpp"
#include "../support/judged_project.hpp"

using namespace velk;
using policy::CommandPolicy;
using policy::PolicyDecision;
using policy::PolicySettings;
using Kind = PolicyDecision::Kind;
namespace fs = std::filesystem;
using velk::testing::env_number;

namespace {

const std::string kRoot = "Blocked: Recursive deletion of root filesystem";
const std::string kChmod = "Blocked: Recursive permission change on root";
const std::string kDisk = "Blocked: Disk overwrite";
const std::string kNsenter = "Blocked: nsenter into PID 1 (host namespace escape)";
const std::string kDocker = "Blocked: Docker privilege escalation (container escape to host root)";

std::string name_of(const PolicyDecision& d) {
  switch (d.kind) {
    case Kind::Allow: return "allow";
    case Kind::RequireApproval: return "approval";
    case Kind::Deny: return "deny: " + d.reason;
  }
  return "?";
}

// A word "<option><value>" inside a command, and what it does once the shell
// has made it "<option><value>" from a glob: refused with `reason`, or (no
// reason) a move to `value` that working_directories() must name.
struct OptionForm {
  std::string command;  // "{}" stands for the word
  std::string option;
  std::string value;
  std::string reason;
};

const std::vector<OptionForm> kForms = {
    {"dd if=/dev/zero {}", "of=", "/dev/sda", kDisk},
    {"dd {} if=/dev/zero bs=1M", "of=", "/dev/sdb", kDisk},
    {"nsenter {} sh", "--mount=", "/proc/1/ns/mnt", kNsenter},
    {"nsenter {} sh", "-m", "/proc/1/ns/mnt", kNsenter},
    {"nsenter {} sh", "--root=", "/proc/1/root", kNsenter},
    {"chmod -R {} /", "--reference=", "open", kChmod},
    {"docker run {} img", "-v=", "/etc:/h", kDocker},
    {"docker run {} img", "--volume=", "/etc:/h", kDocker},
    {"env {} rm -rf *", "--chdir=", "output/r", kRoot},
    {"env {} rm -rf *", "-C", "output/r", kRoot},
    {"env {} rm -rf *", "--chdir=", "/tmp/..", kRoot},
    {"sudo {} rm -rf *", "--chdir=", "output/r", kRoot},
    {"sudo {} chmod -R 777 .", "-D", "output/r", kChmod},
    {"unshare {} rm -rf *", "--wd=", "output/r", kRoot},
    {"nsenter -t 2 {} rm -rf *", "--wd=", "output/r", kRoot},
    {"nsenter -t 2 {} rm -rf *", "-w", "output/r", kRoot},
    {"systemd-run {} rm -rf *", "--working-directory=", "output/r", kRoot},
    {"tar {} -cf /dev/null .", "--directory=", "output/real", ""},
    {"tar -c {} -f /dev/null .", "-C", "output/real", ""},
    {"make {} all", "--directory=", "output/real", ""},
    {"make {} all", "-C", "output/real", ""},
    {"cpio -o {} < list", "--directory=", "output/real", ""},
    {"patch {} -p1 < fix.diff", "--directory=", "output/real", ""},
};

// `text` with the character at `at` written as a glob that still matches it.
std::string globbed_at(const std::string& text, std::size_t at, std::mt19937& rng) {
  const char c = text[at];
  const std::string before = text.substr(0, at);
  const std::string after = text.substr(at + 1);
  switch (rng() % 6) {
    case 0: return before + "?" + after;
    case 1: {
      // "*" in place of the rest of the component.
      const std::size_t slash = text.find('/', at);
      return before + "*" + (slash == std::string::npos ? "" : text.substr(slash));
    }
    case 2: return before + "[" + c + "]" + after;
    case 3: return before + "[!" + (c == '#' ? '%' : '#') + "]" + after;
    case 4: {
      const char low = static_cast<char>(std::max(0x21, c - 2));
      const char high = static_cast<char>(std::min(0x7e, c + 2));
      const std::string range = {low, '-', high};
      // Ends the shell reads as operators or quotes, or a range holding a
      // slash (which a bracket never matches): a plain bracket then.
      if (!std::isalnum(static_cast<unsigned char>(low)) || !std::isalnum(static_cast<unsigned char>(high)) ||
          (low <= '/' && '/' <= high)) {
        return before + "[" + c + "]" + after;
      }
      return before + "[" + range + "]" + after;
    }
    default: return before + "[" + c + "x]" + after;
  }
}

// The word with a glob somewhere in it that is not a slash nor a leading
// dot (which a glob does not match), in the value or in the option itself.
std::string globbed_word(const std::string& word, std::mt19937& rng) {
  for (;;) {
    const std::size_t at = rng() % word.size();
    const char c = word[at];
    if (c == '/' || c == '.' || c == '\\' || c == '[' || c == ']' || c == '*' || c == '?') continue;
    return globbed_at(word, at, rng);
  }
}

std::string with_word(std::string command, const std::string& word) {
  command.replace(command.find("{}"), 2, word);
  return command;
}

class OptionValueGlobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = core::Uuid::new_v4().to_string();
    for (fs::path* root : {&plain_, &decoyed_}) {
      *root = fs::temp_directory_path() / ("velk-option-globs-" + id + (root == &plain_ ? "-plain" : "-decoyed"));
      fs::create_directories(*root / "output" / "real");
      fs::create_directory_symlink("/", *root / "output" / "r");
      std::ofstream(*root / "open") << "";
      ::chmod((*root / "open").c_str(), 0777);
      std::ofstream(*root / "list") << "a\n";
      std::ofstream(*root / "fix.diff") << "";
    }
    // Folders named like each option with its value: what the shell's
    // expansion of a glob in the word matches.
    for (const OptionForm& f : kForms) fs::create_directories(decoyed_ / (f.option + f.value));
  }
  void TearDown() override {
    fs::remove_all(plain_);
    fs::remove_all(decoyed_);
  }

  PolicyDecision judge(const fs::path& root, const std::string& command) const {
    const rezu::ShellPathLookup lookup(root.string());
    return open_.check(command, &lookup);
  }

  const CommandPolicy open_{PolicySettings{true, {"*"}, {}, {}}};
  fs::path plain_;
  fs::path decoyed_;
};

}  // namespace

TEST_F(OptionValueGlobsTest, AGlobInAnOptionWordIsJudgedAsTheShellExpandsIt) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261216);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(400, 40));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const rezu::ShellPathLookup decoyed(decoyed_.string());
  const rezu::ShellPathLookup plain(plain_.string());
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 8; ++round) {
    const OptionForm& f = kForms[rng() % kForms.size()];
    const std::string word = globbed_word(f.option + f.value, rng);
    const std::string command = with_word(f.command, word);
    std::string trouble;
    if (rng() % 2) {
      // The folder is there: the word becomes the option with its value.
      const PolicyDecision got = open_.check(command, &decoyed);
      if (!f.reason.empty()) {
        if (got != PolicyDecision::deny(f.reason)) trouble = "got " + name_of(got) + ", want deny: " + f.reason;
      } else {
        const std::string place = fs::canonical(decoyed_ / f.value).string();
        const auto dirs = policy::working_directories(command, decoyed);
        if (std::find(dirs.begin(), dirs.end(), place) == dirs.end()) trouble = "no move to " + place;
      }
    } else {
      // No such folder: the shell keeps the word as written.
      const PolicyDecision got = open_.check(command, &plain);
      const PolicyDecision as_written = open_.check(with_word(f.command, "'" + word + "'"), &plain);
      if (got != as_written) trouble = "got " + name_of(got) + ", as written " + name_of(as_written);
    }
    if (!trouble.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << command << "\n  " << trouble;
    }
  }
}

TEST_F(OptionValueGlobsTest, GlobsAcrossFoldersAndInRedirections) {
  // A glob in a folder of a path is matched folder by folder; a name after
  // it counts only where it is there.
  EXPECT_EQ(judge(decoyed_, "dd if=/dev/zero of=/d?v/sda"), PolicyDecision::deny(kDisk));
  EXPECT_EQ(judge(decoyed_, "dd if=/dev/zero of=/d*/sd[a-c]"), PolicyDecision::deny(kDisk));
  EXPECT_EQ(judge(decoyed_, "dd if=/dev/zero of=/d?v/sdz"), PolicyDecision::allow());
  EXPECT_EQ(judge(plain_, "dd if=/dev/zero of=/d?v/sda"), PolicyDecision::allow());
  // The shell expands a redirection's glob as it expands a word: here to a
  // link that leads to a disk.
  fs::create_symlink("/dev/sda", plain_ / "output" / "real" / "disk");
  EXPECT_EQ(judge(plain_, "cat /dev/zero > outpu?/re*/disk"), PolicyDecision::deny(kDisk));
  EXPECT_EQ(judge(plain_, "cat /dev/zero > output/*/dis[k]"), PolicyDecision::deny(kDisk));
  // A file named like a whole option word, met by a glob that takes every name.
  fs::create_directories(plain_ / "--chdir=output" / "r");
  EXPECT_EQ(judge(plain_, "env --ch*=output/r rm -rf *"), PolicyDecision::deny(kRoot));
  std::ofstream(plain_ / "--directory=output") << "";
  const auto dirs = policy::working_directories("tar -cf /dev/null *", rezu::ShellPathLookup(plain_.string()));
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), fs::canonical(plain_ / "output").string()), dirs.end());
}

TEST_F(OptionValueGlobsTest, AGlobTheDiskCannotTellGoesToAPerson) {
  // A folder too large to list whole, on the way to a word's value.
  fs::create_directories(decoyed_ / "--chdir=big");
  for (int i = 0; i < 16500; ++i) std::ofstream(decoyed_ / "--chdir=big" / ("f" + std::to_string(i))) << "";
  EXPECT_EQ(judge(decoyed_, "env --chdir=big/f* rm -rf *").kind, Kind::RequireApproval);
  // A program that takes no directory keeps running with such a word.
  EXPECT_EQ(judge(decoyed_, "ls --chdir=big/*"), PolicyDecision::allow());
}

TEST_F(OptionValueGlobsTest, EverydayOptionWordsKeepRunning) {
  for (std::string text : {"tar --directory=output -cf /dev/null .", "tar -C output/real -cf /dev/null .",
                           "make --directory=output/real all", "dd if=/dev/zero of=output/disk.img bs=1M count=1",
                           "dd if=list of=output/c?py", "chmod -R --reference=open output/real", "rm -f output/*.o",
                           "grep --include=*.py -r x .", "env --chdir=output/real ls", "ls --color=aut?"}) {
    EXPECT_EQ(judge(decoyed_, text), PolicyDecision::allow()) << text;
  }
}

// A glob may match a name that another command of the same text makes
// before the shell expands it (or after it, in a loop): what the disk shows
// while the command is judged is then not all the glob may become, and a
// place the command makes and moves into is judged from where it will be.
TEST_F(OptionValueGlobsTest, AGlobMayMatchWhatTheCommandItselfMakes) {
  struct Made {
    std::string name;      // what the maker makes, from the project root
    std::string consumer;  // a command whose glob then matches it
    // Where a consumer that moves stands, from the root: its reads are
    // judged from there (or it needs a person).
    std::string place = {};
  };
  const std::vector<Made> made = {
      {"of=/dev/sda", "dd if=/dev/zero of=/d?v/sda"},
      {"of=/dev/sda", "dd if=/dev/zero o[f]=/dev/sda"},
      {"zz", "cd z? && cat ../.env"},
      {"zz", "cd zz; cat ../.env", "zz"},
      {"zz/in", "cd z*/in && cat ../../.env"},
      {"--directory=o", "tar -cO --directory=[o] ../.env"},
      {"--chdir=output/r", "env --ch*=output/r rm -rf *"},
      {"sub/--reference=open", "cd sub && chmod -R * /"},
  };
  const std::vector<std::string> makers = {"mkdir -p -- {}", "install -d -- {}", "mkdir -p -- {} && touch {}/x",
                                           "cp -r output/real -- {}"};
  const std::vector<std::string> joins = {"{M}; {C}", "{M} && {C}", "for i in 1 2; do {C}; {M}; done",
                                          "x=$({M}); {C}", "{M} | {C}", "if {M}; then {C}; fi", "bash -c '{M}'; {C}"};
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261216);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(300, 30));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const rezu::ShellPathLookup plain(plain_.string());
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 8; ++round) {
    const Made& m = made[rng() % made.size()];
    std::string maker = makers[rng() % makers.size()];
    for (std::size_t at; (at = maker.find("{}")) != std::string::npos;) maker.replace(at, 2, m.name);
    std::string text = joins[rng() % joins.size()];
    text.replace(text.find("{M}"), 3, maker);
    text.replace(text.find("{C}"), 3, m.consumer);
    if (open_.check(text, &plain) != PolicyDecision::allow()) continue;
    const auto dirs = policy::working_directories(text, plain);
    if (m.place.empty() || std::find(dirs.begin(), dirs.end(), (plain_ / m.place).string()) == dirs.end()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": approved: " << text;
    }
  }
  // Making things and using them in everyday ways keeps running.
  for (std::string text : {"mkdir -p build; cd build; ls", "mkdir -p build && cd build && cmake ..",
                           "touch a.md; ls *.md", "mkdir -p out2 && cp list out2/", "rm -f output/*.o; make",
                           "echo 1 > /dev/null; ls output/*"}) {
    EXPECT_EQ(judge(plain_, text), PolicyDecision::allow()) << text;
  }
}
