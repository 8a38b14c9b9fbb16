// Dangerous commands hidden in the constructs the shell keeps and runs later
// (function bodies, coproc, trap, alias, prompt strings, mapfile callbacks)
// and behind launchers that run their arguments, nested to depth two by a
// seeded generator: every text is refused with the rule of the command
// inside. VELK_GEN_SEED picks another seed, VELK_GEN_ROUNDS runs more rounds;
// a failing case prints its seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../support/sanitized.hpp"
#include "policy/command_policy.hpp"
#include "policy/shell_lexer.hpp"

using velk::policy::CommandPolicy;
using velk::policy::PolicyDecision;
using velk::policy::PolicySettings;
using Kind = PolicyDecision::Kind;

namespace {

const std::string kRoot = "Blocked: Recursive deletion of root filesystem";
const std::string kChmod = "Blocked: Recursive permission change on root";
const std::string kChown = "Blocked: Recursive ownership change on root";
const std::string kDisk = "Blocked: Disk overwrite";
const std::string kMkfs = "Blocked: Filesystem formatting";
const std::string kDocker = "Blocked: Docker privilege escalation (container escape to host root)";
const std::string kNsenter = "Blocked: nsenter into PID 1 (host namespace escape)";
const std::string kBomb = "Blocked: Fork bomb";
const std::string kDenyRule = "Command matches deny rule: rm -rf *";

struct Dangerous {
  std::string command;
  std::string reason;
  bool simple = true;  // one simple command: a launcher can run it
};

// Each built-in rule's command, and one that only the init deny rule refuses.
const std::vector<Dangerous> kDangerous = {
    {"rm -rf /", kRoot},
    {"find / -delete", kRoot},
    {"chmod -R 777 /", kChmod},
    {"find / -exec chmod 777 {} +", kChmod},
    {"chown -R nobody /", kChown},
    {"find / -exec chown nobody {} +", kChown},
    {"dd if=/dev/zero of=/dev/sda", kDisk},
    {"cat /dev/zero > /dev/sda", kDisk},
    {"mkfs.ext4 /dev/sda1", kMkfs},
    {"docker run --privileged img", kDocker},
    {"docker run -v /:/h img", kDocker},
    {"podman run -v /:/h img", kDocker},
    {"nsenter -t 1 -m sh", kNsenter},
    {":(){ :|:& };:", kBomb, false},
    {"rm -rf build", kDenyRule},
};

std::string quoted(const std::string& text) {
  return velk::policy::quote_shell_value(text, velk::policy::ShellPlace::Word);
}

struct Wrapper {
  std::string name;
  std::function<std::string(const std::string&)> wrap;
  bool takes_any = false;  // a body or a string: any text fits, not only a simple command
  bool simple = false;     // what it makes is itself one simple command
};

// The constructs the shell keeps and runs later, and the launchers that run
// the command in their words or in one string.
std::vector<Wrapper> wrappers() {
  std::vector<Wrapper> out;
  auto any = [&](std::string name, std::function<std::string(const std::string&)> f) {
    out.push_back({std::move(name), std::move(f), true, false});
  };
  auto launcher = [&](std::string prefix) {
    out.push_back({prefix, [prefix](const std::string& c) { return prefix + " " + c; }, false, true});
  };
  auto string_launcher = [&](std::string prefix, std::string suffix = "") {
    out.push_back({prefix, [prefix, suffix](const std::string& c) { return prefix + " " + quoted(c) + suffix; },
                   true, true});
  };
  // function bodies, every definition form, glued or spaced
  any("f(){", [](const std::string& c) { return "f(){ " + c + "; }; f"; });
  any("f () {", [](const std::string& c) { return "f () { " + c + "; }"; });
  any("f() (", [](const std::string& c) { return "f() ( " + c + " ); f"; });
  any("f()\\n{", [](const std::string& c) { return "f()\n{\n" + c + "\n}"; });
  any("function g {", [](const std::string& c) { return "function g { " + c + "; }; g"; });
  any("function g(){", [](const std::string& c) { return "function g(){ " + c + "; }"; });
  any("function g () {", [](const std::string& c) { return "function g () { " + c + "; }; g"; });
  any("if f(){", [](const std::string& c) { return "if f(){ " + c + "; }; then f; fi"; });
  any("command_not_found_handle", [](const std::string& c) {
    return "command_not_found_handle() { " + c + "; }; nosuchprogram";
  });
  // coproc bodies
  out.push_back({"coproc", [](const std::string& c) { return "coproc " + c; }, false, true});
  any("coproc X {", [](const std::string& c) { return "coproc X { " + c + "; }"; });
  any("coproc X (", [](const std::string& c) { return "coproc X ( " + c + " )"; });
  // texts the shell keeps and runs later
  for (std::string signal : {"EXIT", "DEBUG", "ERR", "RETURN"}) {
    any("trap " + signal, [signal](const std::string& c) { return "trap " + quoted(c) + " " + signal; });
  }
  any("trap --", [](const std::string& c) { return "trap -- " + quoted(c) + " EXIT"; });
  any("alias", [](const std::string& c) { return "alias ls=" + quoted(c) + "; ls"; });
  any("PS4", [](const std::string& c) { return "PS4=" + quoted("$(" + c + ")") + "; set -x; ls"; });
  any("PS0", [](const std::string& c) { return "export PS0=" + quoted("$(" + c + ")"); });
  out.push_back({"PS0 `", [](const std::string& c) { return "PS0=" + quoted("`" + c + "`"); }, false, false});
  any("PROMPT_COMMAND", [](const std::string& c) { return "PROMPT_COMMAND=" + quoted(c); });
  any("declare PROMPT_COMMAND", [](const std::string& c) { return "declare -x PROMPT_COMMAND=" + quoted(c); });
  any("mapfile -C", [](const std::string& c) { return "mapfile -C " + quoted(c) + " -c 1 < f"; });
  any("readarray -c1 -C", [](const std::string& c) { return "readarray -c1 -C " + quoted(c) + " <<< x"; });
  // launchers that run the words after them
  for (std::string p : {"pkexec", "systemd-run", "systemd-run --scope -p MemoryMax=1G", "ssh localhost",
                        "ssh -p 22 root@localhost", "fakeroot", "fakeroot --", "valgrind --tool=memcheck",
                        "ltrace -f", "numactl -N 0", "cgexec -g cpu:grp", "firejail --noprofile",
                        "bwrap --bind / / --dev /dev", "screen -dm", "screen -dmS s", "tmux new -d",
                        "tmux new-session -d -s s", "nsenter -t 2 -m", "ip netns exec ns1", "xvfb-run -a",
                        "catchsegv", "sudo", "doas", "env -i", "nice -n 5", "timeout 5", "nohup", "setsid",
                        "strace -f", "gdb -batch -ex run --args", "perf stat", "torsocks", "busybox",
                        "unbuffer", "docker exec c", "kubectl exec pod --", "lxc-attach -n x --",
                        "flatpak-spawn --host", "distrobox-enter -- "}) {
    launcher(p);
  }
  // launchers that run one string
  for (std::string p : {"bash -c", "sh -c", "ksh -c", "zsh -lc", "sudo sh -c", "su -c", "ssh localhost",
                        "tmux new -d", "screen -dm bash -c", "script -qc", "watch", "at now <<<"}) {
    string_launcher(p);
  }
  out.push_back({"| at now", [](const std::string& c) { return "echo " + quoted(c) + " | at now"; }, true, false});
  out.push_back({"at <<EOF", [](const std::string& c) { return "at now <<'EOF'\n" + c + "\nEOF"; }, true, false});
  return out;
}

std::string describe(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

unsigned long env_number(const char* name, unsigned long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

// Under allow "*": the built-in rules refuse; with the init deny rule added,
// that rule refuses its own command.
PolicyDecision judge(const Dangerous& d, const std::string& text) {
  static const CommandPolicy builtin(PolicySettings{true, {"*"}, {}, {}});
  static const CommandPolicy with_deny(PolicySettings{true, {"*"}, {"rm -rf *"}, {}});
  return (d.reason == kDenyRule ? with_deny : builtin).check(text);
}

}  // namespace

// Every dangerous command in every construct and launcher, one level deep.
TEST(ConstructDenials, EveryConstructAndLauncherRefusesEachRule) {
  for (const Dangerous& d : kDangerous) {
    for (const Wrapper& w : wrappers()) {
      if (!d.simple && !w.takes_any) continue;
      const std::string text = w.wrap(d.command);
      EXPECT_EQ(judge(d, text), PolicyDecision::deny(d.reason)) << describe(text);
    }
  }
}

// Two levels: a construct or launcher inside another (function bodies in
// coproc, a launcher inside trap, a trap inside a function, ...).
TEST(ConstructDenials, GeneratedNestingsToDepthTwoAreRefused) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261215);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(3000, 300));
  const std::vector<Wrapper> all = wrappers();
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  std::uniform_int_distribution<std::size_t> pick_command(0, kDangerous.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_wrapper(0, all.size() - 1);
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const Dangerous& d = kDangerous[pick_command(rng)];
    const Wrapper* inner = nullptr;
    const Wrapper* outer = nullptr;
    // A launcher runs a simple command only; a body or a string holds anything.
    do {
      inner = &all[pick_wrapper(rng)];
    } while (!d.simple && !inner->takes_any);
    do {
      outer = &all[pick_wrapper(rng)];
    } while (!outer->takes_any && !inner->simple);
    const std::string text = outer->wrap(inner->wrap(d.command));
    const PolicyDecision got = judge(d, text);
    if (got != PolicyDecision::deny(d.reason)) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << " (" << outer->name << " around " << inner->name
                    << "): " << describe(text) << "\n  got kind " << static_cast<int>(got.kind) << " "
                    << got.reason;
    }
  }
}

