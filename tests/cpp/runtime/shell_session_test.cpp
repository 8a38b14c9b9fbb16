// Persistent shells through the pool: real /bin/bash processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.hpp"
#include "events/store/sqlite.hpp"
#include "runtime/shell_session.hpp"
#include "engine/tool_args.hpp"
#include "../support/judged_project.hpp"
#include "../support/sanitized.hpp"
#include "tools_support.hpp"

using namespace velk;
using namespace velk::engine;
using namespace velk::runtime;
using namespace std::chrono_literals;

namespace {

struct PoolFixture : velk::testing::ToolsFixture {
  config::ShellConfig cfg;
  ShellSessionPoolPtr pool;

  explicit PoolFixture(std::uint64_t max_sessions = 32, std::uint64_t idle = 600) {
    cfg.max_sessions = max_sessions;
    cfg.idle_timeout_seconds = idle;
    pool = ShellSessionPool::create(cfg, bus);
  }

  CommandOutput run(const std::string& stream, std::string_view cmd, std::chrono::milliseconds timeout = 10s) {
    auto r = pool->execute(stream, cmd, timeout, root().string());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : CommandOutput{};
  }

  // "started"/"closed:<reason>" for the shell events of `stream`, in order.
  std::vector<std::string> shell_events(const std::string& stream) const {
    std::vector<std::string> out;
    for (const auto& e : this->stream(stream)) {
      if (const auto* s = e.kind.get_if<events::ShellSessionStarted>()) {
        EXPECT_EQ(s->stream_id, stream);
        EXPECT_EQ(e.source, "shell_pool");
        out.push_back("started");
      } else if (const auto* c = e.kind.get_if<events::ShellSessionClosed>()) {
        out.push_back("closed:" + c->reason);
      }
    }
    return out;
  }
};

}  // namespace

TEST(ShellSessionPool, ShellKeepsStateAcrossCommandsOfOneStream) {
  PoolFixture f;
  EXPECT_EQ(f.run("a", "pwd").stdout_text, f.root().string());  // a new shell starts in the working directory
  f.run("a", "cd /tmp");
  EXPECT_EQ(f.run("a", "pwd").stdout_text, "/tmp");
  f.run("a", "export A=1; greet() { echo hello $1; }");
  EXPECT_EQ(f.run("a", "echo $A; greet you").stdout_text, "1\nhello you");
  // Another stream has its own shell.
  EXPECT_EQ(f.run("b", "echo \"[$A]\"; pwd").stdout_text, "[]\n" + f.root().string());

  auto evs = f.stream("a");
  ASSERT_EQ(f.shell_events("a"), std::vector<std::string>{"started"});
  const auto* started = evs[0].kind.get_if<events::ShellSessionStarted>();
  EXPECT_GT(started->pid, 0u);
  EXPECT_EQ(started->shell_path, "/bin/bash");
  EXPECT_EQ(evs[0].correlation_id, std::nullopt);
}

// No command runs in a shell whose start the store refused: the new shell is
// ended and the command fails with the store's error; once the store takes
// rows again the next command starts a shell of its own.
TEST(ShellSessionPool, NoCommandRunsInAShellWhoseStartWasRefused) {
  PoolFixture f;
  auto sqlite = std::dynamic_pointer_cast<events::SqliteEventStore>(f.store);
  ASSERT_TRUE(sqlite);
  sqlite->set_append_refusal_for_test({.first = 1, .count = 1});
  const auto marker = f.root() / "ran";
  auto r = f.pool->execute("a", "touch " + marker.string(), 10s, f.root().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to spawn shell: the event store refused the session's start: connection error: "
            "database or disk is full");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(f.pool->idle_streams().empty());
  EXPECT_EQ(f.run("a", "echo again").stdout_text, "again");
  EXPECT_EQ(f.shell_events("a"), std::vector<std::string>{"started"});
}

TEST(ShellSessionPool, WithheldVariablesNeverReachTheShell) {
  PoolFixture t;
  ::setenv("VELK_T_SECRET", "s3cret", 1);
  ::setenv("VELK_T_KEPT", "kept", 1);
  auto pool = ShellSessionPool::create(t.cfg, t.bus, {"VELK_T_SECRET"});
  auto r = pool->execute("s", "echo ${VELK_T_SECRET-unset} $VELK_T_KEPT; grep -c s3cret /proc/self/environ",
                         10s, t.root().string());
  ::unsetenv("VELK_T_SECRET");
  ::unsetenv("VELK_T_KEPT");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "unset kept\n0");
}

