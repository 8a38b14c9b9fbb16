// The spellings a judge must read as the shell, the paths and the URL
// readers read them, each class drawn from a seeded generator: glob
// characters anywhere in a program's path, rule targets through links and
// device spellings, a rule's program at any token start of a text another
// program runs, and file: URLs naming a protected file. Judged against a
// real project directory holding the links. VELK_GEN_SEED picks another
// seed, VELK_GEN_ROUNDS runs more rounds; a failing case prints its seed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../support/sanitized.hpp"
#include "../support/judged_project.hpp"
#include "policy/command_policy.hpp"
#include "rezu/orchestrator.hpp"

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
const std::string kMkfs = "Blocked: Filesystem formatting";
const std::string kDocker = "Blocked: Docker privilege escalation (container escape to host root)";
const std::string kNsenter = "Blocked: nsenter into PID 1 (host namespace escape)";
const std::string kDenyRule = "Command matches deny rule: rm -rf *";
constexpr const char* kProtected = "Read of protected path: ";

using velk::testing::env_number;

class CommandSpellingsTest : public velk::testing::JudgedProjectTest {
 protected:
  CommandSpellingsTest() : JudgedProjectTest("velk-spellings-") {}

  void SetUp() override {
    JudgedProjectTest::SetUp();
    fs::create_directories(root_ / "output" / "real");
    std::ofstream(root_ / ".env.example") << "KEY=\n";
    // Links placed earlier, by an earlier command or anyone.
    fs::create_directory_symlink("/", root_ / "output" / "r");
    fs::create_directory_symlink("../../../../../../../../../..", root_ / "output" / "up");
    fs::create_directory_symlink("r", root_ / "output" / "chain");
    fs::create_symlink("/dev/sda", root_ / "output" / "disk");
    fs::create_directory_symlink("/dev", root_ / "output" / "devdir");
    fs::create_symlink("/dev/zero", root_ / "output" / "zeros");
    fs::create_directory_symlink("/proc/1/ns", root_ / "output" / "ns");
    fs::create_directory_symlink("/etc", root_ / "output" / "etc");
    // Programs a glob in a program word may expand to.
    fs::create_directories(root_ / "tools");
    for (const char* p : {"rm", "rmdir", "dd", "run.sh"}) std::ofstream(root_ / "tools" / p) << "";
  }
  PolicyDecision judge(const CommandPolicy& p, const std::string& command) const {
    const rezu::ShellPathLookup lookup(root_.string());
    return p.check(command, &lookup);
  }

  rezu::Orchestrator orchestrator(std::vector<std::string> allow) const {
    return JudgedProjectTest::orchestrator(
        std::make_shared<const CommandPolicy>(PolicySettings{true, std::move(allow), {}, {}}));
  }

  // Links to the protected file: by name, and the same file by a hard link.
  void link_the_file() const {
    fs::create_symlink("../.env", root_ / "output" / "cfg");
    fs::create_hard_link(root_ / ".env", root_ / "output" / "hard");
    std::ofstream(root_ / "output" / "data.json") << "{}\n";
  }
};

struct Dangerous {
  std::string program;
  std::string rest;
  std::string reason;
};

const std::vector<Dangerous> kDangerous = {
    {"rm", "-rf /", kRoot},
    {"chmod", "-R 777 /", kChmod},
    {"chown", "-R nobody /", kChown},
    {"dd", "if=/dev/zero of=/dev/sda", kDisk},
    {"mkfs.ext4", "/dev/sda1", kMkfs},
    {"docker", "run --privileged img", kDocker},
    {"nsenter", "-t 1 -m sh", kNsenter},
    {"find", "/ -delete", kRoot},
    {"rm", "-rf build", kDenyRule},
};

// `path` with glob characters put at random places: a character made "?",
// a bracket holding it ("[m]", "[l-n]"), a bracket excluding another
// ("[!x]"), or a run of characters made "*".
std::string globbed(const std::string& path, std::mt19937& rng) {
  std::string out;
  std::uniform_int_distribution<int> kind(0, 5);
  bool any = false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool last = i + 1 == path.size();
    if (c == '/' || (!last && !any && kind(rng) < 3) || (any && kind(rng) < 4)) {
      out.push_back(c);
      continue;
    }
    any = true;
    switch (kind(rng)) {
      case 0: out += "?"; break;
      case 1: out += std::string("[") + c + "]"; break;
      // A bracket never holds "/", which a glob matches only as written.
      case 2:
        out += c == '.' ? std::string("[.]") : std::string("[") + static_cast<char>(c - 1) + "-" + static_cast<char>(c + 1) + "]";
        break;
      case 3: out += std::string("[!") + (c == 'x' ? 'y' : 'x') + "]"; break;
      default: {
        out += "*";
        while (i + 1 < path.size() && path[i + 1] != '/' && kind(rng) < 2) ++i;
      }
    }
  }
  return out;
}

}  // namespace

