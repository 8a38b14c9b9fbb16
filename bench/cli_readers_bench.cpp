// `velk runs`, `velk events -s X -l 10` and `velk verify` on large stores:
// wall time and peak memory of each command, run in a child process of its
// own, beside the way they read before (every event of every stream decoded;
// for verify, the hash chain alone, as it was checked before the columns
// were), in one run.
//
//   bench_cli_readers_bench [--dir DIR] [--events N] [--runs R] [--velk PATH] [--before-velk PATH]
//
// Then the installed command (PATH, default `velk` on the search path) run
// as a user runs it: `velk events -s <id> -l 10` by a whole id and by a
// prefix, each beside `velk --version`, the cost of starting the command at
// all, and `velk verify`. With --before-velk (another build's command, for
// instance one of an earlier commit) the same figures for it, taken in turn
// with this one's.
//
// Stores: one run of N events (default 1,000,000), and R runs (default
// 1,000) of N / R events each. They are filled with SQL in one transaction
// each (rows as the store writes them, hash chain included), in DIR (default
// /dev/shm when it exists).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "core/sqlite.hpp"
#include "core/timefmt.hpp"
#include "events/event.hpp"
#include "events/store/factory.hpp"
#include "events/store/sql.hpp"
#include "events/store/sqlite.hpp"

namespace fs = std::filesystem;
using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Fills `db` with `runs` runs of `per_run` events each: a request, tool
// results, a completion.
void fill(const fs::path& db, std::size_t runs, std::size_t per_run) {
  { auto s = events::open_store(events::StoreBackend::sqlite(db)); if (!s) die(s.error().message()); }
  auto conn = core::sqlite::Database::open(db.string());
  if (!conn) die(conn.error());
  if (auto r = conn->exec("BEGIN"); !r) die(r.error());
  auto st = conn->prepare(events::sql::kInsert);
  if (!st) die(st.error());
  for (std::size_t run = 0; run < runs; ++run) {
    const std::string stream = fmt::format("run-{:04}", run);
    std::string prev;
    for (std::size_t i = 1; i <= per_run; ++i) {
      events::EventKind kind =
          i == 1 ? events::EventKind(events::PipelineRequested{"main", {{"topic", fmt::format("t{}", run)}}})
          : i == per_run
              ? events::EventKind(events::PipelineCompleted{"main", true, std::string("done"), std::nullopt})
              : events::EventKind(events::ToolCallCompleted{fmt::format("c{}", i), "total 0", "total 0", false, i});
      auto e = events::Event::create(stream, std::move(kind), "bench");
      e.sequence = i;
      const std::string id = e.id.to_string(), data = e.to_json();
      std::string hash = events::chain_hash(id, data, prev);
      st->reset();
      (void)st->bind_text(1, id);
      (void)st->bind_text(2, stream);
      (void)st->bind_u64(3, i);
      (void)st->bind_text(4, core::format_rfc3339(e.timestamp, core::UtcSuffix::PlusZero));
      (void)st->bind_text(5, e.kind.kind_tag());
      (void)st->bind_text(6, data);
      (void)st->bind_null(7);
      (void)st->bind_null(8);
      (void)st->bind_text(9, "bench");
      (void)st->bind_text(10, prev);
      (void)st->bind_text(11, hash);
      if (auto r = st->run(); !r) die(r.error());
      prev = std::move(hash);
    }
  }
  *st = core::sqlite::Statement();
  if (auto r = conn->exec("COMMIT"); !r) die(r.error());
}

// The way `velk runs` read before: every stream read whole and decoded.
void old_runs(const fs::path& db) {
  auto store = events::open_store(events::StoreBackend::sqlite(db));
  if (!store) die(store.error().message());
  auto streams = (*store)->list_streams();
  std::size_t found = 0;
  for (const auto& [id, n] : *streams) {
    auto read = (*store)->read_stream(id, 1);
    if (!read) die(read.error().message());
    for (const auto& e : *read)
      if (e.kind.is<events::PipelineRequested>()) { ++found; break; }
  }
  std::printf("%zu\n", found);
}

// The way `velk events -s X -l 10` read before: the whole stream, then 10 kept.
void old_events(const fs::path& db, const std::string& stream) {
  auto store = events::open_store(events::StoreBackend::sqlite(db));
  if (!store) die(store.error().message());
  auto read = (*store)->read_stream(stream, 1);
  if (!read) die(read.error().message());
  read->resize(std::min<std::size_t>(read->size(), 10));
  std::printf("%zu\n", read->size());
}

// The way `velk verify` checked a stream before it checked the columns
// readers use: the streams listed, then each one's hash chain alone.
void chain_only_verify(const fs::path& db, const std::string& stream) {
  auto conn = core::sqlite::Database::open(db.string());
  if (!conn) die(conn.error());
  auto list = conn->prepare(events::sql::kListStreams);
  if (!list) die(list.error());
  for (;;) {
    auto row = list->step();
    if (!row) die(row.error());
    if (!*row) break;
  }
  auto st = conn->prepare(events::sql::kChain);
  if (!st) die(st.error());
  (void)st->bind_text(1, stream);
  std::string expected;
  std::size_t n = 0;
  for (;;) {
    auto row = st->step();
    if (!row) die(row.error());
    if (!*row) break;
    auto id = st->column_text(0), data = st->column_text(1), prev = st->column_text(2), hash = st->column_text(3);
    if (!id || !data || !prev || !hash || *prev != expected || events::chain_hash(*id, *data, *prev) != *hash)
      die("chain broken");
    expected = std::move(*hash);
    ++n;
  }
  std::printf("%zu\n", n);
}