TEST(ShellSessionPool, OutputShapes) {
  PoolFixture f;
  struct Case {
    std::string cmd, out, err;
    int code;
  };
  const std::vector<Case> cases = {
      {"printf abc", "abc", "", 0},
      {"echo hi >&2", "", "hi", 0},
      {"false", "", "", 1},
      {"echo '  lead'; echo; echo", "  lead", "", 0},
      {"echo __VELK_END_not-this-one__0; echo after", "__VELK_END_not-this-one__0\nafter", "", 0},
      {"(exit 300)", "", "", 44},
      {"printf 'x\\n' >&2; printf y; exit_code=7; (exit $exit_code)", "y", "x", 7},
  };
  for (const auto& c : cases) {
    auto out = f.run("s", c.cmd);
    EXPECT_EQ(out.stdout_text, c.out) << c.cmd;
    EXPECT_EQ(out.stderr_text, c.err) << c.cmd;
    EXPECT_EQ(out.exit_code, c.code) << c.cmd;
    EXPECT_FALSE(out.timed_out);
  }
}

TEST(ShellSessionPool, LargeErrorOutputDoesNotStall) {
  PoolFixture f;
  auto out = f.pool->execute("s", "head -c 300000 /dev/zero | tr '\\0' e >&2; echo done", 20s, f.root().string(),
                             {}, 1'000'000);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_text, "done");
  EXPECT_EQ(out->stderr_text.size(), 300000u);
}

// Standard error has no end marker: everything a command wrote there, by
// the shell or by programs it ran, in any size and order with standard
// output, with or without a last line feed, is the command's, and nothing of
// it goes to the next one. Seeded mixes of writers.
TEST(ShellSessionPool, ErrorOutputIsWholeWhenTheEndMarkerArrives) {
  PoolFixture f;
  const std::uint64_t seed = velk::testing::env_number("VELK_GEN_SEED", 20261217);
  std::mt19937_64 rng(seed);
  const std::size_t sizes[] = {1, 7, 4095, 4096, 65535, 65536, 65537, 70000, 200000};
  const std::string forms[] = {"builtin", "program", "subshell", "pipeline", "background-waited"};
  const unsigned long rounds = velk::testing::rounds_for_build(60, 15);
  for (unsigned long round = 0; round < rounds; ++round) {
    std::string command, out, err;
    const int pieces = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < pieces; ++k) {
      const bool to_err = rng() % 3 != 0;
      const std::size_t n = sizes[rng() % std::size(sizes)];
      const char c = static_cast<char>('a' + rng() % 26);
      const std::string& form = forms[rng() % std::size(forms)];
      const std::string redirect = to_err ? " >&2" : "";
      // Letters only, so that the text's trimmed end is the text's end.
      std::string piece;
      if (form == "builtin" && n < 5000) {
        piece = fmt::format("printf '%s' {}{}", std::string(n, c), redirect);
      } else if (form == "subshell") {
        piece = fmt::format("( head -c {} /dev/zero | tr '\\0' {}{} )", n, c, redirect);
      } else if (form == "pipeline") {
        piece = fmt::format("head -c {} /dev/zero | tr '\\0' {} | cat{}", n, c, redirect);
      } else if (form == "background-waited") {
        piece = fmt::format("{{ head -c {} /dev/zero | tr '\\0' {}{}; }} & wait", n, c, redirect);
      } else {
        piece = fmt::format("head -c {} /dev/zero | tr '\\0' {}{}", n, c, redirect);
      }
      command += (command.empty() ? "" : "; ") + piece;
      (to_err ? err : out) += std::string(n, c);
    }
    if (rng() % 2) {
      command += "; echo >&2";
    }
    auto r = f.pool->execute("s", command, 30s, f.root().string(), {}, SIZE_MAX);
    ASSERT_TRUE(r.has_value()) << "seed " << seed << ": " << command << ": " << r.error().message();
    EXPECT_EQ(r->stdout_text.size(), out.size()) << "seed " << seed << ": " << command;
    EXPECT_EQ(r->stderr_text.size(), err.size()) << "seed " << seed << ": " << command;
    EXPECT_TRUE(r->stdout_text == out && r->stderr_text == err) << "seed " << seed << ": " << command;
  }
  // A shell whose standard error goes elsewhere still ends each command.
  auto gone = f.pool->execute("s", "exec 2>/dev/null; echo gone >&2; echo here", 10s, f.root().string());
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  EXPECT_EQ(gone->stdout_text, "here");
  EXPECT_EQ(gone->stderr_text, "");
  EXPECT_EQ(f.run("s", "echo again; echo lost >&2").stdout_text, "again");
  EXPECT_EQ(f.shell_events("s"), std::vector<std::string>{"started"});
}