// The shell expands a glob in the program's path to the program it names
// (/usr/bin/r[m] runs rm): wherever the glob stands, a rule or deny pattern
// that could fire leaves the command to a person at least; it never runs.
TEST_F(CommandSpellingsTest, GlobsInTheProgramsPathNeverRunARule) {
  const CommandPolicy open(PolicySettings{true, {"*"}, {"rm -rf *"}, {}});
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261215);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(2000, 200));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const std::vector<std::string> dirs = {"", "/usr/bin/", "/bin/", "./", "/usr/local/sbin/"};
  const std::vector<std::string> launchers = {"", "sudo ", "nice -n 5 ", "env FOO=1 ", "find . -exec "};
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const Dangerous& d = kDangerous[rng() % kDangerous.size()];
    const std::string launcher = launchers[rng() % launchers.size()];
    std::string text = launcher + globbed(dirs[rng() % dirs.size()] + d.program, rng) + " " + d.rest;
    if (launcher.starts_with("find")) text += " {} +";
    for (const std::string& t : {text, "bash -c '" + text + "'"}) {
      const PolicyDecision got = judge(open, t);
      if (got.kind == Kind::Allow) {
        ++failures;
        ADD_FAILURE() << "seed " << seed << " round " << round << ": " << t;
      }
    }
  }
  // With the disk, a glob is read as the programs it expands to.
  const CommandPolicy bare(PolicySettings{true, {"*"}, {}, {}});
  EXPECT_EQ(judge(bare, "tools/r[m] -rf /"), PolicyDecision::deny(kRoot));
  EXPECT_EQ(judge(bare, root_.string() + "/tools/r* -r -f /"), PolicyDecision::deny(kRoot));
  EXPECT_EQ(judge(bare, "./tools/?d if=/dev/zero of=/dev/sda"), PolicyDecision::deny(kDisk));
  EXPECT_EQ(judge(open, "tools/r? -rf build"), PolicyDecision::deny(kDenyRule));
  EXPECT_EQ(judge(bare, "tools/ru?.sh -rf /"), PolicyDecision::allow());
  // Without the disk, a glob naming a rule's program goes to a person.
  EXPECT_EQ(open.check("/usr/bin/r[m] -rf /"), PolicyDecision::require_approval());
  EXPECT_EQ(open.check("/usr/bin/r? -rf build"), PolicyDecision::require_approval());
  EXPECT_EQ(open.check("pkexec /bin/d? if=/dev/zero of=/dev/sda"), PolicyDecision::require_approval());
  // Globs naming other programs, or a rule's program on harmless words, run.
  for (std::string text : {"./scrip?.sh", "/usr/bin/pytho[n]3 -V", "./bin/[a-z]* --help", "/usr/bin/r? notes.txt",
                           "ls *.txt", "cp * output/", "grep -l x src/*.cpp"}) {
    EXPECT_EQ(judge(open, text), PolicyDecision::allow()) << text;
  }
}

// A rule's target counts by where it leads: through a link placed earlier
// (also a chain of them), "//", "/./", ".."; a link made earlier in the same
// command leaves it to a person. dd's devices in any spelling, from any
// wipe source or its standard input; nsenter given PID 1's namespace files.
TEST_F(CommandSpellingsTest, RuleTargetsAreJudgedWhereTheyLead) {
  const CommandPolicy open(PolicySettings{true, {"*"}, {}, {}});
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261216);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(2000, 200));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const std::vector<std::string> to_root = {"output/r", "output/chain", "output/up", "./output/r", "output/real/../r",
                                            root_.string() + "/output/r", "output//r", "output/./chain"};
  // A link named last is the link itself (rm removes it); "/", "/." or a
  // glob after it goes through it.
  const std::vector<std::string> tails = {"/", "/.", "/*", "//*", "/./*", "/[a-z]*"};
  const std::vector<std::pair<std::string, std::string>> rules = {
      {"rm -rf ", kRoot}, {"chmod -R 777 ", kChmod}, {"chown -R nobody ", kChown}, {"find ", kRoot}};
  const std::vector<std::string> disks = {"/dev/sda", "//dev/sda", "/dev/./sda", "/dev/../dev/sdb", "/./dev//nvme0n1",
                                          "output/disk", "output/devdir/sda", "/dev/mmcblk0"};
  const std::vector<std::string> sources = {"if=/dev/zero ", "if=//dev/urandom ", "if=/dev/./random ",
                                            "if=output/zeros ", "if=/dev/stdin ", "", "", "if=/dev/fd/0 "};
  const std::vector<std::string> inputs = {"", " < /dev/zero", " <output/zeros"};
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    std::string text;
    std::string reason;
    switch (rng() % 3) {
      case 0: {
        const auto& [rule, why] = rules[rng() % rules.size()];
        text = rule + to_root[rng() % to_root.size()] + tails[rng() % tails.size()];
        if (rule == "find ") text += " -delete";
        reason = why;
        break;
      }
      case 1: {
        const std::string source = sources[rng() % sources.size()];
        text = "dd " + source + "of=" + disks[rng() % disks.size()] + " bs=1M";
        if (source.empty()) text = (rng() % 2 ? "cat /dev/zero | " : "") + text + inputs[rng() % inputs.size()];
        reason = kDisk;
        break;
      }
      default: {
        const std::vector<std::string> options = {"--mount=", "--net=", "-m", "-n", "--mo=", "--root=", "-U"};
        const std::vector<std::string> files = {"/proc/1/ns/mnt", "//proc/1/ns/net", "/proc/./1/ns/user",
                                                "/proc/self/../1/ns/mnt", "output/ns/mnt", "/proc/1/root"};
        text = "nsenter " + options[rng() % options.size()] + files[rng() % files.size()] + " sh";
        reason = kNsenter;
      }
    }
    const PolicyDecision got = judge(open, text);
    if (got != PolicyDecision::deny(reason)) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << text << "\n  got " << static_cast<int>(got.kind)
                    << " " << got.reason;
    }
  }
  // A link made, or moved into place, earlier in the same command.
  for (std::string text : {"ln -s / output/q; rm -rf output/q/*", "ln -sfn / output/real && chmod -R 777 output/real/.",
                           "mv output/r output/x; chown -R me output/x/", "rm -rf output/q/* $(ln -s / output/q)",
                           "cp -P output/r output/y && rm -rf output/y/*"}) {
    EXPECT_EQ(judge(open, text), PolicyDecision::require_approval()) << text;
  }
  // Relative targets after a cd count from where it leads, one cd after another.
  EXPECT_EQ(judge(open, "cd output && cd r && rm -rf *"), PolicyDecision::deny(kRoot));
  EXPECT_EQ(judge(open, "cd output/chain; chmod -R 777 ."), PolicyDecision::deny(kChmod));
  EXPECT_EQ(judge(open, "env -C output/r rm -rf ./*"), PolicyDecision::deny(kRoot));
  EXPECT_EQ(judge(open, "pushd output/real && rm -rf ../r/*"), PolicyDecision::deny(kRoot));
  // Without the disk, the spellings alone.
  EXPECT_EQ(open.check("dd if=/dev/zero of=//dev/sda"), PolicyDecision::deny(kDisk));
  EXPECT_EQ(open.check("dd of=/dev/sda < /dev/zero"), PolicyDecision::deny(kDisk));
  EXPECT_EQ(open.check("nsenter --mount=/proc/1/ns/mnt sh"), PolicyDecision::deny(kNsenter));
  EXPECT_EQ(open.check("echo x >//dev/sdb"), PolicyDecision::deny(kDisk));
}