struct Measure {
  double seconds;
  double peak_mb;
};

// Runs `body` in a child process with standard output to /dev/null.
template <class F>
Measure in_child(F&& body) {
  std::fflush(stdout);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    body();
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed");
  return {secs, static_cast<double>(ru.ru_maxrss) / 1024.0};
}

Measure command(const fs::path& root, std::vector<std::string> args) {
  return in_child([&] {
    args.insert(args.begin(), "velk");
    args.push_back("-d");
    args.push_back(root.string());
    auto parsed = cli::parse_args(args);
    auto outcome = cli::run_command(std::get<cli::Cli>(std::move(parsed)));
    if (!outcome) ::_exit(1);
  });
}

// The wall time of `argv` run as a process of its own, output to /dev/null.
Measure exec_child(const std::vector<std::string>& argv) {
  return in_child([&] {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  });
}

void report_ratio(const char* what, const Measure& now, const Measure& base) {
  std::printf("%-58s %7.3f s   velk --version: %7.3f s   ratio %.2f\n", what, now.seconds, base.seconds,
              now.seconds / base.seconds);
  std::fflush(stdout);
}

void report(const char* what, const Measure& now, const Measure& before) {
  std::printf("%-44s %7.3f s %7.1f MB   before: %7.3f s %7.1f MB   time ratio %.3f\n", what, now.seconds,
              now.peak_mb, before.seconds, before.peak_mb, now.seconds / before.seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::size_t events_n = 1'000'000, runs_n = 1'000;
  std::string velk = "velk", before_velk;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir") dir = argv[i + 1];
    else if (flag == "--events") events_n = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--runs") runs_n = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--velk") velk = argv[i + 1];
    else if (flag == "--before-velk") before_velk = argv[i + 1];
  }
  const fs::path one = dir / fmt::format("velk_readers_one_{}", ::getpid());
  const fs::path many = dir / fmt::format("velk_readers_many_{}", ::getpid());
  for (const auto& root : {one, many}) fs::create_directories(root / ".velk");
  auto t0 = Clock::now();
  fill(one / ".velk" / "events.db", 1, events_n);
  fill(many / ".velk" / "events.db", runs_n, events_n / runs_n);
  std::printf("filled 1 run of %zu events and %zu runs of %zu events: %.1f s\n", events_n, runs_n,
              events_n / runs_n, std::chrono::duration<double>(Clock::now() - t0).count());

  for (int round = 0; round < 2; ++round) {
    std::printf("round %d\n", round);
    report("velk runs (1 run of all events)", command(one, {"runs"}),
           in_child([&] { old_runs(one / ".velk" / "events.db"); }));
    report("velk events -s run-0000 -l 10 (same store)", command(one, {"events", "-s", "run-0000", "-l", "10"}),
           in_child([&] { old_events(one / ".velk" / "events.db", "run-0000"); }));
    report("velk runs (many runs)", command(many, {"runs"}),
           in_child([&] { old_runs(many / ".velk" / "events.db"); }));
    report("velk verify (1 run of all events)", command(one, {"verify"}),
           in_child([&] { chain_only_verify(one / ".velk" / "events.db", "run-0000"); }));
  }
  // The installed command; each figure the best of five.
  auto best = [](auto&& run) {
    Measure m = run();
    for (int i = 1; i < 5; ++i) {
      Measure again = run();
      if (again.seconds < m.seconds) m = again;
    }
    return m;
  };
  const std::string many_id = fmt::format("run-{:04}", runs_n / 2);
  std::vector<std::pair<std::string, std::string>> commands = {{"this build", velk}};
  if (!before_velk.empty()) commands.emplace_back("before", before_velk);
  for (const auto& [label, path] : commands) {
    const std::string& v = path;
    std::printf("%s: %s\n", label.c_str(), v.c_str());
    const Measure version = best([&] { return exec_child({v, "--version"}); });
    report_ratio("velk events -s run-0000 -l 10 (one run, whole id)",
                 best([&] { return exec_child({v, "events", "-s", "run-0000", "-l", "10", "-d", one.string()}); }),
                 version);
    report_ratio("velk events -s run-000 -l 10 (one run, a prefix)",
                 best([&] { return exec_child({v, "events", "-s", "run-000", "-l", "10", "-d", one.string()}); }),
                 version);
    report_ratio(fmt::format("velk events -s {} -l 10 (many runs, whole id)", many_id).c_str(),
                 best([&] { return exec_child({v, "events", "-s", many_id, "-l", "10", "-d", many.string()}); }),
                 version);
  }
  // verify is long: each figure the best of three, the builds in turn.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [label, path] : commands) {
      const Measure m = exec_child({path, "verify", "-d", one.string()});
      std::printf("%-11s velk verify (1 run of %zu events)  %7.3f s %7.1f MB\n", label.c_str(), events_n, m.seconds,
                  m.peak_mb);
      std::fflush(stdout);
    }
    const Measure chain = in_child([&] { chain_only_verify(one / ".velk" / "events.db", "run-0000"); });
    std::printf("%-11s the hash chain alone (as verify checked before the columns)  %7.3f s\n", "", chain.seconds);
    std::fflush(stdout);
  }
  std::printf("targets: each command <= 0.3 s; on the one-run store <= 60 MB peak; "
              "events -s by a whole id or a prefix <= 1.3 x velk --version; "
              "verify no slower than before it checked the columns (--before-velk: a build of that commit)\n");
  fs::remove_all(one);
  fs::remove_all(many);
  return 0;
}