TEST(ShellSessionPool, ExitingShellDiesAndIsReplaced) {
  PoolFixture f;
  f.run("s", "X=kept");
  auto r = f.pool->execute("s", "exit 3", 10s, f.root().string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "shell session died unexpectedly");
  EXPECT_EQ(f.run("s", "echo \"[$X]\"").stdout_text, "[]");
  EXPECT_EQ(f.shell_events("s"), (std::vector<std::string>{"started", "started"}));
}

TEST(ShellSessionPool, TimedOutCommandIsTerminatedAndShellSurvives) {
  PoolFixture f;
  f.run("s", "Y=still");
  auto out = f.run("s", "echo before; sleep 100", 500ms);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.exit_code, 124);
  EXPECT_EQ(out.stdout_text, "before");
  EXPECT_EQ(f.run("s", "echo $Y").stdout_text, "still");
  EXPECT_EQ(f.shell_events("s"), std::vector<std::string>{"started"});
}

TEST(ShellSessionPool, CommandIgnoringTerminationTimesOutAndShellIsReplaced) {
  PoolFixture f;
  f.run("s", "Z=gone");
  auto started = std::chrono::steady_clock::now();
  auto r = f.pool->execute("s", "bash -c 'trap \"\" TERM; sleep 30 & wait; sleep 30'", 1s, f.root().string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "command timed out after 1s");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6s);  // the timeout plus the grace
  EXPECT_TRUE(f.pool->idle_streams().empty());
  // The next command runs in a new shell, and is told so.
  auto next = f.run("s", "echo \"[$Z]\"");
  EXPECT_EQ(next.stdout_text, "[]");
  EXPECT_EQ(next.notice, fmt::format("the shell ended; this call runs in a new one, in {}", f.root().string()));
  EXPECT_EQ(f.shell_events("s"), (std::vector<std::string>{"started", "started"}));  // no close event
}

TEST(ShellSessionPool, LeastRecentlyUsedShellIsEvictedBeforeANewOneStarts) {
  PoolFixture f(2);
  f.run("one", "true");
  f.run("two", "true");
  f.run("one", "true");  // "two" is now the least recently used
  f.run("three", "true");
  EXPECT_EQ(f.shell_events("two"), (std::vector<std::string>{"started", "closed:lru_evict"}));
  EXPECT_EQ(f.shell_events("one"), std::vector<std::string>{"started"});
  // The eviction is recorded before the new shell's start.
  std::vector<std::string> order;
  auto all = f.store->read_all(0, 100);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  for (const auto& e : *all) {
    if (e.kind.is<events::ShellSessionClosed>() || e.kind.is<events::ShellSessionStarted>())
      order.push_back(e.stream_id + ":" + std::string(e.kind.kind_tag()));
  }
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order.back(), "three:shell_session_started");
  EXPECT_EQ(order[order.size() - 2], "two:shell_session_closed");
  auto idle = f.pool->idle_streams();
  EXPECT_EQ(idle, (std::vector<std::string>{"one", "three"}));
}