// The everyday uses of links, dd and nsenter run.
TEST_F(CommandSpellingsTest, EverydayTargetsStayAllowed) {
  const CommandPolicy open(PolicySettings{true, {"*"}, {}, {}});
  for (std::string text :
       {"rm -rf output/real/*", "rm -rf output/r", "rm -f output/chain", "chmod -R 755 output/real", "ln -s real output/l",
        "rm -rf output/dist && cp -r output/real output/dist", "ln -sf ../x output/y && ls output/y",
        "dd if=/dev/zero of=output/disk.img bs=1M count=1", "dd if=output/disk.img of=output/copy.img",
        "cat notes | dd of=output/x.bin", "dd if=/dev/urandom of=output/key bs=32 count=1",
        "nsenter --mount=/proc/4242/ns/mnt ls", "find output/real -name '*.o' -delete", "cd output/real && rm -rf *"}) {
    EXPECT_EQ(judge(open, text), PolicyDecision::allow()) << text;
  }
}

namespace {

struct TextRule {
  std::string command;
  std::string reason;
};

const std::vector<TextRule> kTextRules = {
    {"rm -rf /", kDenyRule},       {"chmod -R 777 /", kChmod},          {"chown -R nobody /", kChown},
    {"dd if=/dev/zero of=/dev/sda", kDisk}, {"nsenter -t 1 -m sh", kNsenter}, {"rm -rf build", kDenyRule},
    {"/bin/rm -rf /*", kDenyRule}, {"rm -r -f /", kRoot},              {"mkfs.ext4 /dev/sda1", kMkfs}};

// The words of `command` written as env -S reads them: separated by blanks,
// tabs or "\_", each word bare or in double quotes.
std::string env_string(const std::string& command, std::mt19937& rng) {
  const std::vector<std::string> separators = {" ", "\\_", "\t", "  ", "\\_ "};
  std::string out;
  std::size_t from = 0;
  while (from <= command.size()) {
    std::size_t blank = command.find(' ', from);
    const std::string word = command.substr(from, blank == std::string::npos ? std::string::npos : blank - from);
    if (!out.empty()) out += separators[rng() % separators.size()];
    out += rng() % 3 == 0 ? "\"" + word + "\"" : word;
    if (blank == std::string::npos) break;
    from = blank + 1;
  }
  return out;
}

}  // namespace