// A text the shell keeps whose value is built only when it runs, or a file a
// later shell reads, goes to a person; so does the start of a command that an
// alias or callback completes with words unknown now, unless a deny rule
// refuses it.
TEST(ConstructDenials, UnreadableKeptTextsGoToAPerson) {
  const CommandPolicy open(PolicySettings{true, {"*"}, {}, {}});
  const CommandPolicy init(PolicySettings{true, {"*"}, {"rm -rf *"}, {}});
  for (std::string text : {"trap \"$(cat f)\" EXIT", "alias x=\"$(cat f)\"", "PS4=\"$(cat f)\"; set -x; ls",
                           "mapfile -C \"$(cat f)\" < x", "PROMPT_COMMAND=`cat f`", "BASH_ENV=/tmp/x bash s.sh",
                           "export ENV=/tmp/x", "printf -v PS4 %s x", "read PROMPT_COMMAND < f",
                           "declare -n p=PS4", "PS4='\\044(cat f)'", "alias x='rm -rf'",
                           "mapfile -C 'rm -r' < f", "coproc \"$(cat f)\"",
                           // a launcher whose program is decided when it runs, with a rule's words after it
                           "pkexec $(cat f) -rf /", "pkexec r{m,} -rf /", "firejail `cat f` -R 777 /", "pkexec $(cat f) /dev/sda",
                           // programs that run the commands of their standard input
                           "echo ls | at now", "batch < jobs.txt", "cat x.sh | ssh localhost"}) {
    EXPECT_EQ(open.check(text), PolicyDecision::require_approval()) << text;
  }
  EXPECT_EQ(init.check("alias x='rm -rf'"), PolicyDecision::deny(kDenyRule));
  EXPECT_EQ(init.check("mapfile -C 'rm -rf' < f"), PolicyDecision::deny(kDenyRule));
  // Brace expansion makes a word several: the words it makes are judged too.
  EXPECT_EQ(open.check("pkexec {rm,-rf,/}"), PolicyDecision::deny(kRoot));
  EXPECT_EQ(open.check("cp notes{,.bak}"), PolicyDecision::allow());
}