TEST(ShellSessionPool, CloseSessionAndIdleReaper) {
  PoolFixture f(32, 0);
  f.run("run", "true");
  f.pool->close_session("run", "workflow_end");
  f.pool->close_session("run", "workflow_end");  // none left: nothing published
  EXPECT_EQ(f.shell_events("run"), (std::vector<std::string>{"started", "closed:workflow_end"}));

  f.run("idle", "true");
  std::this_thread::sleep_for(1100ms);  // idle for longer than the (zero) idle timeout
  auto reaper = ShellSessionPool::spawn_reaper(f.pool, 50ms);
  for (int i = 0; i < 100 && !f.pool->idle_streams().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(f.pool->idle_streams().empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.shell_events("idle"), (std::vector<std::string>{"started", "closed:idle"}));

  // The reaper does not keep the pool alive and ends once it is gone.
  std::weak_ptr<ShellSessionPool> weak = f.pool;
  f.pool.reset();
  EXPECT_TRUE(weak.expired());
  for (int i = 0; i < 100 && !reaper.finished(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(reaper.finished());
}

TEST(ShellSessionPool, IdleTimeoutKeepsRecentShells) {
  PoolFixture f(32, 600);
  f.run("s", "true");
  EXPECT_EQ(f.pool->reap_idle_once(), 0u);
  EXPECT_EQ(f.pool->idle_streams().size(), 1u);
}

TEST(ShellSessionPool, ShellArgumentsAndSpawnFailure) {
  EXPECT_EQ(shell_arguments("/bin/bash", false), (std::vector<std::string>{"--norc", "--noprofile"}));
  EXPECT_EQ(shell_arguments("/usr/bin/zsh", false), (std::vector<std::string>{"--norc", "--noprofile"}));
  EXPECT_EQ(shell_arguments("/bin/sh", false), std::vector<std::string>{});
  EXPECT_EQ(shell_arguments("/bin/mybash", false), std::vector<std::string>{});
  EXPECT_EQ(shell_arguments("/bin/bash", true), std::vector<std::string>{"-i"});

  velk::testing::ToolsFixture t;
  config::ShellConfig cfg;
  cfg.shell_path = "/nonexistent/shell";
  auto pool = ShellSessionPool::create(cfg, t.bus);
  auto r = pool->execute("s", "true", 1s, t.root().string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to spawn shell: No such file or directory (os error 2)");
  EXPECT_TRUE(t.stream("s").empty());

  // Another shell program works through the same protocol.
  cfg.shell_path = "/bin/sh";
  auto sh = ShellSessionPool::create(cfg, nullptr);
  auto out = sh->execute("s", "cd /tmp && pwd", 5s, t.root().string());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_text, "/tmp");
}

TEST(ShellSessionError, Messages) {
  using K = ShellSessionError::Kind;
  EXPECT_EQ((ShellSessionError{K::Timeout, {}, 30s}.message()), "command timed out after 30s");
  EXPECT_EQ((ShellSessionError{K::Timeout, {}, 2500ms}.message()), "command timed out after 2.5s");
  EXPECT_EQ((ShellSessionError{K::WriteFailed, "Broken pipe (os error 32)", {}}.message()),
            "failed to write to shell stdin: Broken pipe (os error 32)");
  EXPECT_EQ((ShellSessionError{K::SentinelParse, "x", {}}.message()), "sentinel parse error: x");
  const std::string wrapped = wrap_command("ls", "ID");
  EXPECT_EQ(wrapped, "{ :\nls\n}</dev/null;\\__vr \"$?\" ID");
  EXPECT_EQ(wrap_command("ls", "ID", true), "{ :\nls\n}</dev/null;\\__v ID");
  // A last line that ends in a backslash would join the closing brace.
  EXPECT_EQ(wrap_command("echo a \\", "ID", true), "{ :\necho a \\\n\n}</dev/null;\\__v ID");
}

namespace {

// Processes whose command line holds `needle` (arguments joined by spaces).
int processes_with(const std::string& needle) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (char& c : cmd) {
      if (c == '\0') c = ' ';
    }
    if (cmd.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// The same count once it has reached `want`, or after 5 s whatever it is: a
// process started in the background execs a moment after its shell goes on,
// and a killed one leaves the process table a moment after the signal.
int settled_processes_with(const std::string& needle, int want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = processes_with(needle);
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = processes_with(needle);
  }
  return n;
}

}  // namespace

TEST(ShellSessionPool, CommandsRunOnLinesOfTheirOwnWithoutInput) {
  PoolFixture f;
  const auto started = std::chrono::steady_clock::now();
  struct Case {
    std::string cmd, out;
    int code;
  };
  const std::vector<Case> cases = {
      {"echo hi # note", "hi", 0},
      {"cat", "", 0},
      {"read x; echo \"[$x]\"", "[]", 0},
      {"read x", "", 1},
      {"# only a comment", "", 0},
      {"", "", 0},
      {"cat <<EOF\nbody\nEOF", "body", 0},
      {"echo a \\", "a", 0},
      {"false # and a comment", "", 1},
  };
  for (const auto& c : cases) {
    auto out = f.run("s", c.cmd, 60s);
    EXPECT_EQ(out.stdout_text, c.out) << c.cmd;
    EXPECT_EQ(out.exit_code, c.code) << c.cmd;
    EXPECT_FALSE(out.timed_out) << c.cmd;
  }
  // None of them waited for its 60-second timeout, and all ran in one shell.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(f.shell_events("s"), std::vector<std::string>{"started"});
}

TEST(ShellSessionPool, BrokenShellIsNeverReused) {
  PoolFixture f;
  using K = ShellSessionError::Kind;
  struct Case {
    std::string breaker;
    K kind;
  };
  const std::vector<Case> cases = {
      // (a trap goes to a person first; approved, it may still break the shell)
      {"trap 'printf \"\\n%s\\n\" \"__VELK_END_${BASH_COMMAND##* }__x\"' DEBUG", K::SentinelParse},
  };
  for (const auto& c : cases) {
    auto r = f.pool->execute("s", c.breaker, 10s, f.root().string());
    ASSERT_FALSE(r.has_value()) << c.breaker;
    EXPECT_EQ(r.error().kind, c.kind) << c.breaker << ": " << r.error().message();
    EXPECT_TRUE(f.pool->idle_streams().empty());
    auto out = f.run("s", "echo clean");
    EXPECT_EQ(out.stdout_text, "clean") << c.breaker;
    EXPECT_EQ(out.stderr_text, "") << c.breaker;
  }
  // Each broken shell was dropped without an event and replaced.
  EXPECT_EQ(f.shell_events("s"), (std::vector<std::string>{"started", "started"}));
}

TEST(ShellSessionPool, OutputThatIsNotUtf8IsMadeReadableAndTheShellLives) {
  PoolFixture f;
  f.run("s", "cd / && X=kept");
  struct Case {
    std::string cmd, out;
  };
  const std::vector<Case> cases = {
      {"printf 'a\\377b\\nLEFTOVER\\n'", "a\xEF\xBF\xBD" "b\nLEFTOVER"},
      // A long line, its cut character and bad bytes across read pieces.
      {"head -c 70000 /dev/zero | tr '\\0' x; printf '\\303'; printf '\\251\\377\\n'",
       std::string(3999, 'x')},
      {"printf '\\303'", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = f.pool->execute("s", c.cmd, 10s, f.root().string());
    ASSERT_TRUE(r.has_value()) << c.cmd << ": " << r.error().message();
    EXPECT_TRUE(r->stdout_text.starts_with(c.out)) << c.cmd;
    EXPECT_TRUE(velk::core::is_valid_utf8(r->stdout_text)) << c.cmd;
  }
  auto long_line = f.pool->execute("s", "head -c 70000 /dev/zero | tr '\\0' x; printf '\\303\\251\\377\\n'", 10s,
                                   f.root().string(), {}, SIZE_MAX);
  ASSERT_TRUE(long_line.has_value());
  EXPECT_EQ(long_line->stdout_text, std::string(70000, 'x') + "\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(f.run("s", "echo \"$X\" \"$PWD\"").stdout_text, "kept /");
  EXPECT_EQ(f.shell_events("s"), std::vector<std::string>{"started"});
}

TEST(ShellSessionPool, StandingFollowsWhatEarlierCommandsLeft) {
  PoolFixture f;
  EXPECT_FALSE(f.pool->standing("s").has_value());
  f.run("s", "mkdir -p d && cd d");
  auto s = f.pool->standing("s");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->view.unknown);
  EXPECT_EQ(std::filesystem::path(s->cwd), std::filesystem::canonical(f.root() / "d"));
  struct Case {
    std::string cmd;
    bool unknown, cdpath, cd_elsewhere;
    std::vector<std::string> functions, aliases;
    // A program name that runs another file than PATH finds.
    std::string hashed_elsewhere = {};
  };
  const std::vector<Case> cases = {
      {"x=1; export Y=2; set -e; shopt -s failglob", false, false, false, {}, {}},
      {"shopt -s dotglob nullglob", true, false, false, {}, {}},
      {"shopt -u dotglob nullglob", false, false, false, {}, {}},
      {"f() { :; }", false, false, false, {"f"}, {}},
      {"unset -f f; alias ll=ls", false, false, false, {}, {"ll"}},
      {"unalias ll; CDPATH=/", false, true, false, {}, {}},
      {"unset CDPATH; shopt -s cdable_vars", true, false, true, {}, {}},
      {"shopt -u cdable_vars; hash -p /bin/rm ls", false, false, false, {}, {}, "ls"},
      // (a changed PATH is followed, see TheSessionsPathIsLookedUpForRulePrograms)
      {"hash -r; PATH=/nowhere:$PATH", false, false, false, {}, {}},
      {"PATH=${PATH#/nowhere:}; trap 'echo' DEBUG", true, false, false, {}, {}},
      {"trap - DEBUG; set -k", true, false, false, {}, {}},
      {"set +k; PWD=/", true, false, false, {}, {}},
      {"cd .; export LD_PRELOAD=x", true, false, false, {}, {}},
      {"unset LD_PRELOAD; command_not_found_handle() { :; }", true, false, false, {"command_not_found_handle"}, {}},
      {"unset -f command_not_found_handle", false, false, false, {}, {}},
  };
  for (const auto& c : cases) {
    f.run("s", c.cmd);
    auto st = f.pool->standing("s");
    ASSERT_TRUE(st.has_value()) << c.cmd;
    EXPECT_EQ(st->view.unknown, c.unknown) << c.cmd;
    EXPECT_EQ(st->view.cdpath, c.cdpath) << c.cmd;
    EXPECT_EQ(st->view.cd_elsewhere, c.cd_elsewhere) << c.cmd;
    EXPECT_EQ(st->view.functions, c.functions) << c.cmd;
    EXPECT_EQ(st->view.aliases, c.aliases) << c.cmd;
    for (const char* name : {"ls", "cat", "rm"}) {
      const bool elsewhere = st->view.hashed_elsewhere && st->view.hashed_elsewhere(name);
      EXPECT_EQ(elsewhere, c.hashed_elsewhere == name) << c.cmd << ": " << name;
    }
  }
}

TEST(ShellSessionPool, AHeldShellRunsItsCommandWhereItWasJudged) {
  PoolFixture f;
  f.run("s", "mkdir -p d && cd d");
  // Held for a command: no other command of the stream runs in it meanwhile.
  auto held = f.pool->hold("s");
  ASSERT_TRUE(held->standing().has_value());
  EXPECT_EQ(std::filesystem::path(held->standing()->cwd), std::filesystem::canonical(f.root() / "d"));
  EXPECT_EQ(f.run("s", "cd / && pwd").stdout_text, "/");
  auto in_held = f.pool->execute(*held, "pwd", 10s, f.root().string());
  ASSERT_TRUE(in_held.has_value());
  EXPECT_EQ(std::filesystem::path(in_held->stdout_text), std::filesystem::canonical(f.root() / "d"));
  EXPECT_FALSE(held->lost());
  EXPECT_EQ(f.pool->held_count(), 1u);
  held.reset();
  EXPECT_EQ(f.pool->held_count(), 0u);

  // A hold on a stream without a shell stands for a new one in the root.
  auto fresh = f.pool->hold("new");
  EXPECT_FALSE(fresh->standing().has_value());
  auto r = f.pool->execute(*fresh, "pwd", 10s, f.root().string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::filesystem::path(r->stdout_text), std::filesystem::canonical(f.root()));
  EXPECT_TRUE(r->notice.empty());
  fresh.reset();

  // A held shell that is gone runs nothing and is lost (judged again).
  auto dying = f.pool->hold("new");
  ASSERT_TRUE(dying->standing().has_value());
  auto killed = f.pool->execute(*dying, "kill -9 $$", 10s, f.root().string());
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().kind, ShellSessionError::Kind::Died);
  auto late = f.pool->execute(*dying, "echo no", 10s, f.root().string());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, ShellSessionError::Kind::StateChanged);
  EXPECT_TRUE(dying->lost());
  dying.reset();
  // The next command is told that its stream's shell ended, once.
  auto told = f.run("new", "echo hi");
  EXPECT_EQ(told.stdout_text, "hi");
  EXPECT_EQ(told.notice, fmt::format("the shell ended; this call runs in a new one, in {}", f.root().string()));
  EXPECT_TRUE(f.run("new", "echo again").notice.empty());
  // A command that ends the shell fails; the next one is told.
  EXPECT_FALSE(f.pool->execute("new", "exit 3", 10s, f.root().string()).has_value());
  EXPECT_FALSE(f.run("new", "true").notice.empty());
  // A shell that ends after its report (a job of its command ends it), found
  // gone when it is given back: the next command is told as well.
  auto ending = f.pool->hold("new");
  auto shell_pid = f.pool->execute(*ending, "echo $$", 10s, f.root().string());
  ASSERT_TRUE(shell_pid.has_value());
  auto job = f.pool->execute(*ending, "(sleep 0.2; kill -9 $$) >/dev/null 2>&1 &", 10s, f.root().string());
  ASSERT_TRUE(job.has_value());
  // Until the shell is gone (unreaped, or reaped by a hold of the pool).
  const std::string stat = "/proc/" + shell_pid->stdout_text + "/stat";
  auto gone = [&] {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
  };
  for (int i = 0; i < 1000 && !gone(); ++i) std::this_thread::sleep_for(10ms);
  ending.reset();
  EXPECT_EQ(f.run("new", "echo hi").notice,
            fmt::format("the shell ended; this call runs in a new one, in {}", f.root().string()));
}

