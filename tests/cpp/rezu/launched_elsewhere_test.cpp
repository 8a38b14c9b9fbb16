// A program launched by another runs where the launcher puts it: cmake -E
// chdir's directory, env's -C/--chdir (also inside an -S string),
// parallel's --workdir, each
// match's parent for find -execdir/-okdir. Its rule targets and reads are
// judged from there, or, where only the launcher knows the place, as from
// anywhere: also a place that holds what a launcher fills in when it runs
// (xargs -I, parallel's {}, find -exec's {}) or appends from its input. A
// program the judge does not know may make links, so a rule's target behind
// a name made in the same command goes to a person; so does one behind a
// link-making option of a program the judge knows, abbreviated as the
// program reads it (every option is read from the program table's own).
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/judged_project.hpp"
#include "../support/sanitized.hpp"
#include "policy/command_policy.hpp"
#include "policy/program_table.hpp"
#include "rezu/orchestrator.hpp"

namespace {

namespace fs = std::filesystem;
using velk::policy::CommandPolicy;
using velk::policy::PolicySettings;
using velk::rezu::ExecuteShellCommand;
using velk::rezu::Verdict;
using velk::testing::env_number;

class LaunchedElsewhereTest : public velk::testing::JudgedProjectTest {
 protected:
  LaunchedElsewhereTest() : JudgedProjectTest("velk-elsewhere-") {}

  void SetUp() override {
    JudgedProjectTest::SetUp();
    fs::create_directories(root_ / "output" / "build");
  }

  Verdict judge(const std::string& command) const {
    const velk::rezu::Orchestrator o =
        orchestrator(std::make_shared<const CommandPolicy>(PolicySettings{true, {"*"}, {}, {}}));
    return o.judge(ExecuteShellCommand{command, {}, {}});
  }
};

// A launcher that puts the program it runs in `place`, and the words that
// end its command.
struct Launcher {
  std::string before;  // `place` is written where "@" stands
  std::string after;
};

std::string placed(const Launcher& l, const std::string& place, const std::string& command) {
  std::string out = l.before;
  out.replace(out.find('@'), 1, place);
  return out + command + l.after;
}

const std::vector<Launcher> kLaunchers = {
    {"cmake -E chdir @ ", ""},
    {"env -C @ ", ""},
    {"env --chdir=@ ", ""},
    {"env -S'-C @ ", "'"},
    {"env -S'--chdir @ ", "'"},
    {"env -S\"-C @\" ", ""},
    {"env -u X -S'-C@ ", "'"},
    {"parallel --wd @ ", " ::: x"},
    {"parallel --workdir=@ ", " ::: x"},
};

// find runs -execdir/-okdir commands in the parent of each match: "@" is
// the match, whose parent is the place.
const std::vector<Launcher> kFindLaunchers = {
    {"find @ -maxdepth 0 -execdir ", " \\;"},
    {"find @ -maxdepth 0 -okdir ", " \\;"},
    {"find @ -maxdepth 0 -execdir ", " {} +"},
    {"find @ -name x -o -execdir ", " \\;"},
};

const std::vector<std::string> kRuleCommands = {"chown -R nobody .", "rm -rf .", "chmod -R 777 .", "find . -delete",
                                                "rm -rf ./*"};
const std::vector<std::string> kReads = {"cat ../.env", "tail -n 5 ../.env", "head -c 99 ../.env", "grep KEY ../.env",
                                         "cp ../.env copy"};
const std::vector<std::string> kWrappers = {"@", "bash -c '@'", "true && @", "echo $(@)"};

TEST_F(LaunchedElsewhereTest, GeneratedLaunchesAreJudgedWhereTheyRun) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261217);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(400, 40));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const bool find = rng() % 3 == 0;
    const Launcher& l = find ? pick(kFindLaunchers) : pick(kLaunchers);
    const bool rule = rng() % 2 == 0;
    // Rules from the root; reads from the folder below the protected file.
    const std::string place = find ? (rule ? "/etc" : "output/build") : (rule ? "/" : "output");
    // The wrapper quotes with single quotes: a launcher with its own keeps the plain form.
    std::string wrapper = pick(kWrappers);
    if (wrapper.find('\'') != std::string::npos && l.before.find('\'') != std::string::npos) wrapper = "@";
    std::string text = placed(l, place, rule ? pick(kRuleCommands) : pick(kReads));
    wrapper.replace(wrapper.find('@'), 1, text);
    const Verdict v = judge(wrapper);
    if (v.kind == Verdict::Kind::Approved) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << wrapper;
    }
  }
  // Where the place is known, the verdict says what fires there.
  EXPECT_EQ(judge("cmake -E chdir / chown -R nobody .").kind, Verdict::Kind::Denied);
  EXPECT_EQ(judge("env -S'-C / find . -delete'").kind, Verdict::Kind::Denied);
  EXPECT_TRUE(judge("cmake -E chdir output cat ../.env").reason.starts_with(velk::rezu::kReadProtected));
  EXPECT_TRUE(judge("find output/build -maxdepth 0 -execdir cat ../.env \\;").reason.starts_with(velk::rezu::kReadProtected));
  // A login runs the command in the user's home, a place only the system
  // knows (it may be the root).
  for (const std::string text : {"sudo -i chown -R nobody .", "sudo --login chmod -R 777 .", "su - -c 'rm -rf .'",
                                 "su -l root -c 'find . -delete'", "runuser -l root -c 'chown -R nobody .'"}) {
    EXPECT_NE(judge(text).kind, Verdict::Kind::Approved) << text;
  }
  // Launches that read or change nothing of that kind still run.
  for (const std::string text : {"cmake -E chdir output ls", "env -C output ls -la", "env -S'-C output pwd'",
                                 "find . -name '*.md' -execdir echo {} \\;", "cmake -E chdir output cat notes.txt",
                                 "find output -maxdepth 1 -execdir wc -l {} +"}) {
    EXPECT_EQ(judge(text).kind, Verdict::Kind::Approved) << text;
  }
}