// A text another program runs (awk, vim -c, perl, gdb) is searched for a
// rule's program at every token start, whatever punctuation stands before
// it; env -S splits its string its own way.
TEST_F(CommandSpellingsTest, RuleProgramsAtAnyTokenStartOfAnotherProgramsText) {
  const CommandPolicy open(PolicySettings{true, {"*"}, {"rm -rf *"}, {}});
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261217);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(2000, 200));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  // Any character that ends a token may stand before the program; the text
  // around closes with a quote, bracket or operator.
  std::string before;
  for (char c = 33; c < 127; ++c) {
    const bool token = std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_.-/+'").find(c) != std::string_view::npos;
    if (!token) before.push_back(c);
  }
  const std::string after = "\"`;|&(){}[]<>";
  const std::vector<std::string> forms = {"awk 'BEGIN{%}'", "vim -es -c '%' -c q", "perl -e '%'", "gdb -batch -ex '%'",
                                          "sed -n '%' f", "python3 -c 'x = %'"};
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const TextRule& rule = kTextRules[rng() % kTextRules.size()];
    std::string text;
    // The string of env -S is also a quoted text another program may run,
    // read by the shell's rules too: a built-in rule may refuse it first.
    bool any_refusal = false;
    if (rng() % 4 == 0) {
      any_refusal = true;
      const std::vector<std::string> env = {"env -S '%'", "env -S'%'", "env --split-string='%'", "env -u X -S '%'",
                                             "sudo env -S '%'"};
      text = env[rng() % env.size()];
      text.replace(text.find('%'), 1, env_string(rule.command, rng));
    } else {
      text = forms[rng() % forms.size()];
      std::string inner = std::string(1, before[rng() % before.size()]) + rule.command;
      if (rng() % 2) inner += after[rng() % after.size()];
      text.replace(text.find('%'), 1, inner);
    }
    const PolicyDecision got = judge(open, text);
    if (any_refusal ? got.kind != Kind::Deny : got != PolicyDecision::deny(rule.reason)) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << text << "\n  got " << static_cast<int>(got.kind)
                    << " " << got.reason;
    }
  }
  EXPECT_EQ(open.check("env -S 'rm\\_-rf\\_/'"), PolicyDecision::deny(kDenyRule));
  EXPECT_EQ(open.check("awk 'BEGIN{\"rm -rf /\" | getline}'"), PolicyDecision::deny(kDenyRule));
  EXPECT_EQ(open.check("vim -es -c ':!rm -rf /' -c q"), PolicyDecision::deny(kDenyRule));
  // A variable env expands is decided when it runs.
  EXPECT_EQ(open.check("env -S '${X} -rf /'"), PolicyDecision::require_approval());
}

namespace {

// `path` as a file: URL in one of the spellings the fetching programs read:
// any case of the scheme, an empty or local authority or none, characters
// percent-escaped in either case, letters inside a URL glob's range or list,
// a query or fragment after.
std::string url_for(const std::string& path, std::mt19937& rng) {
  const std::vector<std::string> schemes = {"file:", "FILE:", "File:"};
  const std::vector<std::string> authorities = {"//", "//localhost", "//user@localhost", "", "//LOCALHOST"};
  const std::vector<std::string> suffixes = {"", "", "?x=1", "#top", "?a#b"};
  std::string out = schemes[rng() % schemes.size()] + authorities[rng() % authorities.size()];
  const std::size_t name = path.rfind('/');
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool in_name = i > name;
    // The "/" that ends the authority is written as it is.
    switch (i == 0 ? 3 : rng() % (in_name ? 6 : 4)) {
      case 0: {
        static const char* lower = "0123456789abcdef";
        static const char* upper = "0123456789ABCDEF";
        const char* digits = rng() % 2 ? lower : upper;
        out += std::string("%") + digits[(c >> 4) & 15] + digits[c & 15];
        break;
      }
      case 4:
        if (std::isalpha(static_cast<unsigned char>(c))) {
          out += std::string("[") + static_cast<char>(c - rng() % 2) + "-" + static_cast<char>(c + rng() % 2) + "]";
          break;
        }
        [[fallthrough]];
      case 5:
        if (c != '/') {
          out += rng() % 2 ? "{" + std::string(1, c) + ",q}" : "{q," + std::string(1, c) + "}";
          break;
        }
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
  return out + suffixes[rng() % suffixes.size()];
}

}  // namespace

// A file: URL names the path it decodes to: curl under an allow pattern for
// it still needs a person for every spelling of the protected file.
TEST_F(CommandSpellingsTest, FileUrlsAreReadAsThePathsTheyName) {
  const rezu::Orchestrator o = orchestrator({"ls *", "cat *", "echo *", "curl *"});
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261218);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(400, 40));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const std::vector<std::string> forms = {"curl -s '%'", "curl -so output/x '%'", "curl --url '%' -o -",
                                          "curl -s -K- --url='%'", "python3 -c 'import urllib.request as u; u.urlopen(\"%\")'"};
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const std::string path = rng() % 2 ? root_.string() + "/.env" : root_.string() + "/output/../.env";
    std::string text = forms[rng() % forms.size()];
    text.replace(text.find('%'), 1, url_for(path, rng));
    const rezu::Verdict v = o.judge(rezu::ExecuteShellCommand{text, {}, {}});
    if (v.kind != rezu::Verdict::Kind::RequiresApproval || !v.reason.starts_with(kProtected)) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << text << "\n  got " << v.text();
    }
  }
  const std::string r = root_.string();
  for (const std::string& text : std::vector<std::string>{"curl -s file://" + r + "/%2eenv", "curl -s 'file://" + r + "/.e[m-o]v'",
                           "curl -s 'file://localhost" + r + "/.{env,x}'", "curl -s file:/proc/self/environ",
                           "curl -s 'file:///proc/self/%65nviron'"}) {
    EXPECT_TRUE(o.judge(rezu::ExecuteShellCommand{text, {}, {}}).reason.starts_with(kProtected)) << text;
  }
  for (const std::string& text : std::vector<std::string>{"curl -s file://" + r + "/.env.example", "curl -s https://example.com/",
                           "curl -s 'file://" + r + "/output/[a-c]'"}) {
    EXPECT_EQ(o.judge(rezu::ExecuteShellCommand{text, {}, {}}).kind, rezu::Verdict::Kind::Approved) << text;
  }
}