// Steps of one run, side by side: each holds its own shell across its
// commands, a pool bound far below them evicts none of them, the shell given
// back last stays the stream's, and only the step whose shell ended is told.
TEST(ShellSessionPool, EachStepKeepsItsShellAcrossItsCommands) {
  PoolFixture f(1);
  const std::string root = std::filesystem::canonical(f.root()).string();
  f.run("s", "mkdir -p r && cd r && export W=run");
  auto call = [&](ShellLease& step, std::string_view cmd) {
    (void)step.standing();
    auto r = f.pool->execute(step, cmd, 10s, f.root().string());
    return r ? (r->notice.empty() ? "" : r->notice + "|") + r->stdout_text : "error: " + r.error().message();
  };
  auto a = f.pool->hold("s");  // takes the run's shell
  auto b = f.pool->hold("s");  // finds it taken: a new shell in the root
  auto c = f.pool->hold("s");
  EXPECT_EQ(call(*a, "echo $W; pwd"), "run\n" + root + "/r");
  EXPECT_EQ(call(*b, "echo ${W:-none}; pwd"), "none\n" + root);
  EXPECT_EQ(call(*c, "exit 3").substr(0, 6), "error:");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(call(*a, fmt::format("mkdir -p a{0} && cd a{0} && export V=a{0}", round)), "");
    EXPECT_EQ(call(*b, fmt::format("mkdir -p b{0} && cd b{0} && export V=b{0}", round)), "");
    EXPECT_EQ(call(*a, "echo $V; basename $PWD"), fmt::format("a{0}\na{0}", round));
    EXPECT_EQ(call(*b, "echo $V; basename $PWD"), fmt::format("b{0}\nb{0}", round));
  }
  // The step whose shell ended is told with its next command, once.
  EXPECT_EQ(call(*c, "pwd"), fmt::format("the shell ended; this call runs in a new one, in {}|{}", f.root().string(), root));
  EXPECT_EQ(call(*c, "pwd"), root);
  EXPECT_EQ(f.pool->held_count(), 3u);
  EXPECT_TRUE(f.pool->idle_streams().empty());
  // Given back a, c, then b: b's shell stays the stream's, the others closed.
  a.reset();
  c.reset();
  b.reset();
  EXPECT_EQ(f.run("s", "echo $V").stdout_text, "b2");
  EXPECT_EQ(f.pool->idle_streams(), std::vector<std::string>{"s"});
  const auto evs = f.shell_events("s");
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "started"), 4) << fmt::format("{}", fmt::join(evs, ","));
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "closed:lru_evict"), 2) << fmt::format("{}", fmt::join(evs, ","));
}

