// The agent loop against a bare HTTP loop, per iteration, measured side by
// side in one run: one client, the same zero-latency stand-in chat endpoint
// on 127.0.0.1 (in this process), the same tool result.
//
//   bench_agent_loop_bench [--iterations N] [--rounds R] [--dir DIR]
//
// The agent: one pipeline step whose agent calls read_file on a small file
// N - 1 times, then answers; the project and its store lie in DIR (default
// /dev/shm). The bare loop: the same N chat requests, the message list
// growing by the same call and result each time, sent and parsed with the
// engine's HTTP client and nlohmann::json, the file read each time. The
// stand-in's own CPU time (thread time spent in its handler) is subtracted
// from both. Besides wall time it prints the ratio of process CPU time,
// steadier on a loaded machine.
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config/workspace.hpp"
#include "core/http_client.hpp"
#include "core/http_server.hpp"
#include "handlers/run_pipeline.hpp"
#include "runtime/mod.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// Seconds of one loop: wall time and process CPU time, the stand-in's
// handler time taken off both.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

std::string call_reply(std::size_t i) {
  json call = {{"id", fmt::format("call_{}", i)},
               {"type", "function"},
               {"function", {{"name", "read_file"}, {"arguments", R"({"path":"notes.txt"})"}}}};
  json j = {{"id", "c"}, {"model", "m"},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}}},
                          {"finish_reason", "tool_calls"}}}},
            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}};
  return j.dump();
}

std::string text_reply() {
  json j = {{"id", "c"}, {"model", "m"},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "done"}}}, {"finish_reason", "stop"}}}},
            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}};
  return j.dump();
}

// The stand-in: a tool call for each request of a round but the last.
struct StandIn {
  core::HttpServer server{core::HttpServerOptions{.max_body_bytes = 64 * 1024 * 1024, .threads = 1}};
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> calls_per_round{0};
  std::atomic<double> cpu{0};
  std::vector<std::string> calls;
  std::string text = text_reply();

