// `velk events`, `velk verify` and `velk runs` against a fixture store, run
// through the command-line entry in a child process.
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <utility>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fmt/format.h>

#include <fstream>
#include <limits>

#include "cli/runs_data.hpp"
#include "cli/stream_ref.hpp"
#include "cli/text.hpp"
#include "cli_test_util.hpp"
#include "store_fixture.hpp"

namespace velk::cli {
namespace {

namespace fs = std::filesystem;
using testing::CliResult;
using testing::run_cli;
using testing::strip_styles;

// Gives each test its own project directory. The process id and the test's name are both in the
// path, so neither parallel processes nor tests within one process share a store.
class StoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("velk_cli_store_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Takes the arguments from the subcommand onwards and adds the program name in front and the
  // project directory at the end. The callback handed to run_cli sets the zone to UTC, and tzset
  // makes the C library take it up, so expected times such as 09:00 hold on a machine in any zone.
  CliResult velk(std::vector<std::string> args) {
    args.insert(args.begin(), "velk");
    args.push_back("-d");
    args.push_back(root_.string());
    return run_cli(args, [] {
      ::setenv("TZ", "UTC", 1);
      ::tzset();
    });
  }
  void with_fixture() { testing::write_fixture_store(root_, testing::fixture_events()); }

  fs::path root_;
};

// Keeps two situations apart: no store file is an error with status 1 and empty stdout, while a
// store without events is a normal state with its own sentence per command.
TEST_F(StoreCommands, MissingAndEmptyStores) {
  const std::string missing = "error: no event store found at " + (root_ / ".velk/events.db").string() +
                              ". Run a pipeline first or check --dir.\n";
  for (auto cmd : {"events", "verify", "runs"}) {
    auto r = velk({cmd});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_EQ(r.err, missing) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
  }
  // From here on the database exists but holds no events.
  testing::write_fixture_store(root_, {});
  EXPECT_EQ(velk({"events"}).out, "No events in the store.\n");
  // Raw output is meant for programs, so the sentence about an empty store must not appear in it.
  auto raw = velk({"events", "--raw"});
  EXPECT_EQ(raw.status, 0);
  EXPECT_EQ(raw.out, "");
  EXPECT_EQ(velk({"verify"}).out, "No streams in the store. Nothing to verify.\n");
  EXPECT_EQ(velk({"runs"}).out, "No runs recorded yet.\n");
}

TEST_F(StoreCommands, EventsWholeStoreAndStream) {
  with_fixture();
  auto all = velk({"events", "-l", "3"});
  ASSERT_EQ(all.status, 0) << all.err;
  // Cuts the output after the first blank line. The header is compared with its escape codes, the
  // event listing below it with the styles removed.
  EXPECT_EQ(all.out.substr(0, all.out.find("\n\n") + 2),
            "\x1b[1mEvent store\x1b[0m: 4 stream(s), showing up to 3 event(s)\n"
            "  \x1b[2mconnector\x1b[0m: 4 event(s)\n"
            "  \x1b[2mrun-a\x1b[0m: 22 event(s)\n"
            "  \x1b[2mrun-b\x1b[0m: 4 event(s)\n"
            "  \x1b[2mrun-c\x1b[0m: 3 event(s)\n\n");
  EXPECT_EQ(strip_styles(all.out.substr(all.out.find("\n\n") + 2)),
            "#1    09:00:00.000 pipeline_requested source=fixture\n"
            "  pipeline=research inputs=[depth, topic]\n"
            "#2    09:00:00.001 workflow_started source=fixture\n"
            "  2 node(s) — look into it\n"
            "  #3    09:00:00.002 workflow_node_started source=fixture\n"
            "    make a plan\n");

  // Whole store: the limit applies before the kind filter.
  auto few = velk({"events", "-k", "agent_processing_started", "-l", "3"});
  // The first event of this kind is the fourth one read, so a limit of 3 stops before it and a
  // limit of 4 reaches it. The message says how many events were searched, since a match may lie
  // beyond them.
  EXPECT_EQ(few.out, "No events of kind 'agent_processing_started' among the first 3 event(s) of the store.\n");
  auto some = velk({"events", "-k", "agent_processing_started", "-l", "4"});
  EXPECT_NE(some.out.find("agent_processing_started"), std::string::npos);

  // One stream: the filter applies before the limit; the header names it.
  auto stream = velk({"events", "-s", "run-b", "-k", "pipeline_completed", "-l", "1", "-v"});
  // The completion is event #4 of run-b and is still found with a limit of 1, which shows that the
  // limit counts matching events here, not events read.
  EXPECT_EQ(strip_styles(stream.out),
            "Stream 'run-b': 1 event(s) (filtered: pipeline_completed)\n\n"
            "#4    10:00:02.500 pipeline_completed source=fixture\n"
            "  pipeline: research\n  success: false\n  error: step 'write' failed\n");
  const std::string no_nope = "error: no stream 'nope' in the event store at " + (root_ / ".velk/events.db").string() +
                              "; `velk events` lists its streams\n";
  auto nope = velk({"events", "-s", "nope"});
  EXPECT_EQ(nope.status, 1);
  EXPECT_EQ(nope.out, "");
  EXPECT_EQ(nope.err, no_nope);
  // A limit of 0 is accepted, and the answer still gives the stream's real size so that it is not
  // mistaken for an empty stream.
  EXPECT_EQ(velk({"events", "-s", "run-a", "-l", "0"}).out,
            "Showing none of the 22 event(s) of stream 'run-a': the limit is 0.\n");
  // An unknown stream is an error in raw mode too, with nothing on stdout that a reading program
  // could take for a result.
  nope = velk({"events", "-s", "nope", "--raw"});
  EXPECT_EQ(nope.status, 1);
  EXPECT_EQ(nope.out, "");
  EXPECT_EQ(nope.err, no_nope);
  // The largest limit the grammar takes reads everything.
  auto huge = velk({"events", "--raw", "-l", "18446744073709551615"});
  EXPECT_EQ(huge.status, 0) << huge.err;
  EXPECT_EQ(std::count(huge.out.begin(), huge.out.end(), '\n'), 33);
  // The JSON type name selects what its kind tag does.
  EXPECT_EQ(velk({"events", "-k", "WorkflowStarted"}).out, velk({"events", "-k", "workflow_started"}).out);
}

TEST_F(StoreCommands, EventsRawIsOneJsonObjectPerLine) {
  with_fixture();
  auto raw = velk({"events", "--raw", "-s", "connector"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  std::vector<std::string> lines;
  // Splits the output at line breaks and drops them, so each entry can be compared byte for byte
  // below.
  for (std::size_t pos = 0; pos < raw.out.size();) {
    std::size_t nl = raw.out.find('\n', pos);
    lines.push_back(raw.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    auto e = events::Event::from_json(line);
    ASSERT_TRUE(e) << line;
    // Parsing and writing again must give the identical line, which pins the order of the fields
    // and the formatting of the values, not just their meaning.
    EXPECT_EQ(e->to_json(), line);
    EXPECT_EQ(e->stream_id, "connector");
    EXPECT_TRUE(line.starts_with("{\"id\":\"")) << line;
  }
}

// The fixture must hold an event of every known kind. A kind added to kKinds without a matching
// fixture event fails here.
TEST_F(StoreCommands, EveryKindIsListed) {
  with_fixture();
  // The limit of 100 is above the fixture's 33 events, so nothing is cut off.
  auto r = velk({"events", "-l", "100", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& k : events::kKinds)
    EXPECT_NE(r.out.find(fmt::format("\x1b[1m{}\x1b[0m", k.tag)), std::string::npos) << k.tag;
}

// Verifies an untouched store first and then the same store after one stream's data was changed
// behind the store's back.
TEST_F(StoreCommands, VerifyIntactAndTampered) {
  with_fixture();
  auto ok = velk({"verify"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "  connector: 4/4 events OK\n  run-a: 22/22 events OK\n  run-b: 4/4 events OK\n  run-c: 3/3 events OK\n"
            "\nAll 4 stream(s) verified successfully.\n");
  EXPECT_EQ(velk({"verify", "-s", "run-b"}).out, "Stream 'run-b': 4 event(s) verified, hash chain intact.\n");
  auto nope = velk({"verify", "-s", "nope"});
  EXPECT_EQ(nope.status, 1);
  EXPECT_EQ(nope.out, "");
  EXPECT_EQ(nope.err, "error: no stream 'nope' in the event store at " + (root_ / ".velk/events.db").string() +
                          "; `velk events` lists its streams\n");

  // Edits the stored payload directly in the database and leaves the hashes as they are, so the
  // hash computed from the data no longer agrees with the recorded one. It depends on run-a
  // containing the text 'idle'; otherwise the update would change nothing.
  testing::exec_sql(root_ / ".velk/events.db",
                    "UPDATE events SET data = replace(data, 'idle', 'busy') WHERE stream_id = 'run-a'");
  auto bad = velk({"verify"});
  EXPECT_EQ(bad.status, 1);
  // A broken stream does not end the check: connector is reported before run-a, and run-b and
  // run-c still follow it.
  EXPECT_NE(bad.out.find("  connector: 4/4 events OK\n  run-a: FAILED — Hash chain broken at event "),
            std::string::npos)
      << bad.out;
  EXPECT_NE(bad.out.find("hash mismatch (computed '"), std::string::npos) << bad.out;
  EXPECT_TRUE(bad.out.ends_with("  run-b: 4/4 events OK\n  run-c: 3/3 events OK\n\n")) << bad.out;
  // The details per stream go to stdout, while the overall failure is one line on stderr along
  // with status 1.
  EXPECT_EQ(bad.err, "error: hash chain verification failed for one or more streams\n");

  auto one = velk({"verify", "-s", "run-a"});
  EXPECT_EQ(one.status, 1);
  // For a single stream there is no list to print, so the whole report is the error line.
  EXPECT_EQ(one.out, "");
  EXPECT_TRUE(one.err.starts_with("error: stream 'run-a': hash chain BROKEN — Hash chain broken at event ")) << one.err;
  // The break names the store it is in.
  EXPECT_TRUE(one.err.ends_with(") in " + std::filesystem::absolute(root_ / ".velk/events.db").string() + "\n"))
      << one.err;
}

// Runs are listed with the latest start first. The three rows cover the states a run can show: a
// run with no completion has no duration, 2500 ms prints as 2.500s, and 72345 ms prints as 1:12.
TEST_F(StoreCommands, RunsTableAndRaw) {
  with_fixture();
  auto table = velk({"runs"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(strip_styles(table.out),
            "Runs: 3 total, showing 3\n\n"
            "  stream  pipeline  started              duration  status   prompt\n"
            "  run-c   digest    2026-03-14 11:00  —         ◷ running  \n"
            "  run-b   research  2026-03-14 10:00  2.500s    ✗ FAIL  depth=3  ↩ from run-a:write\n"
            "  run-a   research  2026-03-14 09:00  1:12      ✓ ok  depth=2 topic=tttttttttttttttttttttttttttttttttttttttt…\n");
  // Colours of the status column, always written.
  EXPECT_NE(table.out.find("\x1b[33m◷ running\x1b[0m"), std::string::npos);
  EXPECT_NE(table.out.find("\x1b[31m✗ FAIL\x1b[0m"), std::string::npos);
  EXPECT_NE(table.out.find("\x1b[32m✓ ok\x1b[0m"), std::string::npos);

  auto filtered = velk({"runs", "-p", "research", "-l", "1"});
  // The total is counted after the pipeline filter and before the limit: two of the three runs are
  // research, and one of them is shown.
  EXPECT_TRUE(strip_styles(filtered.out).starts_with("Runs: 2 total, showing 1 (pipeline=research)\n")) << filtered.out;

  auto raw = velk({"runs", "--raw"});
  // Raw lines carry the same runs with milliseconds as numbers and null for what is absent. The
  // prompt is shortened here as well, exactly as in the table.
  EXPECT_EQ(raw.out,
            "{\"duration_ms\":null,\"error\":null,\"fork\":null,\"pipeline\":\"digest\",\"prompt\":\"\","
            "\"started_at\":\"2026-03-14T11:00:00+00:00\",\"status\":\"running\",\"stream_id\":\"run-c\"}\n"
            "{\"duration_ms\":2500,\"error\":\"step 'write' failed\",\"fork\":{\"fork_at_step\":\"write\","
            "\"parent_stream_id\":\"run-a\"},\"pipeline\":\"research\",\"prompt\":\"depth=3\","
            "\"started_at\":\"2026-03-14T10:00:00+00:00\",\"status\":\"FAIL\",\"stream_id\":\"run-b\"}\n"
            "{\"duration_ms\":72345,\"error\":null,\"fork\":null,\"pipeline\":\"research\",\"prompt\":\"depth=2 topic="
            "tttttttttttttttttttttttttttttttttttttttt…\",\"started_at\":\"2026-03-14T09:00:00+00:00\",\"status\":\"ok\","
            "\"stream_id\":\"run-a\"}\n");
  EXPECT_EQ(velk({"runs", "-l", "0"}).out, "Showing none of the 3 run(s): the limit is 0.\n");
  // In raw mode a limit of 0 prints nothing, where the table mode above explains itself.
  EXPECT_EQ(velk({"runs", "-l", "0", "--raw"}).out, "");
  EXPECT_EQ(velk({"runs", "-p", "nope"}).out, "No runs of pipeline 'nope' recorded.\n");
}

// Builds a store of unusual runs and checks the loaded summaries first, then how the table prints
// them.
TEST_F(StoreCommands, RunSummaryEdgeCases) {
  using namespace velk::events;
  // Fifty characters, ten more than the stream column takes.
  const std::string long_id(50, 'x');
  testing::write_fixture_store(
      root_, {
                 // Completed only under another pipeline name: still running.
                 {long_id, PipelineRequested{"main", {}}, testing::at(9, 0, 0)},
                 {long_id, PipelineCompleted{"other", true, std::nullopt, std::nullopt}, testing::at(9, 0, 1)},
                 // Two runs at the same instant keep stream-id order.
                 {"same-1", PipelineRequested{"main", {}}, testing::at(8, 0, 0)},
                 {"same-2", PipelineRequested{"main", {}}, testing::at(8, 0, 0)},
                 {"same-2", PipelineCompleted{"main", false, std::nullopt, std::nullopt}, testing::at(7, 0, 0)},
                 {"noise", ApprovalDenied{"a", "noise", "x", std::nullopt}, testing::at(10, 0, 0)},
             });
  auto store = open_store(StoreBackend::sqlite(root_ / ".velk/events.db"));
  ASSERT_TRUE(store);
  auto runs = load_run_summaries(**store, std::nullopt);
  ASSERT_TRUE(runs);
  // Four streams give three runs: "noise" has no pipeline request, so it is not a run.
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].stream_id, long_id);
  // A completion counts only when its pipeline name matches the request's, so the one for "other"
  // does not end the run of "main".
  EXPECT_EQ((*runs)[0].status, RunStatus::Running);
  EXPECT_EQ((*runs)[1].stream_id, "same-1");
  EXPECT_EQ((*runs)[2].stream_id, "same-2");
  EXPECT_EQ((*runs)[2].status, RunStatus::Failed);
  EXPECT_FALSE((*runs)[2].error);
  // The completion is stored after the request but stamped an hour earlier, 7:00 against 8:00. The
  // summary keeps the difference as it is, -3600000 ms.
  EXPECT_LT(*(*runs)[2].duration, std::chrono::nanoseconds(0));
  EXPECT_NE(run_summary_json((*runs)[2])->find("\"duration_ms\":-3600000,\"error\":null"), std::string::npos);

  auto table = strip_styles(velk({"runs"}).out);
  // Stream column capped at 40: first 19 characters, "…", last 20.
  EXPECT_NE(table.find("  " + std::string(19, 'x') + "…" + std::string(20, 'x') + "  main"), std::string::npos)
      << table;
  // The table shows the negative duration as zero, unlike the JSON above.
  EXPECT_NE(table.find("0.000s    ✗ FAIL"), std::string::npos) << table;
}

// A stream that took several requests (a served chat) shows each run with
// its own end and time: an end names its request by causation id, else by
// correlation id, else it goes to the earliest open request before it.
TEST_F(StoreCommands, EachRunOfAStreamHasItsOwnEnd) {
  using namespace velk::events;
  const core::Uuid a = core::Uuid::new_v4(), b = core::Uuid::new_v4(), x = core::Uuid::new_v4();
  const core::Uuid c = core::Uuid::new_v4(), first = core::Uuid::new_v4(), second = core::Uuid::new_v4();
  // Builds a request whose message makes the run recognisable in the results, since several runs
  // share a stream and a pipeline.
  auto req = [](std::string stream, std::string msg, core::Timestamp t) {
    return testing::FixtureEvent{std::move(stream), PipelineRequested{"chat", {{"message", std::move(msg)}}}, t};
  };
  // Builds a completion, with the error "boom" when it failed. The ids are left to the caller,
  // because they are what these cases vary.
  auto end = [](std::string stream, bool ok, core::Timestamp t) {
    return testing::FixtureEvent{std::move(stream),
                                 PipelineCompleted{"chat", ok, std::nullopt,
                                                   ok ? std::nullopt : std::optional<std::string>("boom")},
                                 t, "velk-serve"};
  };
  std::vector<testing::FixtureEvent> evs;
  evs.push_back(req("chat", "one", testing::at(9, 0, 0)));
  evs.back().correlation = a;
  evs.push_back(req("chat", "two", testing::at(9, 0, 1)));
  evs.back().correlation = b;
  evs.push_back(req("chat", "three", testing::at(9, 0, 2)));  // no id: served under a fresh one
  // The ends arrive in another order than the requests. This one carries b and so belongs to
  // "two": 9:00:05 minus 9:00:01 gives 4 seconds.
  evs.push_back(end("chat", false, testing::at(9, 0, 5)));
  evs.back().correlation = b;
  evs.push_back(end("chat", true, testing::at(9, 0, 7)));
  evs.back().correlation = a;
  // No request carries x, so this end falls to the only run still open, "three", which began at
  // second 2 and therefore took 6 seconds.
  evs.push_back(end("chat", false, testing::at(9, 0, 8)));
  evs.back().correlation = x;
  // One correlation id for two requests; the ends name their requests.
  evs.push_back(req("again", "one", testing::at(8, 0, 0)));
  evs.back().correlation = c;
  evs.back().id = first;
  evs.push_back(req("again", "two", testing::at(8, 0, 1)));
  evs.back().correlation = c;
  evs.back().id = second;
  // With one correlation id shared by both requests, only the causation id can tell them apart.
  // This end names the second request, giving 3 - 1 = 2 seconds; the next names the first, giving
  // 4 - 0 = 4 seconds. Taking the earliest open request instead would swap the two results.
  evs.push_back(end("again", false, testing::at(8, 0, 3)));
  evs.back().correlation = c;
  evs.back().causation = second;
  evs.push_back(end("again", true, testing::at(8, 0, 4)));
  evs.back().correlation = c;
  evs.back().causation = first;
  testing::write_fixture_store(root_, evs);
  auto store = open_store(StoreBackend::sqlite(root_ / ".velk/events.db"));
  ASSERT_TRUE(store);
  auto runs = load_run_summaries(**store, std::nullopt);
  ASSERT_TRUE(runs) << runs.error();
  // Reduces each summary to the fields under test, with the duration in whole seconds, so that one
  // comparison covers all runs and their order.
  std::vector<std::tuple<std::string, std::string, RunStatus, std::optional<std::int64_t>>> got;
  for (const auto& r : *runs)
    got.emplace_back(r.stream_id, r.prompt, r.status,
                     r.duration ? std::optional(std::chrono::duration_cast<std::chrono::seconds>(*r.duration).count())
                                : std::nullopt);
  using T = decltype(got)::value_type;
  // Latest start first: the three chat runs from 9:00 in reverse order of their requests, then the
  // two from 8:00.
  EXPECT_EQ(got, (decltype(got){T{"chat", "message=three", RunStatus::Failed, 6},
                                T{"chat", "message=two", RunStatus::Failed, 4},
                                T{"chat", "message=one", RunStatus::Ok, 7},
                                T{"again", "message=two", RunStatus::Failed, 2},
                                T{"again", "message=one", RunStatus::Ok, 4}}));
  // A stream listed once per run is still named by its prefix.
  std::vector<std::string> ids;
  // Keeps the duplicates on purpose: "chat" appears three times and "again" twice.
  for (const auto& r : *runs) ids.push_back(r.stream_id);
  std::sort(ids.begin(), ids.end());
  auto named = match_stream_ref("cha", ids);
  EXPECT_EQ(named.value_or(named.error()), "chat");
}

// The summaries and pages read through the kind index and with the filter in
// the query equal what reading every stream whole gives.
TEST_F(StoreCommands, SummariesAndPagesEqualWholeStreamReads) {
  using namespace velk::events;
  // Starts from the shared fixture and adds streams with shapes the fixture lacks, all of them
  // stored in one go.
  auto evs = testing::fixture_events();
  const core::Uuid parent = core::Uuid::new_v4();
  std::vector<testing::FixtureEvent> more = {
      // Events before the request, two requests, completions of another
      // pipeline around the matching ones, two forks.
      {"multi", ToolCallCompleted{"c", "r", "p", false, 1}, testing::at(6, 0, 0)},
      {"multi", ResumeForked{"base", parent, "step-a"}, testing::at(6, 0, 1)},
      {"multi", PipelineRequested{"build", {{"b", "2"}, {"a", "1"}}}, testing::at(6, 0, 2)},
      {"multi", PipelineRequested{"deploy", {}}, testing::at(6, 0, 3)},
      {"multi", PipelineCompleted{"deploy", true, std::nullopt, std::nullopt}, testing::at(6, 0, 4)},
      {"multi", PipelineCompleted{"build", false, std::nullopt, std::string("first")}, testing::at(6, 0, 5)},
      {"multi", PipelineCompleted{"build", true, std::nullopt, std::nullopt}, testing::at(6, 0, 6)},
      {"multi", ResumeForked{"other", parent, "step-b"}, testing::at(6, 0, 7)},
      {"late", PipelineCompleted{"x", true, std::nullopt, std::nullopt}, testing::at(5, 0, 0)},
      {"late", PipelineRequested{"x", {}}, testing::at(5, 0, 1)},
      {"late", PipelineCompleted{"x", true, std::nullopt, std::nullopt}, testing::at(5, 0, 9)},
  };
  evs.insert(evs.end(), more.begin(), more.end());
  testing::write_fixture_store(root_, evs);
  auto store = open_store(StoreBackend::sqlite(root_ / ".velk/events.db"));
  ASSERT_TRUE(store);

  // The same summaries made from every stream read whole: one run per
  // request, each ended by the first later completion of its pipeline that
  // no earlier request took (the fixture's events carry no ids to match).
  auto reference = [&](const std::optional<std::string>& only) {
    std::vector<RunSummary> runs;
    const auto streams = (*store)->list_streams().value();
    for (const auto& [id, n] : streams) {
      auto read = (*store)->read_stream(id, 1);
      // Holds the sequence numbers of completions already given to an earlier request of this
      // stream, so that no completion ends two runs.
      std::set<std::uint64_t> taken;
      bool first = true;
      for (const auto& req : *read) {
        const auto* r = req.kind.get_if<PipelineRequested>();
        if (!r) continue;
        // Evaluated before the pipeline filter below, so "first" means the first request of the
        // stream, not the first one that passes the filter.
        const bool first_run = std::exchange(first, false);
        const Event* end = nullptr;
        // In "multi", build is request 3 and skips deploy's completion at 5 to take number 6, so
        // it failed after 3 seconds; the later success at 7 is left over. In "late", the
        // completion at 1 precedes the request and does not count, so the run ends with number 3
        // after 8 seconds.
        for (const auto& e : *read)
          if (const auto* d = e.kind.get_if<PipelineCompleted>();
              d && e.sequence > req.sequence && d->pipeline == r->pipeline && !taken.contains(e.sequence)) {
            end = &e;
            taken.insert(e.sequence);
            break;
          }
        if (only && *only != r->pipeline) continue;
        RunSummary run;
        run.stream_id = id;
        run.pipeline = r->pipeline;
        run.started_at = req.timestamp;
        if (end) {
          const auto* d = end->kind.get_if<PipelineCompleted>();
          run.status = d->success ? RunStatus::Ok : RunStatus::Failed;
          run.error = d->error;
          // Seconds and nanoseconds are subtracted separately, and the casts let the second
          // difference be negative: from 1.8 s to 3.2 s is 2 s minus 0.6 s, which gives 1.4 s.
          run.duration = std::chrono::seconds(end->timestamp.seconds - req.timestamp.seconds) +
                         std::chrono::nanoseconds(static_cast<std::int64_t>(end->timestamp.nanos) -
                                                  static_cast<std::int64_t>(req.timestamp.nanos));
        }
        // A fork is credited to the stream's first run alone, and the first fork event wins:
        // "multi" shows step-a on build and nothing on deploy.
        if (first_run)
          for (const auto& e : *read)
            if (const auto* f = e.kind.get_if<ResumeForked>()) {
              run.fork = RunFork{f->parent_stream_id, f->fork_at_step};
              break;
            }
        std::vector<std::string> parts;
        for (const auto& [k, v] : r->inputs) parts.push_back(format_inputs(k, v));
        // Sorting the parts makes the prompt independent of the order in which inputs were given;
        // build has b before a, and its prompt begins with a.
        std::sort(parts.begin(), parts.end());
        for (const auto& p : parts) run.prompt += (run.prompt.empty() ? "" : " ") + p;
        runs.push_back(std::move(run));
      }
    }
    // Latest start first. The sort is stable, so runs that started at the same instant keep the
    // order in which the streams were listed.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const RunSummary& a, const RunSummary& b) { return a.started_at > b.started_at; });
    return runs;
  };
  // Compares without a filter, then with a pipeline that shares its stream with another one, then
  // with a pipeline that has a stream to itself.
  for (const std::optional<std::string>& only :
       {std::optional<std::string>{}, std::optional<std::string>{"build"}, std::optional<std::string>{"x"}}) {
    auto got = load_run_summaries(**store, only);
    ASSERT_TRUE(got) << got.error();
    auto want = reference(only);
    ASSERT_EQ(got->size(), want.size());
    // Guards against a filter that matches nothing, which would make the two lists agree without
    // testing anything.
    EXPECT_GE(want.size(), 1u);
    for (std::size_t i = 0; i < want.size(); ++i) {
      const RunSummary &g = (*got)[i], &w = want[i];
      EXPECT_EQ(g.stream_id, w.stream_id);
      EXPECT_EQ(g.started_at, w.started_at) << w.stream_id;
      EXPECT_EQ(g.duration, w.duration) << w.stream_id;
      EXPECT_EQ(g.status, w.status) << w.stream_id;
      EXPECT_EQ(g.error, w.error) << w.stream_id;
      EXPECT_EQ(g.fork.has_value(), w.fork.has_value()) << w.stream_id;
      // Whether a fork exists was compared on the line before; the fields are read only when both
      // sides have one.
      if (g.fork && w.fork) {
        EXPECT_EQ(g.fork->parent_stream_id, w.fork->parent_stream_id);
        EXPECT_EQ(g.fork->fork_at_step, w.fork->fork_at_step);
      }
      EXPECT_EQ(*run_summary_json(g), *run_summary_json(w));
    }
  }

  // Pages of one stream, with and without a kind filter.
  const auto streams = (*store)->list_streams().value();
  for (const auto& [id, n] : streams) {
    auto whole = (*store)->read_stream(id, 1);
    for (std::optional<std::string> kind : {std::optional<std::string>{}, std::optional<std::string>{"pipeline_completed"},
                                            std::optional<std::string>{"tool_call_completed"}}) {
      // Covers an empty page, pages cut short, a limit above the number of events and the largest
      // possible value, which must not overflow on its way into the query.
      for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{1000},
                                  std::numeric_limits<std::uint64_t>::max()}) {
        std::vector<Event> want;
        for (const auto& e : *whole) {
          // Tested before adding an event, so a limit of 0 yields an empty page. Only events that
          // pass the filter grow the page, which means the limit counts matches.
          if (want.size() >= limit) break;
          if (!kind || e.kind.kind_tag() == *kind) want.push_back(e);
        }
        // A view into kind, which lives for the whole loop pass and so outlasts the call that uses
        // it.
        std::optional<std::string_view> k;
        if (kind) k = *kind;
        auto got = (*store)->read_stream_page(id, 1, k, limit);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want) << id << " " << kind.value_or("-") << " " << limit;
      }
    }
  }
}

// Stores control characters in three places: a clear-screen sequence in the stream id, a
// window-title sequence ended by a bell in the pipeline name, and a carriage return in an input
// value. None of them may reach the terminal as such.
TEST_F(StoreCommands, StoredDataCannotControlTheTerminal) {
  using namespace velk::events;
  testing::write_fixture_store(root_, {{"evil\x1b[2J", PipelineRequested{"p\x1b]0;x\x07", {{"k", "v\r"}}},
                                        testing::at(9, 0, 0)}});
  for (auto args : std::vector<std::vector<std::string>>{{"events"}, {"runs"}, {"verify"}}) {
    auto r = velk(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The command's own colours use escape characters as well, so they are removed first; any that
    // remain would come from the stored data.
    const std::string visible = strip_styles(r.out);
    EXPECT_EQ(visible.find('\x1b'), std::string::npos) << args[0] << ": " << r.out;
    EXPECT_EQ(visible.find('\x07'), std::string::npos) << args[0];
    EXPECT_EQ(visible.find('\r'), std::string::npos) << args[0];
    // The escape character appears as the four visible characters \x1b, so the odd id can still be
    // recognised and is not silently shortened.
    EXPECT_NE(visible.find("evil\\x1b[2J"), std::string::npos) << args[0] << ": " << visible;
  }
  // --raw keeps the data as stored (JSON-escaped).
  EXPECT_NE(velk({"events", "--raw"}).out.find("evil\\u001b[2J"), std::string::npos);
}

}  // namespace
}  // namespace velk::cli