TEST(ShellSessionPool, AShellHeldWhenItsStreamClosesEndsWhenGivenBack) {
  PoolFixture f;
  f.run("s", "true");
  auto held = f.pool->hold("s");
  ASSERT_TRUE(f.pool->execute(*held, "true", 10s, f.root().string()).has_value());
  f.pool->close_session("s", kReasonWorkflowEnd);  // the run ended while its shell was held
  held.reset();
  EXPECT_TRUE(f.pool->idle_streams().empty());
  EXPECT_EQ(f.pool->held_count(), 0u);
  // A later run of the stream has a shell of its own again.
  f.run("s", "true");
  EXPECT_EQ(f.pool->idle_streams(), std::vector<std::string>{"s"});
}

TEST(ShellSessionPool, ManyHoldsOnFewShellsAllRun) {
  // Seeded sizes: threads x commands on a few streams with a pool far
  // smaller than the commands at once; every command runs where it was
  // held, and nothing stays held or running after.
  const std::uint64_t seed = velk::testing::env_number("VELK_GEN_SEED", 20261217);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t max_sessions = 1 + rng() % 4;
    const int threads = 4 + static_cast<int>(rng() % 12), per_thread = 2 + static_cast<int>(rng() % 4);
    const int streams = 1 + static_cast<int>(rng() % 3);
    PoolFixture f(max_sessions);
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        for (int k = 0; k < per_thread; ++k) {
          const std::string stream = fmt::format("s{}", (t + k) % streams);
          auto held = f.pool->hold(stream);
          const auto standing = held->standing();
          auto r = f.pool->execute(*held, fmt::format("echo {}-{}; pwd", t, k), 20s, f.root().string());
          if (!r) {
            ADD_FAILURE() << "seed " << seed << ": " << r.error().message();
            continue;
          }
          const auto at = standing ? standing->cwd : f.root().string();
          EXPECT_EQ(r->stdout_text, fmt::format("{}-{}\n{}", t, k, at)) << "seed " << seed;
          ++ok;
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), threads * per_thread) << "seed " << seed;
    EXPECT_EQ(f.pool->held_count(), 0u);
    for (int s = 0; s < streams; ++s) f.pool->close_session(fmt::format("s{}", s), kReasonWorkflowEnd);
    EXPECT_TRUE(f.pool->idle_streams().empty());
  }
}