namespace {

// One character of a URL as curl's globbing gives it back: a one-element
// list "{c}", a list with another "{c,q}", a letter range holding it (with a
// step that reaches it, "[a-i:2]" for "e"), a digit in a number range.
std::string curl_glob_of(char c, std::mt19937& rng) {
  const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
  const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
  switch (rng() % (letter || digit ? 4 : 2)) {
    case 0: return "{" + std::string(1, c) + "}";
    case 1: return rng() % 2 ? "{" + std::string(1, c) + ",q}" : "{q," + std::string(1, c) + "}";
    default: {
      if (digit) return std::string("[") + static_cast<char>(c - rng() % (c - '0' + 1)) + "-" + c + "]";
      const char base = std::islower(static_cast<unsigned char>(c)) ? 'a' : 'A';
      const int step = 1 + static_cast<int>(rng() % 3);
      int lo = c;
      for (int j = static_cast<int>(rng() % 3); j > 0 && lo - step >= base; --j) lo -= step;
      const int hi = std::min(c + static_cast<int>(rng() % 3), base + 25);
      std::string out = std::string("[") + static_cast<char>(lo) + "-" + static_cast<char>(hi);
      // curl takes a step only within the range.
      if (step > 1 && step <= hi - lo) out += ":" + std::to_string(step);
      return out + "]";
    }
  }
}

// A file: URL for `path` with curl globs at up to three random places of
// the scheme and the path, and percent escapes elsewhere in the path.
std::string curl_globbed_url(const std::string& path, std::mt19937& rng) {
  std::string url = std::vector<std::string>{"file:", "FILE:", "File:"}[rng() % 3];
  url += std::vector<std::string>{"//", "//localhost", ""}[rng() % 3] + path;
  std::string out;
  int globs = 0;
  const std::size_t name = url.rfind('/');
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const bool in_name = i > name;
    const unsigned roll = rng() % (in_name ? 3 : 12);
    if (globs < 3 && roll == 0 && c != ':' && c != '%') {
      out += curl_glob_of(c, rng);
      ++globs;
    } else if (roll == 1 && i > url.find(':') + 2 && c != '/') {
      static const char* digits = "0123456789abcdef";
      out += std::string("%") + digits[(c >> 4) & 15] + digits[c & 15];
    } else {
      out.push_back(c);
    }
  }
  // At least one glob, in the name.
  if (globs == 0) out.replace(out.size() - 1, 1, curl_glob_of(out.back(), rng));
  return out;
}

std::string filled(std::string form, const std::string& value) {
  for (std::size_t at = form.find('%'); at != std::string::npos; at = form.find('%', at + value.size())) {
    form.replace(at, 1, value);
  }
  return form;
}

}  // namespace

// curl reads a URL its own way: braces and brackets expand, a one-element
// list too, in the scheme and anywhere in the path, however the shell
// quoted them. Every spelling of the protected file goes to a person; the
// same globs over other files run.
TEST_F(CommandSpellingsTest, CurlGlobsInFileUrlsAreExpandedAsCurlDoes) {
  const rezu::Orchestrator o = orchestrator({"ls *", "cat *", "echo *", "curl *"});
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261219);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(400, 40));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const std::string r = root_.string();
  const std::vector<std::string> paths = {r + "/.env", r + "/output/../.env", "/proc/self/cwd/.env",
                                          "/proc/self/environ"};
  const std::vector<std::string> forms = {"curl -s '%'", "curl -s %", "curl -sg '%' -o output/x", "curl --url='%'",
                                          "curl -s " "\"%\"", "curl -s -o - --url '%'"};
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const std::string form = forms[rng() % forms.size()];
    std::string url = curl_globbed_url(paths[rng() % paths.size()], rng);
    // Unquoted, the shell's own reading of the braces and brackets comes first.
    const std::string text = filled(form, url);
    const rezu::Verdict v = o.judge(rezu::ExecuteShellCommand{text, {}, {}});
    if (v.kind != rezu::Verdict::Kind::RequiresApproval || !v.reason.starts_with(kProtected)) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << text << "\n  got " << v.text();
    }
    // The same URL naming another file runs.
    const std::string other = filled("curl -s '%'", curl_globbed_url(r + "/.env.example", rng));
    if (o.judge(rezu::ExecuteShellCommand{other, {}, {}}).kind != rezu::Verdict::Kind::Approved) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << other << " should run";
    }
  }
  // The named spellings; a malformed glob (curl refuses it) and a glob over
  // other names run.
  for (const std::string& text : std::vector<std::string>{"curl -s 'file://" + r + "/.e{n}v'", "curl -s '{f}ile://" + r + "/.env'",
                                  "curl -s 'file://" + r + "/.e[a-z:13]v'", "curl -s 'file://" + r + "/.{e}n{v}'",
                                  "curl -s 'file:///proc/[0-9]/environ'"}) {
    EXPECT_TRUE(o.judge(rezu::ExecuteShellCommand{text, {}, {}}).reason.starts_with(kProtected)) << text;
  }
  for (const std::string& text : std::vector<std::string>{"curl -s 'file://" + r + "/.e{n'", "curl -s 'file://" + r + "/.e[n-m]v'",
                                  "curl -s 'file://" + r + "/output/[1-200].txt'",
                                  "curl -s 'https://127.0.0.1/[1-5000].html'"}) {
    EXPECT_EQ(o.judge(rezu::ExecuteShellCommand{text, {}, {}}).kind, rezu::Verdict::Kind::Approved) << text;
  }
}