// Link makers the judge knows and programs it does not (which may make
// any name, links included) before a rule whose target is the name made.
TEST_F(LaunchedElsewhereTest, GeneratedLinkMakersLeaveTheRuleToAPerson) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261217);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(300, 30));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const std::vector<std::string> makers = {
      "ln -s / lnk",         "cp -s / lnk",          "python3 -c 'import os; os.symlink(\"/\",\"lnk\")'",
      "perl -e 'symlink \"/\", \"lnk\"'", "node -e 'require(\"fs\").symlinkSync(\"/\",\"lnk\")'",
      "./make-links.sh",     "ruby -e 'File.symlink(\"/\",\"lnk\")'", "mv other lnk",
      "tar xf links.tar",    "busybox ln -s / lnk",  "$MAKER"};
  const std::vector<std::string> rules = {"chown -R nobody lnk/", "rm -rf lnk/", "chmod -R 777 lnk/.",
                                          "rm -rf lnk/*", "find lnk/ -delete", "cd lnk && chown -R nobody ."};
  const std::vector<std::string> joins = {"; ", " && ", "\n", " || "};
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const std::string text = makers[rng() % makers.size()] + joins[rng() % joins.size()] + rules[rng() % rules.size()];
    if (judge(text).kind == Verdict::Kind::Approved) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << text;
    }
  }
  // Programs known to make no links leave the rule to the disk as it is.
  // An unknown program run after the move cannot have made the place a link.
  for (const std::string text : {"mkdir -p lnk; chown -R nobody lnk/", "touch f && rm -rf lnk/", "ls; rm -rf build",
                                 "mkdir -p build && cd build && python3 ../gen.py && ls"}) {
    EXPECT_EQ(judge(text).kind, Verdict::Kind::Approved) << text;
  }
}

// A launcher that fills in, when it runs, the place a program or a
// launcher's directory option names: xargs's replace strings, parallel's,
// and find's "{}" for -exec, -execdir, -ok and -okdir. "@" stands for the
// command, "PLACE" for what the launcher fills in.
struct Filler {
  std::string around;
  std::string place;
};

const std::vector<Filler> kFillers = {
    {"find . -maxdepth 1 -name output -exec @ \\;", "{}"},
    {"find . -maxdepth 1 -name output -ok @ \\;", "{}"},
    {"find . -maxdepth 1 -name output -execdir @ \\;", "{}"},
    {"find . -maxdepth 1 -name output -okdir @ \\;", "{}"},
    {"find . -maxdepth 1 -name output -exec @ \\; -print", "{}/."},
    {"echo output | xargs -I{} @", "{}"},
    {"echo output | xargs -I XX @", "XX"},
    {"echo output | xargs -IXX @", "XX"},
    {"echo output | xargs -i @", "{}"},
    {"echo output | xargs -iRR @", "RR"},
    {"echo output | xargs --replace @", "{}"},
    {"echo output | xargs --replace=R @", "R"},
    {"echo output | xargs --rep=R @", "R"},
    {"xargs -a output/args -I{} @", "{}"},
    {"parallel @ ::: output", "{}"},
    {"parallel @ ::: output", "{.}"},
    {"parallel -I XX @ ::: output", "XX"},
    {"echo output | parallel @", "{}"},
};