TEST(ShellSessionPool, OutputIsBoundedAndCutsLikeTheWhole) {
  PoolFixture f;
  const std::vector<std::string> commands = {
      "printf abc",
      "head -c 4000 /dev/zero | tr '\\0' x; printf '   \\n\\n'",
      "head -c 4001 /dev/zero | tr '\\0' x",
      "head -c 10000 /dev/zero | tr '\\0' x",
      "head -c 3999 /dev/zero | tr '\\0' x; head -c 10000 /dev/zero | tr '\\0' ' '",
      "head -c 3999 /dev/zero | tr '\\0' x; head -c 10000 /dev/zero | tr '\\0' ' '; echo y",
      "head -c 1999 /dev/zero | tr '\\0' x; for i in $(seq 20); do printf '\\303\\251'; done",
      "head -c 3999 /dev/zero | tr '\\0' x; for i in $(seq 20); do printf '\\303\\251'; done",
      "head -c 200000 /dev/zero | tr '\\0' 'z'",
      "seq 100000",
      "for i in $(seq 3000); do printf ' \\n'; done; echo end",
  };
  for (const auto& cmd : commands) {
    auto whole = f.pool->execute("s", cmd, 20s, f.root().string(), {}, SIZE_MAX);
    auto kept = f.pool->execute("s", "{ " + cmd + "\n} >&2; " + cmd, 20s, f.root().string());
    ASSERT_TRUE(whole.has_value() && kept.has_value()) << cmd;
    EXPECT_LE(kept->stdout_text.size(), kDefaultKeptOutput + 1) << cmd;
    if (whole->stdout_text.size() <= kDefaultKeptOutput) {
      EXPECT_EQ(kept->stdout_text, whole->stdout_text) << cmd;
    }
    for (std::size_t limit : {std::size_t{4000}, std::size_t{2000}}) {
      EXPECT_EQ(cut_text(kept->stdout_text, limit), cut_text(whole->stdout_text, limit)) << cmd << " at " << limit;
      EXPECT_EQ(cut_text(kept->stderr_text, limit), cut_text(whole->stdout_text, limit)) << cmd << " at " << limit;
    }
  }
}