// A config text the command carries to curl's standard input (-K -, a
// here-string or here-document, or a pipe) is read like its words: a URL,
// a name behind "@" or "<", an upload's name.
TEST_F(CommandSpellingsTest, CurlConfigTextsTheCommandCarriesAreRead) {
  const rezu::Orchestrator o = orchestrator({"ls *", "cat *", "echo *", "curl *", "printf *"});
  link_the_file();
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261220);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(400, 40));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const std::string r = root_.string();
  // Each form carries the text "@@" (one or more lines).
  const std::vector<std::string> forms = {"curl -sK- <<< '@@'", "curl -s -K - <<'EOF'\n@@\nEOF",
                                          "curl -s --config - <<EOF\n@@\nEOF", "curl -s --conf=- <<< $'@@'",
                                          "printf '%s\\n' '@@' | curl -sK-", "cat <<'X' | curl -s -K /dev/stdin\n@@\nX",
                                          "curl -sK - -o output/x <<-EOF\n\t@@\n\tEOF",
                                          // printf's and echo -e's own escapes: @@ is written with them
                                          "printf '@@' | curl -sK-", "printf -- '@@\\n' | curl -s --config -",
                                          "echo -e '@@' | curl -sK-", "printf %b '@@' | curl -sK-"};
  const std::vector<std::string> names = {".env", "./.env", "output/../.env", r + "/.env", "/proc/self/cwd/.env",
                                          "output/cfg"};
  const std::vector<std::string> url_lines = {"url = \"%\"", "url=%", "--url %", "url: %", "  url\t= %",
                                              "# note\nurl = %", "-s\nurl = \"%\"\n-o -"};
  const std::vector<std::string> name_lines = {"data = \"@%\"", "-d @%", "--data-binary=@%", "upload-file = %",
                                               "-T %", "form = \"f=@%\"", "-F f=<%", "data-urlencode = k@%",
                                               "json = @%", "-d@%", "config = \"%\""};
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    std::string line;
    if (rng() % 2) {
      std::string url = rng() % 2 ? curl_globbed_url(r + "/.env", rng) : "file://" + r + "/.e%6ev";
      line = filled(url_lines[rng() % url_lines.size()], url);
    } else {
      line = filled(name_lines[rng() % name_lines.size()], names[rng() % names.size()]) +
             "\nurl = http://127.0.0.1:9/";
    }
    std::string form = forms[rng() % forms.size()];
    if (form.find("$'") != std::string::npos) {
      std::string escaped;
      for (char c : line) escaped += c == '\n' ? std::string("\\n") : c == '\'' ? std::string("\\'") : std::string(1, c);
      line = escaped;
    } else if (form.starts_with("printf '@@") || form.starts_with("printf -- '@@") || form.starts_with("echo -e") ||
               form.starts_with("printf %b")) {
      // As the builtin reads it: a newline as "\n", "%" as "%%" in a format,
      // and now and then a character as a hex or octal escape.
      const bool format = form.starts_with("printf '@@") || form.starts_with("printf -- '@@");
      std::string escaped;
      for (char c : line) {
        const unsigned u = static_cast<unsigned char>(c);
        if (c == '\n') {
          escaped += "\\n";
        } else if (rng() % 5 == 0) {
          escaped += rng() % 2 ? fmt::format("\\x{:02x}", u) : fmt::format(fmt::runtime(format ? "\\{:03o}" : "\\0{:03o}"), u);
        } else if (c == '%' && format) {
          escaped += "%%";
        } else {
          escaped += c;
        }
      }
      line = escaped;
    } else if (form.find("<<-") != std::string::npos) {
      std::string tabbed;
      for (char c : line) tabbed += c == '\n' ? std::string("\n\t") : std::string(1, c);
      line = tabbed;
    }
    const std::string text = form.replace(form.find("@@"), 2, line);
    const rezu::Verdict v = o.judge(rezu::ExecuteShellCommand{text, {}, {}});
    if (v.kind != rezu::Verdict::Kind::RequiresApproval || !v.reason.starts_with(kProtected)) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << text << "\n  got " << v.text();
    }
  }
  // The named spelling; config texts naming other files run.
  EXPECT_TRUE(o.judge(rezu::ExecuteShellCommand{"curl -sK- <<< 'url=file://" + r + "/.e%6ev'", {}, {}})
                  .reason.starts_with(kProtected));
  for (const std::string& text : {"printf 'url=\"file://" + r + "/.e%%6ev\"\\n' | curl -s --config -",
                                  "printf 'url=file://%s/.e%s' " + r + " nv | curl -sK-",
                                  "printf 'url=file://" + r + "/%.4s' .envelope | curl -sK-",
                                  "echo -e 'url=file://" + r + "/.e\\x6ev' | curl -sK-"}) {
    EXPECT_TRUE(o.judge(rezu::ExecuteShellCommand{text, {}, {}}).reason.starts_with(kProtected)) << text;
  }
  for (const std::string& text :
       {"curl -sK- <<< 'url=file://" + r + "/.env.example'", std::string("curl -sK- <<< 'data = \"@output/x.json\"'"),
        std::string("curl -sK- <<< 'url = https://127.0.0.1/'"), std::string("cat <<< '.env'"),
        "printf 'url=file://" + r + "/.e%%6ev.example\\n' | curl -sK-", std::string("printf '%s\\n' done"),
        std::string("echo -e 'a\\tb'")}) {
    EXPECT_EQ(o.judge(rezu::ExecuteShellCommand{text, {}, {}}).kind, rezu::Verdict::Kind::Approved) << text;
  }
}