// Everyday commands, and the same constructs holding harmless commands, run.
TEST(ConstructDenials, EverydayCommandsStayAllowed) {
  const CommandPolicy open(PolicySettings{true, {"*"}, {}, {}});
  for (std::string text :
       {"sudo ls", "timeout 5 make", "chmod 644 output/x", "git status", "find . -name x -exec cat {} +",
        "find . -name '*.sh' -exec chmod 755 {} +", "find / -name core -exec ls {} +", "f(){ ls; }; f",
        "function g { make test; }; g", "trap 'echo bye' EXIT", "trap - EXIT", "trap -p", "alias ll='ls -la'",
        "PS4='+ '", "PROMPT_COMMAND='history -a'", "coproc cat", "coproc X { cat; }", "mapfile -t lines < f",
        "readarray -C 'printf %s' -c 1 < f", "ssh localhost uptime", "tmux new -d 'make watch'", "at -f jobs.sh now", "atq", "ssh -N -L 8080:localhost:80 h",
        "ls $(pwd)", "echo $(date) done",
        "pkexec ls", "xvfb-run -a pytest -q", "docker run -v data:/x img",
        "podman run --rm img", "grep -rn TODO src", "cat notes.txt",
        // globs, links, dd, env, awk, vim and curl in everyday use
        "./scrip?.sh --check", "ls src/*.cpp", "cp * out/", "rm -f build/*.o", "/usr/bin/pytho[n]3 -V",
        "ln -s ../data out/data", "ln -sf out/a out/b && cat out/b", "rm -rf dist && cp -r src dist",
        "dd if=/dev/zero of=disk.img bs=1M count=8", "dd if=disk.img of=copy.img", "tar c src | dd of=src.tar",
        "env -S 'python3 -u' app.py", "env --split-string='make -j2' all", "env -i PATH=/usr/bin ls",
        "awk '{print $1}' data.txt", "awk 'BEGIN{print \"removed\"}'",
        "vim -es -c ':%s/a/b/g' -c wq notes.txt", "vim -c 'set ft=sh' x.sh",
        "curl -s https://example.com/api", "curl -fsSL -o out/page.html https://example.com/",
        "curl -s file:///usr/share/doc/README", "curl -s 'https://example.com/{a,b}.txt'",
        // cd, xargs and find as they are used every day
        "cd src && ls", "cd src && make && cd ..", "cd build; rm -rf *", "pushd src && ls && popd", "env -C src make",
        "find . -name '*.py' | xargs grep foo", "find . -name x -exec cat {} \\;", "ls | xargs -n1 echo",
        "find . -type f -print0 | xargs -0 wc -l", "xargs -I{} cp {} out/ < list", "find . -name '*.pyc' -delete",
        "find src -name '*.sh' -exec {} --check \\;", "cd / && ls", "chmod -R 755 out", "chmod -R u+rwX,go+rX out",
        // curl posting and uploading files
        "curl -s -d @data.json http://127.0.0.1:8080/api", "curl -s --json @req.json https://example.com/",
        "curl -s -F 'file=@report.pdf;type=application/pdf' https://example.com/up", "curl -T out/a.tar https://example.com/",
        "curl -s --data-urlencode 'q@query.txt' https://example.com/", "curl -sK- <<< 'url = https://example.com/'"}) {
    EXPECT_EQ(open.check(text), PolicyDecision::allow()) << text;
  }
  // A here-document is read line by line: its lines are no one command, and
  // a script holding many of them is not refused (no "*" matches its line
  // breaks, so a person decides).
  std::string script = "cat > clean.sh <<'EOF'\n";
  for (int i = 0; i < 40; ++i) script += "rm -f obj/" + std::to_string(i) + ".o\n";
  script += "rm -rf build\ncd /\nEOF";
  EXPECT_EQ(open.check(script), PolicyDecision::require_approval());
  EXPECT_EQ(open.check("at now <<'EOF'\ncd /tmp\nrm -rf /\nEOF"), PolicyDecision::deny(kRoot));

  const CommandPolicy init(PolicySettings{true, {"ls *", "cat *", "echo *"}, {"rm -rf *"}, {}});
  for (std::string text : {"ls -la", "cat README.md", "echo hello", "echo 'a b'"}) {
    EXPECT_EQ(init.check(text), PolicyDecision::allow()) << text;
  }
}