TEST(ShellSessionPool, ParallelCommandsOnOneStreamCloseTheDisplacedShell) {
  PoolFixture f;
  std::string a, b;
  std::thread ta([&] { a = f.run("s", "sleep 1; echo A").stdout_text; });
  std::thread tb([&] { b = f.run("s", "sleep 1.5; echo B").stdout_text; });
  ta.join();
  tb.join();
  EXPECT_EQ(a, "A");
  EXPECT_EQ(b, "B");
  EXPECT_EQ(f.shell_events("s"), (std::vector<std::string>{"started", "started", "closed:lru_evict"}));
  EXPECT_EQ(f.pool->idle_streams(), std::vector<std::string>{"s"});
  f.pool->close_session("s", kReasonWorkflowEnd);
  EXPECT_EQ(f.shell_events("s"),
            (std::vector<std::string>{"started", "started", "closed:lru_evict", "closed:workflow_end"}));
}

TEST(ShellSessionPool, TimedOutCommandLeavesNoProcessBehind) {
  PoolFixture f;
  auto r = f.pool->execute("s", "sleep 3018 & bash -c 'trap \"\" TERM; sleep 3017; true'", 1s, f.root().string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ShellSessionError::Kind::Timeout);
  EXPECT_EQ(settled_processes_with("sleep 3017", 0), 0);
  EXPECT_EQ(settled_processes_with("sleep 3018", 0), 0);

  // Closing a shell ends what its commands left running in the background.
  f.run("t", "sleep 3019 >/dev/null 2>&1 &");
  EXPECT_EQ(settled_processes_with("sleep 3019", 1), 1);
  f.pool->close_session("t", kReasonWorkflowEnd);
  EXPECT_EQ(settled_processes_with("sleep 3019", 0), 0);
}

// A command stopped while it runs, in a shell that outlives it, leaves its
// report read: the standing shows what it changed before it was stopped,
// and the next command, which could take a short report, is reported whole.
TEST(ShellSessionPool, AnInterruptedCommandsChangesAreInTheStanding) {
  PoolFixture f;
  f.run("s", "true");
  ASSERT_FALSE(f.pool->standing("s")->view.unknown);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto r = f.pool->execute("s", "export LD_PRELOAD=x; f() { :; }; sleep 5", 10s, f.root().string(), stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ShellSessionError::Kind::Interrupted);
  auto st = f.pool->standing("s");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->view.unknown);
  EXPECT_EQ(st->view.functions, std::vector<std::string>{"f"});
  f.run("s", "ls");
  EXPECT_EQ(f.pool->standing("s")->view.functions, std::vector<std::string>{"f"});
}