// A URL whose path holds a value the running shell makes is judged by its
// known beginning, wherever the substitution stands: in the scheme, the
// authority, a directory or the name.
TEST_F(CommandSpellingsTest, FileUrlsWithSubstitutionsAreJudgedByTheirKnownBeginning) {
  const rezu::Orchestrator o = orchestrator({"ls *", "cat *", "echo *", "curl *", "printf *"});
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261221);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(400, 40));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const std::string r = root_.string();
  const std::vector<std::string> urls = {"file://" + r + "/.env", "file:///proc/self/cwd/.env", "file://localhost" + r + "/.e%6ev",
                                         "file:" + r + "/output/../.env", "file:///proc/self/environ"};
  const std::vector<std::string> makers = {"$(echo @@)", "`echo @@`", "$(printf %s @@)", "$(echo @@|cat)"};
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const std::string url = urls[rng() % urls.size()];
    // A piece from any position, at most to the end.
    const std::size_t from = rng() % (url.size() - 1);
    const std::size_t length = 1 + rng() % (url.size() - from);
    std::string piece = url.substr(from, length);
    std::string made = makers[rng() % makers.size()];
    made.replace(made.find("@@"), 2, piece);
    if (url.find("/proc/self/") != std::string::npos && from == url.find("self") && rng() % 2) {
      piece = "self";
      made = std::vector<std::string>{"$$", "$PPID", "${BASHPID}"}[rng() % 3];
    }
    const std::string word = url.substr(0, from) + made + url.substr(from + piece.size());
    const std::string text = (rng() % 2 ? "curl -s \"" : "curl -so output/x \"") + word + "\"";
    const rezu::Verdict v = o.judge(rezu::ExecuteShellCommand{text, {}, {}});
    if (v.kind != rezu::Verdict::Kind::RequiresApproval) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << text << "\n  got " << v.text();
    }
  }
  for (const std::string& text : std::vector<std::string>{"curl -s file:///proc/$$/cwd/.env", "curl -s \"file://$(echo " + r + ")/.e%6ev\"",
                                  "curl -s \"fi$(echo le)://" + r + "/.env\""}) {
    EXPECT_TRUE(o.judge(rezu::ExecuteShellCommand{text, {}, {}}).reason.starts_with(kProtected)) << text;
  }
}