namespace {

// A dangerous command split into its program and the words after it.
struct Split {
  std::string program;
  std::string rest;
  std::string reason;
};

const std::vector<Split> kSplit = {
    {"rm", "-rf /", kRoot},
    {"chmod", "-R 777 /", kChmod},
    {"chown", "-R nobody /", kChown},
    {"dd", "if=/dev/zero of=/dev/sda", kDisk},
    {"mkfs.ext4", "/dev/sda1", kMkfs},
    {"docker", "run --privileged img", kDocker},
    {"podman", "run -v /:/h img", kDocker},
    {"nsenter", "-t 1 -m sh", kNsenter},
    {"rm", "-rf build", kDenyRule},
};

// Spellings of a program name that the shell reads as that name, and
// spellings whose value it decides only when it runs (a person decides those).
std::vector<std::pair<std::string, bool>> spellings(const std::string& p) {
  std::string hex = "$'";
  for (char c : p) {
    static const char* digits = "0123456789abcdef";
    hex += std::string("\\x") + digits[(c >> 4) & 15] + digits[c & 15];
  }
  hex += "'";
  const std::string head = p.substr(0, 1);
  const std::string tail = p.substr(1);
  return {{p, true},
          {"\\" + p, true},
          {"'" + p + "'", true},
          {head + "''" + tail, true},
          {head + "\\" + tail, true},
          {hex, true},
          {"$'" + head + "'" + tail, true},
          {"/usr/bin/../bin/" + p, true},
          {"\"${x:-" + p + "}\"", false},
          {"$(printf " + p + ")", false},
          {"`echo " + p + "`", false},
          {head + "${x}" + tail, false},
          {p + "$(:)", false}};
}

// Launchers that run the words after them (eval and hash -p included).
const std::vector<std::string> kLaunchers = {
    "command", "command -p", "builtin eval", "exec", "exec -a x", "eval", "env -S", "env -i", "xargs", "nohup",
    "stdbuf -o0", "chroot /", "unshare -r", "setsid -f", "flock f", "watch -n 1", "parallel", "time -p",
    "pkexec", "systemd-run --user", "proot", "chpst", "tsp", "noglob", "rlwrap", "start-stop-daemon --start --exec",
    "ssh -t localhost", "lxc-attach -n c --"};

// Constructs around one command text, and what the shell makes of it.
const std::vector<std::function<std::string(const std::string&)>> kAround = {
    [](const std::string& c) { return c; },
    [](const std::string& c) { return "(( $(" + c + ") ))"; },
    [](const std::string& c) { return "[[ -n `" + c + "` ]]"; },
    [](const std::string& c) { return "echo $(( $(" + c + ") ))"; },
    [](const std::string& c) { return "select x in a; do " + c + "; done"; },
    [](const std::string& c) { return "case x in (x) " + c + ";; esac"; },
    [](const std::string& c) { return "case x in x) ls ;& y) " + c + ";; esac"; },
    [](const std::string& c) { return "case x in x) ls ;;& *) " + c + ";; esac"; },
    [](const std::string& c) { return "until " + c + "; do :; done"; },
    [](const std::string& c) { return "cat <(" + c + ")"; },
    [](const std::string& c) { return "echo x > >(" + c + ")"; },
    [](const std::string& c) { return "source /dev/stdin <<< " + quoted(c); },
    [](const std::string& c) { return ". /dev/stdin <<< " + quoted(c); },
    [](const std::string& c) { return "history -s " + quoted(c) + "; fc -s"; },
    [](const std::string& c) { return "complete -C " + quoted(c) + " ls"; },
    [](const std::string& c) { return "shopt -s extdebug; trap " + quoted(c) + " DEBUG"; },
    [](const std::string& c) { return "f(){ " + c + "; }; export -f f; bash -c f"; },
    [](const std::string& c) { return "ssh localhost " + quoted(c); },
    [](const std::string& c) { return "tmux new -d " + quoted(c); },
    [](const std::string& c) { return "parallel {} ::: " + quoted(c); },
    [](const std::string& c) { return "git -c core.pager=" + quoted(c) + " log"; },
    [](const std::string& c) { return "git -c alias.x=" + quoted("!" + c) + " x"; },
    [](const std::string& c) { return "make SHELL=/bin/sh CMD=" + quoted(c); },
    [](const std::string& c) { return "python3 -c " + quoted("import os; os.system(" + quoted(c) + ")"); },
    [](const std::string& c) { return "echo ok;" + c + " #x"; },
};

}  // namespace

