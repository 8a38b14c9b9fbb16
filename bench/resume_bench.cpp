// Fork-resume throughput: the time to fork a recorded run whose frozen steps
// hold N events (each copied onto the new run's step streams), and the events
// copied per second.
//
//   bench_resume_bench [--dir DIR] [--events N] [--rounds R]
//
// A diamond pipeline (b and c depend on a, d on b and c) is forked at c, so a
// and b are frozen and their N events copied; c and d run again against a
// model that answers at once. The same fork of a parent whose frozen steps
// hold one event each gives the fixed part (plan, opening events, the run of
// c and d); the difference is the copying. DIR (default: the current
// directory) must be on the disk to measure.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "events/store/factory.hpp"
#include "handlers/resume_pipeline.hpp"

namespace fs = std::filesystem;
using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

class InstantModel final : public llm::LlmProvider {
 public:
  std::string debug_description() const override { return "instant"; }
  std::expected<llm::ChatResponse, llm::LlmError> chat(const llm::ChatRequest&, std::stop_token) const override {
    llm::ChatResponse r;
    r.message = events::Message::assistant("done");
    return r;
  }
};

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

void append(events::EventStore& store, std::string stream, events::EventKind kind) {
  auto e = events::Event::create(std::move(stream), std::move(kind), "engine");
  if (auto r = store.append(e); !r) die("append failed: " + r.error().message());
}

// A finished parent run; each frozen step's sub-stream holds `per_step` events
// (tool call pairs, then the final answer).
std::string plant_parent(events::EventStore& store, std::uint64_t per_step) {
  const std::string run = "pipeline-diamond-" + core::Uuid::new_v4().to_string();
  append(store, run, events::PipelineRequested{.pipeline = "diamond", .inputs = {{"topic", "bench"}}});
  for (const char* id : {"a", "b", "c", "d"}) {
    append(store, run, events::WorkflowNodeStarted{.node_id = id, .description = "agent=writer"});
    append(store, run, events::WorkflowNodeCompleted{.node_id = id, .success = true});
  }
  for (const char* id : {"a", "b"}) {
    const std::string sub = fmt::format("{}:step:{}", run, id);
    for (std::uint64_t i = 0; i + 1 < per_step; ++i) {
      if (i % 2 == 0)
        append(store, sub, events::ToolCallRequested{.tool_name = "read_file",
                                                      .arguments = R"({"path":"notes/today.md"})",
                                                      .call_id = fmt::format("call-{}", i)});
      else
        append(store, sub, events::ToolCallCompleted{.call_id = fmt::format("call-{}", i - 1),
                                                      .result = "line one\nline two\nline three",
                                                      .result_preview = "line one",
                                                      .is_error = false,
                                                      .duration_ms = 3});
    }
    append(store, sub, events::LlmCallCompleted{.response_message = events::Message::assistant(fmt::format("out-{}", id)),
                                                .has_tool_calls = false,
                                                .usage = events::TokenUsage{10, 5},
                                                .content_preview = fmt::format("out-{}", id)});
  }
  return run;
}

double fork_seconds(const runtime::Runtime& rt, const std::string& parent) {
  auto t0 = Clock::now();
  auto outcome = handlers::resume_pipeline(rt, handlers::ResumeRequest{parent, "c"}, {}, nullptr);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!outcome) die("fork failed: " + outcome.error());
  if (!outcome->result.success) die("forked run failed");
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::current_path();
  std::uint64_t n = 10000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--events") n = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else die("usage: bench_resume_bench [--dir DIR] [--events N] [--rounds R]");
  }
  const fs::path root = dir / ("velk-resume-bench-" + core::Uuid::new_v4().to_string());
  fs::create_directories(root);
  auto opened = events::open_store(events::StoreBackend::sqlite(root / "events.db"));
  if (!opened) die("cannot open store: " + opened.error().message());
  events::EventStorePtr store = *opened;

  config::Workspace ws;
  ws.agents["writer"] = config::AgentConfig{.name = "writer"};
  config::PipelineConfig p;
  p.name = "diamond";
  auto step = [](std::string id, std::vector<std::string> deps) {
    return config::PipelineStep{std::move(id), std::move(deps), config::AgentStep{"writer", "write"}};
  };
  p.steps = {step("a", {}), step("b", {"a"}), step("c", {"a"}), step("d", {"b", "c"})};
  ws.pipelines["diamond"] = p;
  runtime::RuntimeBuilder builder(std::move(ws), root);
  builder.store(store).provider(std::make_shared<InstantModel>());
  auto rt = builder.build();
  if (!rt) die("runtime build failed: " + rt.error());

  std::vector<double> small, large;
  for (int r = 0; r < rounds; ++r) {
    small.push_back(fork_seconds(**rt, plant_parent(*store, 1)));
    large.push_back(fork_seconds(**rt, plant_parent(*store, n / 2)));
  }
  const double base = median(small), full = median(large);
  const std::uint64_t copied = (n / 2) * 2;
  fmt::print("fork of a run with {} frozen events: {:.3f} s (median of {})\n", copied, full, rounds);
  fmt::print("fork with 2 frozen events (fixed part): {:.3f} s\n", base);
  fmt::print("events copied per second: {:.0f} overall, {:.0f} for the copying alone\n", copied / full,
             (copied - 2) / std::max(full - base, 1e-9));
  fs::remove_all(root);
  return 0;
}