  explicit StandIn(std::size_t max_calls) {
    for (std::size_t i = 0; i < max_calls; ++i) calls.push_back(call_reply(i));
    server.route("POST", "/v1/chat/completions", [this](const core::ServerRequest&) {
      const double t0 = thread_cpu_seconds();
      const std::size_t n = count++;
      core::ServerResponse r;
      r.content_type = "application/json";
      r.body = n + 1 < calls_per_round ? calls[n] : text;
      cpu = cpu + (thread_cpu_seconds() - t0);
      return r;
    });
    if (auto ok = server.start("127.0.0.1", 0); !ok) {
      std::fprintf(stderr, "server: %s\n", ok.error().c_str());
      std::exit(1);
    }
  }
  void reset(std::size_t iterations) {
    count = 0;
    calls_per_round = iterations;
    cpu = 0;
  }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// One agent run of `iterations` iterations, a fresh store each time.
Cost agent_run(StandIn& llm, const fs::path& dir, std::size_t iterations) {
  fs::remove_all(dir / ".velk");
  auto ws = config::Workspace::load(dir);
  if (!ws) {
    std::fprintf(stderr, "workspace: %s\n", ws.error().message().c_str());
    std::exit(1);
  }
  runtime::RuntimeBuilder builder(std::move(*ws), dir);
  auto rt = builder.build();
  if (!rt) {
    std::fprintf(stderr, "runtime: %s\n", rt.error().c_str());
    std::exit(1);
  }
  llm.reset(iterations);
  std::FILE* null = std::fopen("/dev/null", "w");
  auto t0 = Clock::now();
  const double c0 = process_cpu_seconds();
  auto result = handlers::run_pipeline(**rt, handlers::RunPipelineRequest::create("p", {}), {}, null);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = process_cpu_seconds() - c0;
  std::fclose(null);
  if (!result || !result->success || result->step_results.at("s").iterations != iterations) {
    std::fprintf(stderr, "agent run failed: %s\n", result ? "wrong iterations" : result.error().c_str());
    std::exit(1);
  }
  return {secs - llm.cpu, cpu - llm.cpu};
}

// The bare loop of `iterations` requests.
Cost bare_run(StandIn& llm, const fs::path& dir, int port, std::size_t iterations) {
  llm.reset(iterations);
  core::HttpClient client;
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
  json tools = json::array({{{"type", "function"},
                             {"function", {{"name", "read_file"}, {"description", "Read a file's contents"},
                                           {"parameters", {{"type", "object"}}}}}}});
  json messages = json::array({{{"role", "system"}, {"content", "You read files."}},
                               {{"role", "user"}, {"content", "read the notes"}}});
  auto t0 = Clock::now();
  const double c0 = process_cpu_seconds();
  for (std::size_t i = 0; i < iterations; ++i) {
    json body = {{"model", "m"}, {"messages", messages}, {"tools", tools}, {"temperature", 0.7}, {"max_tokens", 4096}};
    auto reply = client.post_json(url, body.dump(), {{"Authorization", "Bearer k"}});
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "bare request failed\n");
      std::exit(1);
    }
    json parsed = json::parse(reply->body);
    const json& message = parsed["choices"][0]["message"];
    if (!message.contains("tool_calls") || message["tool_calls"].is_null()) break;
    messages.push_back(message);
    std::ifstream in(dir / "notes.txt");
    std::stringstream content;
    content << in.rdbuf();
    messages.push_back({{"role", "tool"}, {"tool_call_id", message["tool_calls"][0]["id"]}, {"content", content.str()}});
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = process_cpu_seconds() - c0;
  if (llm.count != iterations) {
    std::fprintf(stderr, "bare loop made %zu requests\n", llm.count.load());
    std::exit(1);
  }
  return {secs - llm.cpu, cpu - llm.cpu};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t iterations = 201;
  int rounds = 5;
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--iterations") iterations = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (flag == "--dir") base = argv[i + 1];
  }
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  StandIn llm(iterations + 50);
  const fs::path dir = base / fmt::format("velk_agent_bench_{}", ::getpid());
  write(dir / "project.yml", fmt::format("name: bench\nllm:\n  provider: openai\n  model: m\n  base_url: "
                                         "http://127.0.0.1:{}/v1\n  api_key: k\n",
                                         llm.server.port()));
  write(dir / "agents/r.yml", fmt::format("name: r\nsystem_prompt: You read files.\ntools: [read_file]\n"
                                          "max_iterations: {}\n",
                                          iterations));
  write(dir / "pipelines/p.yml", "name: p\nsteps:\n  - id: s\n    agent: r\n    task: read the notes\n");
  write(dir / "notes.txt", "total 0\ndrwxr-xr-x 2 user user 40 Mar  1 12:00 .\n");

  std::vector<double> ratios, cpu_ratios;
  const auto n = static_cast<double>(iterations);
  for (int r = 0; r < rounds; ++r) {
    const Cost agent = agent_run(llm, dir, iterations);
    const Cost bare = bare_run(llm, dir, llm.server.port(), iterations);
    ratios.push_back(agent.wall / bare.wall);
    cpu_ratios.push_back(agent.cpu / bare.cpu);
    std::printf("round %d: agent loop %.3f ms/iteration (CPU %.3f), bare HTTP loop %.3f ms/iteration (CPU %.3f), "
                "ratio %.2f (CPU %.2f)\n",
                r, agent.wall / n * 1e3, agent.cpu / n * 1e3, bare.wall / n * 1e3, bare.cpu / n * 1e3,
                agent.wall / bare.wall, agent.cpu / bare.cpu);
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(cpu_ratios.begin(), cpu_ratios.end());
  std::printf("agent loop / bare HTTP loop at %zu iterations: median %.2fx, by CPU time %.2fx (target <= 1.3x)\n",
              iterations, ratios[ratios.size() / 2], cpu_ratios[cpu_ratios.size() / 2]);
  fs::remove_all(dir);
  return 0;
}