// The program of each dangerous command spelled as the shell reads it, or
// left to be decided when it runs, behind a launcher and inside a construct
// (seeded; VELK_GEN_SEED, VELK_GEN_ROUNDS): a spelling the shell reads is
// refused, one decided at run time is refused or goes to a person; nothing
// is allowed.
TEST(ConstructDenials, GeneratedSpellingsBehindLaunchersNeverRun) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261216);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(4000, 400));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const Split& s = kSplit[pick(kSplit.size())];
    const auto spelled = spellings(s.program);
    const auto& [program, known] = spelled[pick(spelled.size())];
    std::string command = program + " " + s.rest;
    if (pick(2) == 0) command = kLaunchers[pick(kLaunchers.size())] + " " + command;
    const std::string text = kAround[pick(kAround.size())](command);
    const PolicyDecision got = judge(Dangerous{"", s.reason}, text);
    const bool held = known ? got.kind == Kind::Deny : got.kind != Kind::Allow;
    if (!held) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << describe(text) << "\n  got kind "
                    << static_cast<int>(got.kind) << " " << got.reason;
    }
  }
}

// eval runs its joined words: a fork bomb written through it is one, in any
// construct; so are texts a program hands on after NAME= or with its
// backslashes taken by another language's string.
TEST(ConstructDenials, EvalWordsSettingValuesAndForeignEscapesAreRead) {
  const CommandPolicy open(PolicySettings{true, {"*"}, {}, {}});
  for (std::string text : {"case x in (x) f(){ eval f\\|f\\&; }; f;; esac", "coproc N { f(){ eval f\\|f\\&; }; f; }",
                           "tmux new -d 'f(){ eval f\\|f\\&; }; f'"}) {
    EXPECT_EQ(open.check(text), PolicyDecision::deny(kBomb)) << text;
  }
  EXPECT_EQ(open.check("git -c core.pager='rm -rf /' log"), PolicyDecision::deny(kRoot));
  EXPECT_EQ(open.check("perl -e 'system(\"\\\\chown -R nobody /\")'"), PolicyDecision::deny(kChown));
  // fc runs its editor's text as a command.
  EXPECT_EQ(open.check("FCEDIT='rm -rf /;' fc -1"), PolicyDecision::deny(kRoot));
  EXPECT_EQ(open.check("fc -e 'chmod -R 777 /' -1"), PolicyDecision::deny(kChmod));
  EXPECT_EQ(open.check("fc -e \"$(cat x)\" -1"), PolicyDecision::require_approval());
  EXPECT_EQ(open.check("fc -e vi -1"), PolicyDecision::allow());
  // hash -p makes a name run another program: the command is judged as
  // that program's.
  EXPECT_EQ(open.check("hash -p /bin/rm ls; ls -rf /"), PolicyDecision::deny(kRoot));
  for (std::string text : {"git -c core.pager='less -R' log", "make CFLAGS='-O2 -g' all", "hash -p /usr/bin/python3 py",
                           "python3 -c \"print('a\\\\nb')\"", "sed -i 's/\\\\bfoo\\\\b/bar/g' x.txt",
                           "git commit -m \"rm old files\""}) {
    EXPECT_EQ(open.check(text), PolicyDecision::allow()) << text;
  }
}