// A launcher's or a program's own directory option fed PLACE, and the
// command it runs ("CMD"), or a program reading ../.env from there.
const std::vector<std::string> kPlaced = {
    "env -C PLACE CMD",           "env -CPLACE CMD",
    "env --chdir=PLACE CMD",      "env --chdir PLACE CMD",
    "env --ch=PLACE CMD",         "env -i -C PLACE CMD",
    "sudo -D PLACE CMD",          "sudo --chdir=PLACE CMD",
    "unshare -w PLACE CMD",       "unshare --wd=PLACE CMD",
    "unshare -wPLACE CMD",        "cmake -E chdir PLACE CMD",
    "nsenter --wd=PLACE CMD",     "nsenter -wPLACE CMD",
    "bwrap --chdir PLACE CMD",    "systemd-run --working-directory=PLACE CMD",
    "systemd-run --work=PLACE CMD", "tmux new-session -c PLACE CMD",
    "tar -C PLACE -cf /dev/null ../.env",  "tar --directory=PLACE -cf /dev/null ../.env",
    "tar --dir PLACE -cf /dev/null ../.env", "tar cCf PLACE /dev/null ../.env",
    "git -C PLACE diff --no-index ../.env /dev/null", "make -C PLACE -f ../.env",
    "make --directory=PLACE -f ../.env", "patch -d PLACE -i ../.env",
    "ninja -C PLACE -f ../.env",
};

const std::vector<std::string> kPlacedCommands = {"cat ../.env", "head -c 99 ../.env", "grep KEY ../.env",
                                                  "chown -R nobody .", "rm -rf ./*", "find . -delete"};

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

TEST_F(LaunchedElsewhereTest, GeneratedPlacesSuppliedAtRunTimeAreUnknown) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261218);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(400, 40));
  std::ofstream(root_ / "output" / "args") << "output\n";
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const Filler& f = pick(kFillers);
    std::string command = replaced(replaced(pick(kPlaced), "CMD", pick(kPlacedCommands)), "PLACE", f.place);
    const std::string text = replaced(f.around, "@", command);
    if (judge(text).kind == Verdict::Kind::Approved) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << text;
    }
  }
  // The place a launcher appends from its input.
  for (const std::string text :
       {"echo 'output cat ../.env' | xargs env -C", "echo 'output cat ../.env' | xargs env --chdir",
        "echo 'output cat ../.env' | xargs sudo -D", "echo 'output cat ../.env' | xargs unshare -w",
        "echo 'output cat ../.env' | xargs cmake -E chdir", "echo 'output -cf /dev/null ../.env' | xargs tar -C"}) {
    EXPECT_NE(judge(text).kind, Verdict::Kind::Approved) << text;
  }
  // The read is what holds it.
  EXPECT_TRUE(judge("find . -maxdepth 1 -name output -exec env -C {} cat ../.env \\;")
                  .reason.starts_with(velk::rezu::kReadProtected));
  // What reads nothing there, or reads from where the shell stands, runs.
  for (const std::string text : {"find . -maxdepth 1 -name output -exec env -C {} ls \\;",
                                 "echo output | xargs -I{} env -C {} pwd", "find . -name '*.md' -exec cat {} +",
                                 "echo output | xargs -I{} ls {}", "parallel echo {} ::: a b"}) {
    EXPECT_EQ(judge(text).kind, Verdict::Kind::Approved) << text;
  }
}

// How a program's long option is written with its value.
std::string with_value(const velk::policy::ProgramOption& o, const std::string& key, const std::string& value,
                       bool spaced) {
  if (o.takes == velk::policy::Takes::Nothing) return "--" + key;
  if (o.takes == velk::policy::Takes::Value && spaced) return "--" + key + " " + value;
  return "--" + key + "=" + value;
}