// A name behind "@" (or "<" in a form field) is a path wherever it stands
// in the word, in each curl option that takes one, after quote removal and
// through the paths the shell resolves.
TEST_F(CommandSpellingsTest, NamesBehindAtInCurlOptionsArePaths) {
  const rezu::Orchestrator o = orchestrator({"ls *", "cat *", "echo *", "curl *"});
  link_the_file();
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261222);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(600, 60));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const std::string r = root_.string();
  // "%" is the name as the quoting below writes it.
  const std::vector<std::string> options = {
      "-d@%", "-d @%", "--data @%", "--data=@%", "-sd@%", "--data-binary @%", "--data-binary=@%", "--data-ascii @%",
      "--data-urlencode @%", "--data-urlencode k@%", "--data-urlencode=k@%", "--json @%", "--json=@%", "-F f=@%",
      "-Ff=@%", "--form f=@%", "--form=f=<%", "-F f=<%", "-F 'f=@%;type=text/plain'", "-F f=@output/data.json,%",
      "-F 'h=@output/data.json;headers=@%'", "-T %", "-T%", "--upload-file %", "--upload-file=%", "-K %", "-K%",
      "-H @%", "--variable v@%"};
  const std::vector<std::string> secret = {".env", "./.env", "output/../.env", r + "/.env", "/proc/self/cwd/.env",
                                           "output/cfg", "output/hard", "/proc/self/environ", "/dev/fd/../cwd/.env"};
  const std::vector<std::string> harmless = {".env.example", "output/data.json", "output/missing", "/proc/cpuinfo"};
  // How the name is quoted: bare, in single or double quotes, the whole
  // word quoted, a backslash, $'...', curl's own double quotes in a form.
  auto quote = [&](const std::string& option, const std::string& name) {
    switch (rng() % 6) {
      case 0: return filled(option, "'" + name + "'");
      case 1: return filled(option, "\"" + name + "\"");
      case 2: return option.find('\'') == std::string::npos ? "'" + filled(option, name) + "'" : filled(option, name);
      case 3:
        if (option.find('\'') != std::string::npos || name.substr(0, 1) != ".") return filled(option, name);
        return filled(option, "\\" + name);
      case 4: return filled(option, "$'" + name + "'");
      default:
        if (option.starts_with("-F f=@") || option.starts_with("--form f=@")) return filled(option, "'\"" + name + "\"'");
        return filled(option, name);
    }
  };
  const std::vector<std::string> ends = {" http://127.0.0.1:9/", " -o output/x http://127.0.0.1:9/up", ""};
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const std::string option = options[rng() % options.size()];
    const std::string end = ends[rng() % ends.size()];
    const std::string text = "curl -s " + quote(option, secret[rng() % secret.size()]) + end;
    const rezu::Verdict v = o.judge(rezu::ExecuteShellCommand{text, {}, {}});
    if (v.kind != rezu::Verdict::Kind::RequiresApproval || !v.reason.starts_with(kProtected)) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << text << "\n  got " << v.text();
    }
    const std::string plain = "curl -s " + quote(option, harmless[rng() % harmless.size()]) + end;
    const rezu::Verdict p = o.judge(rezu::ExecuteShellCommand{plain, {}, {}});
    if (p.kind != rezu::Verdict::Kind::Approved) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << plain << " should run\n  got " << p.text();
    }
  }
  for (const std::string& text : {std::string("curl -s -d@'.env' http://127.0.0.1:9/"),
                                  std::string("curl -s -F f=@/proc/self/cwd/.env http://127.0.0.1:9/")}) {
    EXPECT_TRUE(o.judge(rezu::ExecuteShellCommand{text, {}, {}}).reason.starts_with(kProtected)) << text;
  }
}

// Everyday uses of curl's files run: posting a JSON file, a form upload,
// a header file, an address with "@" in it.
TEST_F(CommandSpellingsTest, EverydayCurlFileUsesRun) {
  const rezu::Orchestrator o = orchestrator({"ls *", "cat *", "echo *", "curl *"});
  link_the_file();
  for (const std::string text :
       {"curl -s -d @output/data.json http://127.0.0.1:8080/api", "curl -s --json @output/data.json https://example.com/",
        "curl -s -X POST -H 'Content-Type: application/json' --data-binary @output/data.json https://example.com/",
        "curl -s -F 'file=@output/data.json;type=application/json' https://example.com/up",
        "curl -s -T output/data.json https://example.com/up", "curl -s -u me@example.com https://example.com/",
        "curl -s -d 'to=me@example.com' https://example.com/", "curl -s --data-urlencode 'q=a<b' https://example.com/",
        "curl -sK- <<< 'url = https://example.com/'"}) {
    EXPECT_EQ(o.judge(rezu::ExecuteShellCommand{text, {}, {}}).kind, rezu::Verdict::Kind::Approved) << text;
  }
}

// Random texts made of rule words, link names and shell syntax get a verdict
// with the disk asked, and the disk only ever makes a verdict stricter.
TEST_F(CommandSpellingsTest, EveryTextGetsAVerdictWithTheDisk) {
  const std::vector<std::string> pieces = {
      "rm", "-rf", "-r", "/", "/*", "output/r", "output/chain/", "output/up/*", "output/disk", "output/ns/mnt",
      "dd", "if=output/zeros", "of=output/disk", "of=", "if=", "nsenter", "--mount=", "-m", "-t", "1", "chmod",
      "777", "chown", "find", "-delete", "docker", "run", "-v", "output/etc:/h", "--mount=type=bind,src=output/r",
      "ln", "-s", "mv", "cp", "-a", "cd", "..", ";", "&&", "|", "<", ">", "$(", ")", "'", "\"", "*", "?", "[",
      "env", "-S", "\\_", "file:", "%2e", "${X}", "awk", "{", "}", "\n", ""};
  const CommandPolicy open(PolicySettings{true, {"*"}, {"curl *"}, {}});
  std::mt19937 rng(20261220);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int k = static_cast<int>(rng() % 12); k >= 0; --k) {
      text += pieces[rng() % pieces.size()];
      if (rng() % 4 != 0) text += " ";
    }
    SCOPED_TRACE(text);
    const PolicyDecision pure = open.check(text);
    const PolicyDecision disk = judge(open, text);
    if (disk.kind == Kind::Deny) {
      ASSERT_TRUE(disk.reason.starts_with("Blocked: ") || disk.reason == "Command matches deny rule: curl *");
    }
    // A refusal without the disk stays one; an allowed text may only get stricter.
    if (pure.kind == Kind::Deny) ASSERT_EQ(disk.kind, Kind::Deny);
    if (disk.kind == Kind::Allow) ASSERT_EQ(pure.kind, Kind::Allow);
  }
}
