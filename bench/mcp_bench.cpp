// Tool servers: the time to start one server written with the MCP Python SDK
// (spawn, initialize, tools/list: what the runtime build waits for per
// server), the time of one tool call on a running server, and the time from
// a crash to the retried result (back-off 0: shut-down of the dead process,
// re-spawn, handshake, the call again). Then the peak resident memory of
// `velk mcp probe` against a server whose tools/list reply is one line of
// about LIST_MB megabytes (tools with descriptions and input schemas, the
// shape real servers send), beside the same probe against a list of one
// tool: the difference is what the large reply costs.
//
//   bench_mcp_bench [--python PYTHON] [--rounds N] [--list-mb LIST_MB]
//
// PYTHON (default: python3) must import the `mcp` package; the server is
// tests/fixtures/mcp/sdk_server.py of the source tree the bench was built from;
// `--rounds 0` leaves the SDK server out. The large list (default 50 MB) is written to a temporary file and sent by a
// /bin/sh server; each probe runs in a child process of its own.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "mcp/registry.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace velk;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Stats {
  std::vector<double> samples;
  void print(std::string_view what) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    fmt::print("{:<34} n={:<3} median {:8.1f} ms  mean {:8.1f} ms  min {:8.1f} ms  max {:8.1f} ms\n", what,
               samples.size(), samples[samples.size() / 2], sum / samples.size(), samples.front(), samples.back());
  }
};

config::McpServerConfig sdk_server(const std::string& python, const fs::path& marker_dir) {
  config::McpServerConfig s;
  s.name = "demo";
  s.command = {python, std::string(VELK_SOURCE_DIR) + "/tests/fixtures/mcp/sdk_server.py"};
  s.allow = std::vector<std::string>{"echo", "crash"};
  s.env = {{"SDK_MARKER_DIR", marker_dir.string()}};
  s.restart = config::McpRestartConfig{1, std::vector<std::uint64_t>{0}};
  return s;
}

// Answers initialize, reads the initialized notification and the tools/list
// request, sends the file named by its first argument as the reply, and
// waits for the end of its input.
constexpr const char* kListServer =
    "read -r l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'; "
    "read -r l; read -r l; cat \"$1\"; read -r l\n";

// One tool as servers describe theirs: a description of a few lines and an
// input schema with described properties (about 1.3 KB).
std::string tool_json(std::size_t n) {
  std::string props;
  for (int p = 0; p < 6; ++p) {
    if (p) props += ",";
    props += fmt::format(
        R"("param_{}":{{"type":"{}","description":"Parameter {} of tool {}: what the value means, its unit and its range."}})",
        p, p % 2 ? "integer" : "string", p, n);
  }
  return fmt::format(
      R"({{"name":"tool_{:06}","description":"Tool number {} of the bench list.\nIt reads its arguments, does its work and returns a text; )"
      R"(the rest of this description is there to make it as long as real ones are, which often run to a few )"
      R"(sentences about errors, limits and examples.","inputSchema":{{"type":"object","properties":{{{}}},)"
      R"("required":["param_0","param_1"]}}}})",
      n, n, props);
}

// Writes the tools/list reply line of about `bytes` bytes to `path`.
std::size_t write_list(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string head = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)";
  out << head;
  std::size_t written = head.size();
  for (std::size_t n = 0; n == 0 || written < bytes; ++n) {
    std::string t = (n ? "," : "") + tool_json(n);
    out << t;
    written += t.size();
  }
  out << "]}}\n";
  return written + 4;
}

// Peak resident memory, in MB, of `velk mcp probe` in a child process
// against the list in `list`.
double probe_peak_mb(const fs::path& server, const fs::path& list) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<std::string> args = {"velk", "mcp", "probe", "big", "--", "/bin/sh", server.string(), list.string()};
    auto parsed = cli::parse_args(args);
    auto* command = std::get_if<cli::Cli>(&parsed);
    if (!command) ::_exit(2);
    auto outcome = cli::run_command(std::move(*command));
    if (!outcome) {
      const std::string text = outcome.error() + "\n";
      [[maybe_unused]] auto n = ::write(err, text.data(), text.size());
    }
    ::_exit(outcome ? 0 : 1);
  }
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "velk mcp probe failed (status {})\n", status);
    std::exit(1);
  }
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void large_list_memory(const fs::path& dir, std::size_t list_mb) {
  fs::create_directories(dir);
  const fs::path server = dir / "list_server.sh", big = dir / "big.json", small = dir / "small.json";
  std::ofstream(server) << kListServer;
  const double size_mb = static_cast<double>(write_list(big, list_mb * 1'000'000)) / 1e6;
  write_list(small, 0);
  const double base = probe_peak_mb(server, small);
  const double peak = probe_peak_mb(server, big);
  fmt::print("velk mcp probe, tools/list of {:.1f} MB: peak {:.1f} MB, with a one-tool list {:.1f} MB; "
             "the list costs {:.1f} MB = {:.2f} x its size\n",
             size_mb, peak, base, peak - base, (peak - base) / size_mb);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::string python = "python3";
  int rounds = 10;
  std::size_t list_mb = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--python") python = argv[i + 1];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--list-mb") list_mb = static_cast<std::size_t>(std::atoll(argv[i + 1]));
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path dir = fs::temp_directory_path() / fmt::format("velk_mcp_bench_{}", ::getpid());

  Stats startup, call, crash_to_result;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto t0 = Clock::now();
    auto started = mcp::McpRegistry::start_all({sdk_server(python, dir)}, dir.string(), nullptr);
    if (!started || !started->failures.empty() || !started->registry->find("demo")) {
      fmt::print(stderr, "the SDK server did not start: {}\n",
                 started ? (started->failures.empty() ? "not registered" : started->failures[0].reason)
                         : started.error());
      return 1;
    }
    startup.samples.push_back(ms_since(t0));
    auto& reg = *started->registry;

    t0 = Clock::now();
    auto echoed = reg.call_with_restart("demo", "echo", {{"text", "x"}});
    call.samples.push_back(ms_since(t0));
    if (!echoed) return 1;

    // The first crash call kills the process; the retried one finds the
    // marker and answers.
    t0 = Clock::now();
    auto recovered = reg.call_with_restart("demo", "crash", nlohmann::json::object());
    crash_to_result.samples.push_back(ms_since(t0));
    if (!recovered || recovered->to_text().first != "survived") {
      fmt::print(stderr, "no retried result: {}\n", recovered ? recovered->to_text().first : recovered.error().display());
      return 1;
    }
    reg.shutdown_all();
  }
  fs::remove_all(dir);
  if (rounds > 0) {
    startup.print("start-up (spawn+initialize+list)");
    call.print("tools/call on a running server");
    crash_to_result.print("crash to retried result");
  }
  large_list_memory(fs::temp_directory_path() / fmt::format("velk_mcp_list_bench_{}", ::getpid()), list_mb);
  return 0;
}