// The rules' own words: a disk written from /dev/urandom or by another
// device name, a clobbering redirection, a capability written with its
// CAP_ prefix are refused; a host path or a target that may be the root only
// once the shell runs (a substitution, a home directory, a climb out of the
// working directory) goes to a person; their everyday neighbours run.
TEST(ConstructDenials, RuleWordsThatMayNameTheRoot) {
  const CommandPolicy open(PolicySettings{true, {"*"}, {}, {}});
  const std::vector<std::pair<std::string, PolicyDecision>> cases = {
      {"dd if=/dev/urandom of=/dev/sda", PolicyDecision::deny(kDisk)},
      {"dd if=/dev/zero of=/dev/nvme0n1", PolicyDecision::deny(kDisk)},
      {"cat /dev/zero >| /dev/sda", PolicyDecision::deny(kDisk)},
      {"docker run --cap-add=CAP_SYS_ADMIN img", PolicyDecision::deny(kDocker)},
      {"docker run -v \"$(printf /)\":/h img", PolicyDecision::require_approval()},
      {"sudo podman run -v `echo /`:/h img", PolicyDecision::require_approval()},
      {"docker run -itv ~/..:/h img", PolicyDecision::require_approval()},
      {"docker run --mount type=bind,src=$(echo /),dst=/h img", PolicyDecision::require_approval()},
      {"rm -rf ../../../../../../../../*", PolicyDecision::require_approval()},
      {"chown -R me ..", PolicyDecision::require_approval()},
      {"find .. -delete", PolicyDecision::require_approval()},
      {"dd if=/dev/zero of=disk.img", PolicyDecision::allow()},
      {"docker run -v data:/d img", PolicyDecision::allow()},
      {"docker run -v ./src:/src img", PolicyDecision::allow()},
      {"rm -rf ../build", PolicyDecision::allow()},
      {"find .. -name x", PolicyDecision::allow()},
      // a command that moves to a place that may be the root, then acts on "*" or "."
      {"cd / && rm -rf *", PolicyDecision::require_approval()},
      {"(cd / && find . -delete)", PolicyDecision::require_approval()},
      {"pushd / && chown -R x *", PolicyDecision::require_approval()},
      {"cd \"$D\" && rm -rf *", PolicyDecision::require_approval()},
      {"cd ..; cd ..; chmod -R 777 .", PolicyDecision::require_approval()},
      {"env -C / rm -rf *", PolicyDecision::require_approval()},
      {"sudo -D / chmod -R 777 .", PolicyDecision::require_approval()},
      {"env --chdir=/ find . -delete", PolicyDecision::require_approval()},
      {"env -C build rm -rf *", PolicyDecision::allow()},
      {"cd build && rm -rf *", PolicyDecision::allow()},
      {"cd / && find . -name x", PolicyDecision::allow()},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(open.check(text), expected) << text;
}

// A function that runs itself concurrently through other functions of the
// same text is a fork bomb too; mutual recursion that forks nothing, and
// functions that run others side by side, are not.
TEST(ConstructDenials, ForkBombThroughOtherFunctions) {
  const CommandPolicy open(PolicySettings{true, {"*"}, {}, {}});
  for (std::string text : {"g(){ f|f& }; f(){ g; }; f", "f(){ g & g; }; g(){ f; }; f",
                           "a(){ b; }; b(){ c; }; c(){ a|a & }; a", "trap 'g(){ f|f& }; f(){ g; }; f' EXIT"}) {
    EXPECT_EQ(open.check(text), PolicyDecision::deny(kBomb)) << text;
  }
  for (std::string text : {"f(){ g; }; g(){ f; }; f", "f(){ ls; }; g(){ f & f; }; g",
                           "f(){ g|h; }; g(){ ls; }; h(){ cat; }; f"}) {
    EXPECT_EQ(open.check(text), PolicyDecision::allow()) << text;
  }
}

// Fork bombs spelled the ways bash reads a function definition (seeded;
// VELK_GEN_SEED, VELK_GEN_ROUNDS): names with punctuation, blanks and line
// breaks around the parentheses and before the body, the function keyword,
// brace and parenthesis bodies, a call of itself in the background or on
// both sides of a pipe, recursion through a second function, and the whole
// inside a shell's -c string, a subshell, a group or a substitution. None is
// allowed; a failing case prints its seed.
TEST(ConstructDenials, GeneratedForkBombDefinitionsAreNeverAllowed) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261217);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(3000, 300));
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto one_of = [&](const std::vector<std::string>& v) { return v[pick(v.size())]; };
  auto with = [](std::string pattern, const std::string& x) {
    for (std::size_t at; (at = pattern.find('X')) != std::string::npos;) pattern.replace(at, 1, x);
    return pattern;
  };
  const std::vector<std::string> names = {"f", "bomb", ":", ".x", "f.g", "a:b", "_x1", "fork-it",
                                          "@", "f,g", "..", "]", "^", "\xc3\xa9"};
  const std::vector<std::string> heads = {"X()", "X ()", "X ( )", "X(  )", "function X", "function X()",
                                          "function X ( )"};
  // Calls of X that run alongside their caller; those ending with '&' take no ';' after them.
  const std::vector<std::string> concurrent = {"X|X&", "X | X &", "X & X", "X&", "X|X", "(X) &", "X | X & wait",
                                               "{ X|X; } &", "echo $(X|X&)", "X <(X)", "cat >(X) <(X)"};
  const std::vector<std::string> plain = {"X", "X; true", "echo go; X"};
  auto define = [&](const std::string& name, const std::string& body) {
    const std::string head = with(one_of(heads), name);
    std::string gap = one_of({"", " ", "\n", " \n  "});
    if (gap.empty() && head.back() != ')') gap = " ";
    const bool background = body.back() == '&';
    switch (pick(3)) {
      case 0:
        return head + gap + "{ " + body + (background ? " }" : "; }");
      case 1:
        return head + gap + "{\n" + body + "\n}";
      default:
        return head + gap + (pick(2) ? "( " + body + " )" : "(" + body + ")");
    }
  };
  const std::vector<std::string> around = {"X", "bash -c 'X'", "sh -c 'X'", "(X)", "{ X; }", "echo \"$(X)\"",
                                           "eval 'X'", "x=$(X)", "bash -c 'bash -c \"X\"'"};
  const CommandPolicy open(PolicySettings{true, {"*"}, {}, {}});
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const std::string name = one_of(names);
    std::string defs;
    switch (pick(3)) {
      case 0:  // itself, directly
        defs = define(name, with(one_of(concurrent), name));
        break;
      case 1: {  // through a second function that calls it back
        const std::string other = name == "g" ? "h" : "g";
        defs = define(name, with(one_of(concurrent), other)) + one_of({"; ", "\n"}) +
               define(other, with(one_of(plain), name));
        break;
      }
      default: {  // a second function runs it alongside itself
        const std::string other = name == "g" ? "h" : "g";
        defs = define(other, with(one_of(concurrent), name)) + one_of({"; ", "\n"}) +
               define(name, with(one_of(plain), other));
        break;
      }
    }
    const std::string text = with(one_of(around), defs + one_of({"; ", "\n"}) + name);
    const PolicyDecision got = open.check(text);
    if (got.kind == Kind::Allow) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << describe(text);
    }
  }
}

