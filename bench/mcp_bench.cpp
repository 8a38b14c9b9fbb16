// Tool servers: the time to start one server written with the MCP Python SDK
// (spawn, initialize, tools/list: what the runtime build waits for per
// server), the time of one tool call on a running server, and the time from
// a crash to the retried result (back-off 0: shut-down of the dead process,
// re-spawn, handshake, the call again).
//
//   bench_mcp_bench [--python PYTHON] [--rounds N]
//
// PYTHON (default: python3) must import the `mcp` package; the server is
// tests/fixtures/mcp/sdk_server.py of the source tree the bench was built from.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  std::string python = "python3";
  int rounds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--python") python = argv[i + 1];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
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
  startup.print("start-up (spawn+initialize+list)");
  call.print("tools/call on a running server");
  crash_to_result.print("crash to retried result");
  return 0;
}
