/*
 * Fixes the command-line grammar: which words parse into which command, which stop with help,
 * version or a usage error, and what a user then sees. Most tests call parse_args in this process
 * and look at the variant it returns, either a Cli or a ParseExit with text, status and stream.
 * The last test runs the real entry in a child process through run_cli, since only there can exit
 * statuses and both output streams be observed.
 */
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli_test_util.hpp"

namespace velk::cli {
namespace {

// Puts the program name in front, as parse_args takes the first word for the program and not for a
// subcommand.
std::vector<std::string> argv(std::initializer_list<const char*> words) {
  std::vector<std::string> v{"velk"};
  for (auto* w : words) v.emplace_back(w);
  return v;
}

// On an unexpected stop it records a failure and returns Init. No caller here asks for Init, so
// their std::get throws and the test ends there instead of checking default values.
CliCommand parse_ok(std::initializer_list<const char*> words) {
  auto r = parse_args(argv(words));
  if (auto* e = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "unexpected parse exit: " << e->text;
    return Init{};
  }
  return std::get<Cli>(r).command;
}

// The mirror of parse_ok: records a failure when the words do parse, and returns a default
// ParseExit so that a table loop can go on to its next row.
ParseExit parse_stop(std::vector<std::string> args) {
  auto r = parse_args(args);
  if (auto* e = std::get_if<ParseExit>(&r)) return *e;
  ADD_FAILURE() << "parsed, expected a stop";
  return {};
}

TEST(CliGrammar, DefaultsAndValueTypes) {
  auto ev = std::get<Events>(parse_ok({"events"}));
  EXPECT_EQ(ev.limit, 50u);
  EXPECT_FALSE(ev.raw);
  EXPECT_FALSE(ev.verbose);
  EXPECT_FALSE(ev.stream || ev.kind || ev.dir);

  EXPECT_EQ(std::get<Runs>(parse_ok({"runs", "-l", "+7"})).limit, 7u);
  // The largest 64-bit value still parses; one more is listed among the usage errors below.
  EXPECT_EQ(std::get<Runs>(parse_ok({"runs", "--limit=18446744073709551615"})).limit, UINT64_MAX);
  EXPECT_EQ(std::get<Serve>(parse_ok({"serve", "main", "--poll-interval-ms", "0"})).poll_interval_ms, 0u);
  EXPECT_EQ(std::get<Serve>(parse_ok({"serve", "main"})).poll_interval_ms, 100u);

  // Each -i or --input adds one entry, and a comma does not split it. The path keeps its spelling,
  // x/./y, without being normalised.
  auto run = std::get<velk::cli::Run>(parse_ok({"run", "main", "-i", "a=1", "--input", "b=2,c=3", "-d", "x/./y"}));
  EXPECT_EQ(run.pipeline, "main");
  EXPECT_EQ(run.inputs, (std::vector<std::string>{"a=1", "b=2,c=3"}));
  EXPECT_EQ(run.dir->string(), "x/./y");
  EXPECT_EQ(*std::get<velk::cli::Run>(parse_ok({"run", "main", "--approval", "anything"})).approval, "anything");

  // -vl5 packs three things into one word: the flag v, the option l and its value 5. With -k= the
  // equals sign is not part of the value.
  auto ev2 = std::get<Events>(parse_ok({"events", "-vl5", "--raw", "-k=tool_call_completed"}));
  EXPECT_TRUE(ev2.verbose);
  EXPECT_TRUE(ev2.raw);
  EXPECT_EQ(ev2.limit, 5u);
  EXPECT_EQ(*ev2.kind, "tool_call_completed");

  auto res = std::get<Resume>(parse_ok({"resume", "--from-step", "x", "s1", "--dry-run"}));
  EXPECT_EQ(res.stream, "s1");
  EXPECT_EQ(res.from_step, "x");
  EXPECT_TRUE(res.dry_run);

  auto sch = std::get<Schema>(parse_ok({"schema"}));
  EXPECT_FALSE(sch.kind);
  EXPECT_FALSE(sch.all);
  auto sch2 = std::get<Schema>(parse_ok({"schema", "project", "--all"}));
  EXPECT_EQ(*sch2.kind, "project");
  EXPECT_TRUE(sch2.all);
}

TEST(CliGrammar, ProbeTrailingCommand) {
  // Mcp holds a command variant of its own, so reaching the Probe takes a second std::get.
  auto probe = [](std::initializer_list<const char*> w) {
    return std::get<Probe>(std::get<Mcp>(parse_ok(w)).command);
  };
  // From the first command word on, the rest belongs to the server command, hyphens included; the
  // -- in front of it is dropped.
  auto a = probe({"mcp", "probe", "fs", "--", "npx", "-y", "@scope/server", "/tmp"});
  EXPECT_EQ(a.name, "fs");
  EXPECT_EQ(a.command, (std::vector<std::string>{"npx", "-y", "@scope/server", "/tmp"}));
  auto b = probe({"mcp", "probe", "fs", "npx", "-y", "@scope/server", "/tmp"});
  EXPECT_EQ(b.command, a.command);
  auto c = probe({"mcp", "probe", "fs", "--env", "A=1", "--env", "B=2", "--", "srv", "--flag"});
  EXPECT_EQ(c.env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(c.command, (std::vector<std::string>{"srv", "--flag"}));
  // Here srv comes first, so --env is an argument for the server and not an option of probe.
  auto d = probe({"mcp", "probe", "fs", "srv", "--env", "A=1"});
  EXPECT_TRUE(d.env.empty());
  EXPECT_EQ(d.command, (std::vector<std::string>{"srv", "--env", "A=1"}));
  auto e = probe({"mcp", "probe", "fs"});
  EXPECT_TRUE(e.command.empty());
  EXPECT_EQ(e.init_timeout_secs, 15u);
  EXPECT_EQ(e.call_timeout_secs, 30u);
  // A first command word that starts with a hyphen but is no option of probe.
  EXPECT_EQ(probe({"mcp", "probe", "fs", "-x", "--init-timeout-secs", "3"}).command,
            (std::vector<std::string>{"-x", "--init-timeout-secs", "3"}));
  // Before the first command word the same option is still read by probe, unlike in the -x case
  // above.
  EXPECT_EQ(probe({"mcp", "probe", "fs", "--init-timeout-secs", "3", "srv"}).init_timeout_secs, 3u);
}

TEST(CliGrammar, UsageErrorsGoToStderrWithStatus2) {
  // Numbers may carry a plus sign, as tested above, but neither a minus nor a leading blank. The
  // last row skips argv() on purpose: its first word is consumed as the program name.
  const std::vector<std::vector<std::string>> cases = {
      argv({"nosuch"}),
      argv({"run"}),                          // missing required positional
      argv({"run", "main", "-i"}),            // option without value
      argv({"run", "main", "--nope"}),        // unknown option
      argv({"run", "--version"}),             // version exists on the root only
      argv({"events", "-s", "a", "-s", "b"}), // option given twice
      argv({"events", "--raw", "--raw"}),     // flag given twice
      argv({"events", "--raw=1"}),            // value on a flag
      argv({"events", "--limit", "abc"}),
      argv({"events", "--limit="}),
      argv({"runs", "-l=-1"}),
      argv({"runs", "-l", " 5"}),
      argv({"runs", "-l", "18446744073709551616"}),  // overflow
      argv({"resume", "s1"}),                 // missing --from-step
      argv({"resume", "--from-step", "x"}),   // missing stream
      argv({"schema", "a", "b"}),             // too many positionals
      argv({"mcp", "nosuch"}),
      argv({"help", "nosuch"}),
      {"run", "main"},                        // "run" is the program name, "main" no subcommand
  };
  for (const auto& c : cases) {
    ParseExit e = parse_stop(c);
    EXPECT_EQ(e.status, 2) << ::testing::PrintToString(c);
    EXPECT_TRUE(e.to_stderr) << ::testing::PrintToString(c);
    EXPECT_TRUE(e.text.starts_with("error: ")) << e.text;
    EXPECT_NE(e.text.find("Usage: "), std::string::npos) << e.text;
  }
}

TEST(CliGrammar, HelpVersionAndBareCommands) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool to_stderr;
    std::string needle;
  };
  const std::string root_about =
      "Event-sourced agent engine with boundary contracts, hash-chain audit, and declarative pipelines";
  // Help that was asked for goes to stdout with status 0; help shown because a subcommand is
  // missing goes to stderr with status 2. The name in the usage line is the last path component of
  // the first word, so /opt/other gives "Usage: other run".
  const std::vector<Case> cases = {
      {{}, 2, true, root_about},
      {{"velk"}, 2, true, root_about},
      {argv({"mcp"}), 2, true, "MCP server utilities (probe a server, inspect tools)"},
      {argv({"--version"}), 0, false, "velk 0.5.1\n"},
      {argv({"-V"}), 0, false, "velk 0.5.1\n"},
      {argv({"help"}), 0, false, root_about},
      {argv({"--help"}), 0, false, root_about},
      {argv({"-h"}), 0, false, root_about},
      {argv({"help", "run"}), 0, false, "Pipeline input in KEY=VALUE format (repeatable)"},
      {argv({"run", "--help"}), 0, false, "Usage: velk run [OPTIONS] <PIPELINE>"},
      {argv({"events", "-h"}), 0, false, "Maximum number of events to show [default: 50]"},
      {argv({"mcp", "help", "probe"}), 0, false, "Usage: velk mcp probe [OPTIONS] <NAME> [COMMAND]..."},
      {argv({"help", "mcp", "probe"}), 0, false, "before writing an `allow:` whitelist."},
      {argv({"resume", "--help"}), 0, false, "DAG-descendants run from scratch"},
      {argv({"resume", "-h"}), 0, false, "Usage: velk resume [OPTIONS] --from-step <FROM_STEP> <STREAM>"},
      {{"/usr/local/bin/velk", "run", "-h"}, 0, false, "Usage: velk run"},
      {{"/opt/other", "run", "-h"}, 0, false, "Usage: other run"},
  };
  for (const auto& c : cases) {
    ParseExit e = parse_stop(c.args);
    EXPECT_EQ(e.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(e.to_stderr, c.to_stderr) << ::testing::PrintToString(c.args);
    EXPECT_NE(e.text.find(c.needle), std::string::npos) << ::testing::PrintToString(c.args) << "\n" << e.text;
  }
  // -h shows the one-line about, --help the long one.
  EXPECT_EQ(parse_stop(argv({"resume", "-h"})).text.find("DAG-descendants"), std::string::npos);
  // The root help lists every subcommand in display order.
  std::string help = parse_stop(argv({"--help"})).text;
  // Each position has to be greater than the one before, which proves the order. The blanks around
  // the names make them match a row of the list rather than a word inside a sentence.
  std::size_t last = 0;
  for (const char* name : {"  init ", "  run ", "  events ", "  verify ", "  serve ", "  pipelines ", "  runs ",
                           "  observe ", "  resume ", "  mcp ", "  schema ", "  help "}) {
    std::size_t at = help.find(name);
    // ASSERT rather than EXPECT: npos is the largest size, so it would pass the order check and
    // then fail the names after it.
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

// The entry itself, run in a child process: streams and exit statuses.
TEST(CliEntry, ExitStatusesAndStreams) {
  using velk::cli::testing::run_cli;
  // run_cli lets the child leave with 0 if the entry returns, so the statuses 1 and 2 expected
  // below have to come from the entry ending the process itself.
  auto v = run_cli({"velk", "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "velk 0.5.1\n");
  EXPECT_EQ(v.err, "");

  auto h = run_cli({"velk", "help", "run"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("Run a pipeline"), std::string::npos);
  EXPECT_EQ(h.err, "");

  for (auto args : std::vector<std::vector<std::string>>{{"velk"}, {"velk", "mcp"}, {"velk", "run"}, {"velk", "events", "--bogus"}}) {
    auto r = run_cli(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }

  // A failing subcommand: exactly one "error: " line on stderr, status 1.
  auto f = run_cli({"velk", "mcp", "probe", "fs", "--env", "NOEQUALS", "--", "srv"});
  // Status 1 marks a command that parsed but then failed, as opposed to the 2 of a usage error.
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  // The whole stream is compared, so a second line would fail the test.
  EXPECT_EQ(f.err, "error: --env expects KEY=VALUE, got 'NOEQUALS'\n");
  // The grammar accepts a probe without a command, as tested above, so the subcommand itself has
  // to report it.
  auto g = run_cli({"velk", "mcp", "probe", "fs"});
  EXPECT_EQ(g.err, "error: missing command (usage: velk mcp probe <name> -- <cmd> [args...])\n");
  // "=1" does contain an equals sign, so it gets past the KEY=VALUE check and needs a message of
  // its own.
  auto k = run_cli({"velk", "mcp", "probe", "fs", "--env", "=1", "srv"});
  EXPECT_EQ(k.err, "error: --env key is empty in '=1'\n");
  // Data in an error message cannot drive the terminal.
  auto esc = run_cli({"velk", "mcp", "probe", "fs", "--env", "\x1b]0;x\x07", "srv"});
  // ESC and BEL each come out as four visible characters.
  EXPECT_EQ(esc.err, "error: --env expects KEY=VALUE, got '\\x1b]0;x\\x07'\n");
}

}  // namespace
}  // namespace velk::cli