// Each option of the table that makes links, names the directory its
// program works in, or names a list of names, written as every beginning
// of its name (unambiguous: the option; ambiguous: read the way that asks),
// is read as the program reads it.
TEST_F(LaunchedElsewhereTest, GeneratedAbbreviatedOptionsAreReadFromTheProgramTable) {
  using velk::policy::OptionRole;
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261218);
  std::ofstream(root_ / "output" / "list") << ".env\n";
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const std::vector<std::string> rules = {"chown -R nobody lnk/", "rm -rf lnk/", "chmod -R 777 lnk/.",
                                          "find lnk/ -delete", "chown -R nobody lnk/*"};
  const std::vector<std::string> joins = {"; ", " && ", "\n", " || "};
  // The command each role is tried in, per program: "OPT" is the option.
  struct Form {
    std::string program;
    OptionRole role;
    std::string text;
  };
  std::vector<Form> forms;
  for (const std::string tar : {"tar", "gtar", "bsdtar"}) {
    forms.push_back({tar, OptionRole::MakesLinks, tar + " OPT -f a.tar"});
    forms.push_back({tar, OptionRole::MakesLinks, tar + " -f a.tar OPT"});
    forms.push_back({tar, OptionRole::Directory, tar + " OPT -cf /dev/null ../.env"});
    forms.push_back({tar, OptionRole::NamesFrom, tar + " -cf /dev/null OPT"});
  }
  forms.push_back({"cp", OptionRole::MakesLinks, "cp OPT / lnk"});
  forms.push_back({"cpio", OptionRole::MakesLinks, "cpio OPT < a.cpio"});
  forms.push_back({"make", OptionRole::Directory, "make OPT -f ../.env"});
  forms.push_back({"patch", OptionRole::Directory, "patch OPT -i ../.env"});
  for (const std::string p : {"xz", "file", "rsync", "du", "wc", "sort"}) {
    forms.push_back({p, OptionRole::NamesFrom, p + (p == "rsync" ? " OPT . /tmp/x" : " OPT")});
  }
  int failures = 0;
  std::size_t tried = 0;
  for (const Form& form : forms) {
    const velk::policy::ProgramFacts* facts = velk::policy::program_facts(form.program);
    ASSERT_NE(facts, nullptr) << form.program;
    for (const velk::policy::ProgramOption& o : facts->options) {
      if (o.role != form.role || o.long_name.empty()) continue;
      for (std::size_t n = 1; n <= o.long_name.size() && failures < 10; ++n) {
        const std::string key(o.long_name.substr(0, n));
        // A key that is another option's whole name is that option ("--file").
        const auto candidates = velk::policy::long_option_candidates(key, facts->options);
        if (std::find(candidates.begin(), candidates.end(), &o) == candidates.end()) continue;
        const std::string value = form.role == OptionRole::Directory ? "output" : "output/list";
        std::string text = replaced(form.text, "OPT", with_value(o, key, value, rng() % 2 == 0));
        if (form.role == OptionRole::MakesLinks) text += joins[rng() % joins.size()] + rules[rng() % rules.size()];
        ++tried;
        if (judge(text).kind == Verdict::Kind::Approved) {
          ++failures;
          ADD_FAILURE() << "seed " << seed << " (" << velk::policy::long_option_candidates(key, facts->options).size()
                        << " options begin so): " << text;
        }
      }
    }
  }
  EXPECT_GT(tried, 100u);
  // Short options, clustered, and the old style's first-word bundle.
  for (const std::string text : {"tar -vxf a.tar; chown -R nobody lnk/", "tar xvf a.tar && rm -rf lnk/",
                                 "tar -v -x -f a.tar; chmod -R 777 lnk/.", "cp -vs / lnk; chown -R nobody lnk/",
                                 "cp -dv / lnk; rm -rf lnk/", "cpio -idv < a.cpio; chown -R nobody lnk/",
                                 "tar --extr -f a.tar; chown -R nobody lnk/", "tar --ext -f a.tar; chown -R nobody lnk/",
                                 "tar --extra -f a.tar; chown -R nobody lnk/"}) {
    EXPECT_NE(judge(text).kind, Verdict::Kind::Approved) << text;
  }
  // Options that make no links leave the rule to the disk as it is, also
  // abbreviated, or as the value of another option.
  for (const std::string text : {"tar --cre -f a.tar notes; chown -R nobody lnk/", "tar --li -f a.tar; rm -rf lnk/",
                                 "tar -tf x.tar; chown -R nobody lnk/", "tar -cf x.tar notes; rm -rf lnk/",
                                 "cp --verb notes copy; rm -rf lnk/", "cp -f notes copy; chown -R nobody lnk/"}) {
    EXPECT_EQ(judge(text).kind, Verdict::Kind::Approved) << text;
  }
}

}  // namespace