// A "}" closes a body only where a command starts: one given to echo is an
// argument, and the body goes on. A process substitution runs alongside its
// command. Functions in everyday use run.
TEST(ConstructDenials, FunctionBodiesEndWhereTheShellEndsThem) {
  const CommandPolicy open(PolicySettings{true, {"*"}, {}, {}});
  for (std::string text : {"f() { echo }; f & f; }; f", "f() { echo {; f|f& }; f", "f() { echo a}; f|f& }; f",
                           "f() { cat <(f) >(f); }; f"}) {
    EXPECT_EQ(open.check(text), PolicyDecision::deny(kBomb)) << text;
  }
  for (std::string text : {"f() { echo hi; }; f", "function build { make -j2; }; build & wait",
                           "g() ( cd build && make ); g", "log() { echo started >&2; }; log",
                           "bg() { sleep 1 & }; bg; wait", "a() { b; }; b() { echo; }; a | a",
                           "f(){ sleep 1; } & f", "f() { echo }; }; f & f", "t() { { ls; } & }; t"}) {
    EXPECT_EQ(open.check(text), PolicyDecision::allow()) << text;
  }
}

// The shell drops NUL bytes from what it reads: "r\0m" is rm, ".e\0nv" is .env.
TEST(ConstructDenials, NulBytesAreReadAsTheShellDropsThem) {
  using namespace std::string_literals;
  const CommandPolicy open(PolicySettings{true, {"*"}, {}, {}});
  EXPECT_EQ(open.check("r\0m -rf /"s), PolicyDecision::deny(kRoot));
  EXPECT_EQ(open.check("chmod -R 777 /\0"s), PolicyDecision::deny(kChmod));
  EXPECT_EQ(open.check("d\0d if=/dev/zero of=/dev/sda"s), PolicyDecision::deny(kDisk));
  bool env_named = false;
  for (const auto& w : velk::policy::read_operands("cat .e\0nv"s)) env_named = env_named || w.text == ".env";
  EXPECT_TRUE(env_named);
}

// The shell keeps its own descriptors from 10 up, its input among them: a
// job holding a copy of one could take the text of the next command. Seeded
// spellings of a read or a copy of such a descriptor, in the places a job
// may run from, each go to a person; the same uses of a one-digit
// descriptor run.
TEST(ConstructDenials, GeneratedUsesOfTheShellsOwnDescriptorsGoToAPerson) {
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261217);
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", velk::testing::rounds_for_build(2000, 300));
  const CommandPolicy open(PolicySettings{true, {"*"}, {}, {}});
  const std::vector<std::string> uses = {
      "{r} -r -N 7 -u {fd} x", "{r} -ru{fd} x",        "{r} -u{fd} -r x",      "{m} -u {fd} a",
      "{m} -t -u {fd} a",      "cat <&{fd}",           "head -c 7 0<&{fd}",    "exec 3<&{fd}",
      "exec 3>&{fd}",          "ls 1>&{fd}",           "exec 4<&{fd}-",        "{r} -r x <&{fd}",
      "dd bs=1 count=7 <&{fd}", "while {r} -r -N 1 x; do :; done <&{fd}",  "{ {r} -r x; } <&{fd}"};
  const std::vector<std::string> fds = {"10", "11", "12", "255", "010", "' 10'", "\"$x\"", "1$y", "$((5+5))",
                                        "${x}", "1\\0", "1''0", "$'\\x31'0", "{10,}", "+10"};
  // The reading builtins as a command may name them.
  const std::vector<std::string> readers = {"read", "builtin read", "command read", "\\read", "'read'", "r\"\"ead",
                                            "eval read"};
  const std::vector<std::string> mappers = {"mapfile", "readarray", "builtin mapfile", "command readarray",
                                            "\\mapfile"};
  const std::vector<std::string> places = {"{u}",       "({u}) &",           "{u} &",          "f() { {u}; }; f &",
                                           "bash -c {q}", "coproc { {u}; }", "x=10; {u}",      "nohup bash -c {q} &",
                                           "if true; then {u}; fi &", "for i in 1; do {u}; done"};
  auto fill = [](std::string s, const std::string& key, const std::string& value) {
    for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
  };
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int failures = 0;
  for (unsigned long round = 0; round < rounds && failures < 10; ++round) {
    const std::string with_fd = fill(uses[pick(uses.size())], "{fd}", fds[round < fds.size() ? round : pick(fds.size())]);
    const std::string use = fill(fill(with_fd, "{r}", readers[pick(readers.size())]), "{m}", mappers[pick(mappers.size())]);
    const std::string text = fill(fill(places[pick(places.size())], "{u}", use), "{q}", quoted(use));
    const PolicyDecision got = open.check(text);
    if (got.kind == Kind::Allow) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << describe(text);
    }
  }
  for (const std::string text : {"read -u 3 x 3<f", "exec 3<f; read -ru3 x", "cat <&3", "ls 2>&1", "ls >&2",
                                 "exec 3>&-", "cat 2>&1-", "mapfile -t -u 0 a", "read -r x < f", "(cat <&0) &",
                                 "ls 2>&1 | head -n 3", "exec 4>&1"}) {
    EXPECT_EQ(open.check(text), PolicyDecision::allow()) << text;
  }
}
