// Pipeline runs end to end: a project directory, a real SQLite store, a
// stand-in OpenAI-compatible endpoint and a test double for the tools.
#include "handlers/run_pipeline.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include "../support/stand_in_server.hpp"
#include "events/store/sqlite.hpp"

namespace velk::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string text_reply(const std::string& text) {
  json j = {{"model", "m"},
            {"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}},
            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}};
  return j.dump();
}

std::string call_reply(const std::string& id, const std::string& name, const std::string& args) {
  json call = {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
  json j = {{"model", "m"},
            {"choices", {{{"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}}}}}}};
  return j.dump();
}

// Tools double: every named tool exists; shell calls are shell intentions;
// "probe" waits until `probe_parties` probes run at once; "stubborn" waits,
// whatever the stop, until `stubborn_open`.
class FakeTools final : public runtime::ToolHost {
 public:
  std::vector<llm::ToolDefinition> resolve_agent_tools(const std::vector<std::string>& names) const override {
    std::vector<llm::ToolDefinition> out;
    for (const auto& n : names) out.push_back({n, "the " + n + " tool", json{{"type", "object"}}});
    return out;
  }
  rezu::Intention intention_for(std::string_view tool, std::string_view args) const override {
    {
      std::lock_guard lock(mu);
      intended.emplace_back(args);
    }
    if (tool == "execute_shell_command")
      return rezu::ExecuteShellCommand{json::parse(args).value("command", ""), std::nullopt};
    return rezu::CallCustomTool{std::string(tool), std::string(args)};
  }
  engine::ToolOutcome execute(std::string_view tool, std::string_view args, const engine::ToolExecutionContext& ctx,
                               std::stop_token) override {
    std::unique_lock lock(mu);
    calls.push_back({std::string(tool), std::string(args), ctx.stream_id});
    if (tool == "probe") {
      ++probes;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return probes >= probe_parties; }))
        return engine::ToolOutcome::fail("probes ran one after another");
    }
    if (tool == "stubborn") {
      ++stubborn;
      cv.notify_all();
      cv.wait(lock, [&] { return stubborn_open; });
      return engine::ToolOutcome::ok("late");
    }
    if (tool == "broken") return engine::ToolOutcome::fail("boom");
    return engine::ToolOutcome::ok(fmt::format("{} says {}", tool, args));
  }
  void close_shell_session(std::string_view stream, std::string_view reason) override {
    std::lock_guard lock(mu);
    closed.emplace_back(stream, reason);
  }
  // A step's hold on a new shell; the shells of the first `lost_holds`
  // judgings are found gone when their command is to run.
  struct Held final : rezu::HeldShell {
    explicit Held(FakeTools& host) : host(host) {}
    std::optional<rezu::ShellStanding> standing() override {
      std::lock_guard lock(host.mu);
      gone = host.holds++ < host.lost_holds;
      return std::nullopt;
    }
    bool lost() const override { return gone; }
    void words_unread() override {}
    FakeTools& host;
    bool gone = false;
  };
  std::shared_ptr<rezu::HeldShell> hold_shell(std::string_view) override {
    std::lock_guard lock(mu);
    ++step_holds;
    return std::make_shared<Held>(*this);
  }

  struct Call {
    std::string tool, args, stream;
  };
  mutable std::mutex mu;
  mutable std::vector<std::string> intended;
  std::condition_variable cv;
  int probes = 0;
  int probe_parties = 2;
  int stubborn = 0;
  bool stubborn_open = false;
  int holds = 0;  // judgings of shell calls
  int lost_holds = 0;
  int step_holds = 0;
  std::vector<Call> calls;
  std::vector<std::pair<std::string, std::string>> closed;
};

class RunPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velk-run-" + core::Uuid::new_v4().to_string());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }
  void project(const std::string& extra = "") {
    for (const char* name : {"probe", "broken"})
      write(std::string("tools/") + name + ".yml", std::string("name: ") + name +
                                                   "\ndescription: d\nparameters: {}\n"
                                                   "implementation: {kind: shell, command_template: \"true\"}\n");
    write("project.yml", "name: demo\nllm:\n  provider: openai\n  model: m\n  base_url: " + llm_.base_url() +
                             "/v1\n" + extra);
  }
  runtime::RuntimePtr runtime() {
    auto ws = config::Workspace::load(dir_);
    EXPECT_TRUE(ws) << ws.error().message();
    runtime::RuntimeBuilder builder(std::move(*ws), dir_);
    if (tools_) builder.tools(tools_);
    auto rt = builder.build();
    EXPECT_TRUE(rt) << rt.error();
    return *rt;
  }
  // Runs a fresh request, capturing the printed lines.
  std::expected<RunPipelineResult, std::string> run(const runtime::Runtime& rt, const std::string& pipeline,
                                                    std::map<std::string, std::string> inputs = {}) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    auto result = run_pipeline(rt, RunPipelineRequest::create(pipeline, std::move(inputs)), {}, out);
    std::fclose(out);
    printed_.assign(buf, len);
    std::free(buf);
    return result;
  }
  static std::vector<events::Event> read(const runtime::Runtime& rt, const std::string& stream) {
    auto evs = rt.store->read_stream(stream, 0);
    EXPECT_TRUE(evs);
    return *evs;
  }
  // Kind names of the stream's events, the orchestrator's left out.
  static std::vector<std::string> kinds(const std::vector<events::Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs)
      if (e.source != "orchestrator") out.emplace_back(e.kind.name());
    return out;
  }
  std::string run_stream(const runtime::Runtime& rt) {
    auto streams = rt.store->list_streams();
    for (const auto& [id, n] : *streams)
      if (id.starts_with("pipeline-") && id.find(":step:") == std::string::npos) return id;
    return {};
  }
  json request_body(std::size_t i) { return json::parse(llm_.received().at(i).body); }

  testing::ProxyEnvGuard proxy_;
  testing::StandInServer llm_;
  std::shared_ptr<FakeTools> tools_ = std::make_shared<FakeTools>();
  fs::path dir_;
  std::string printed_;
};

TEST_F(RunPipelineTest, OneStepRunRecordsItsEventsAndResult) {
  project();
  write("agents/a.yml", "name: assistant\nsystem_prompt: Be brief.\n");
  write("pipelines/ask.yml", "name: ask\nsteps:\n  - id: answer\n    agent: assistant\n    task: \"Q: ${inputs.q}\"\n");
  llm_.push({200, text_reply("hello")});
  auto rt = runtime();

  auto result = run(*rt, "ask", {{"q", "why?"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->pipeline_name, "ask");
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->final_output, "hello");
  ASSERT_EQ(result->step_results.size(), 1u);
  EXPECT_EQ(result->step_results.at("answer"), (StepResult{"answer", "assistant", "hello", 1, true}));
  EXPECT_EQ(printed_, "  Execution plan: 1 steps, 1 levels\n\n  Level 1: answer\n    [answer] done (1 iterations)\n\n");

  const std::string stream = run_stream(*rt);
  ASSERT_TRUE(stream.starts_with("pipeline-ask-")) << stream;
  auto evs = read(*rt, stream);
  EXPECT_EQ(kinds(evs), (std::vector<std::string>{"PipelineRequested", "WorkflowStarted", "WorkflowNodeStarted",
                                                  "WorkflowNodeCompleted", "WorkflowCompleted", "ResponseReady",
                                                  "PipelineCompleted"}));
  for (const auto& e : evs) {
    EXPECT_EQ(e.source, "engine");
    EXPECT_EQ(e.correlation_id, evs[0].correlation_id);
  }
  EXPECT_EQ(evs[1].kind, events::EventKind(events::WorkflowStarted{.user_message = "pipeline: ask", .node_count = 1}));
  EXPECT_EQ(evs[2].kind, events::EventKind(events::WorkflowNodeStarted{
                             .node_id = "answer", .description = "agent=assistant, task=\"Q: why?\""}));
  EXPECT_EQ(evs[5].kind, events::EventKind(events::ResponseReady{.conversation_id = stream, .content = "hello"}));
  EXPECT_EQ(evs[6].kind, events::EventKind(events::PipelineCompleted{
                             .pipeline = "ask", .success = true, .final_output = "hello", .error = {}}));

  auto sub = read(*rt, stream + ":step:answer");
  EXPECT_EQ(kinds(sub), (std::vector<std::string>{"LlmCallStarted", "LlmCallCompleted"}));
  EXPECT_EQ(sub[0].kind, events::EventKind(events::LlmCallStarted{
                             .iteration = 1, .message_count = 2, .approx_context_chars = 16}));
  const auto* done = sub[1].kind.get_if<events::LlmCallCompleted>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->content_preview, "hello");
  EXPECT_EQ(done->usage, (events::TokenUsage{3, 4}));

  auto body = request_body(0);
  EXPECT_EQ(body["messages"][0]["content"], "Be brief.");
  EXPECT_EQ(body["messages"][1]["content"], "Q: why?");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(tools_->closed, (std::vector<std::pair<std::string, std::string>>{{stream, "workflow_end"}}));
}

// A caller that keeps no step results gets the final output alone; the run's
// events are the same.
TEST_F(RunPipelineTest, RunWithoutStepResultsGivesItsFinalOutputOnly) {
  project();
  write("agents/a.yml", "name: assistant\nsystem_prompt: Be brief.\n");
  write("pipelines/two.yml",
        "name: two\nsteps:\n  - id: first\n    agent: assistant\n    task: go\n"
        "  - id: second\n    agent: assistant\n    task: \"after ${steps.first.output}\"\n    depends_on: [first]\n");
  llm_.push({200, text_reply("one")});
  llm_.push({200, text_reply("two")});
  auto rt = runtime();
  auto request = RunPipelineRequest::create("two", {});
  request.keep_step_results = false;
  auto result = run_pipeline(*rt, std::move(request), {}, nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->final_output, "two");
  EXPECT_TRUE(result->step_results.empty());
  auto evs = read(*rt, run_stream(*rt));
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().kind, events::EventKind(events::PipelineCompleted{
                                 .pipeline = "two", .success = true, .final_output = "two", .error = {}}));
}

TEST_F(RunPipelineTest, DiamondRunsLevelsInOrderWithTheMiddleStepsAtOnce) {
  project();
  write("agents/w.yml", "name: w\n");
  write("pipelines/d.yml", R"(name: d
steps:
  - id: top
    agent: w
    task: start
  - id: left
    tool: probe
    args: {from: "${steps.top.output}", n: 1, 2: [true, null]}
    depends_on: [top]
  - id: right
    tool: probe
    args: {side: right}
    depends_on: [top]
  - id: bottom
    agent: w
    task: "join ${steps.left.output}"
    depends_on: [left, right]
)");
  llm_.push({200, text_reply("T")});
  llm_.push({200, text_reply("B")});
  auto rt = runtime();

  auto result = run(*rt, "d");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->final_output, "B");
  EXPECT_EQ(result->step_results.at("left"),
            (StepResult{"left", "tool:probe", R"(probe says {"2":[true,null],"from":"T","n":1})", 1, true}));
  EXPECT_EQ(printed_,
            "  Execution plan: 4 steps, 3 levels\n\n  Level 1: top\n    [top] done (1 iterations)\n\n"
            "  Level 2 (parallel): left, right\n    [left] done (1 iterations)\n    [right] done (1 iterations)\n\n"
            "  Level 3: bottom\n    [bottom] done (1 iterations)\n\n");

  // The bottom step sees the left output in its task and both outputs as context.
  auto body = request_body(1);
  EXPECT_EQ(body["messages"][1]["content"],
            "join probe says {\"2\":[true,null],\"from\":\"T\",\"n\":1}\n\n---\nContext from previous steps:\n"
            "## Output from step 'left':\nprobe says {\"2\":[true,null],\"from\":\"T\",\"n\":1}\n\n"
            "## Output from step 'right':\nprobe says {\"side\":\"right\"}\n\n");

  // Node events: each level completes before the next starts.
  const std::string stream = run_stream(*rt);
  std::vector<std::string> order;
  for (const auto& e : read(*rt, stream)) {
    if (auto* s = e.kind.get_if<events::WorkflowNodeStarted>()) order.push_back("+" + s->node_id);
    if (auto* c = e.kind.get_if<events::WorkflowNodeCompleted>()) order.push_back("-" + c->node_id);
  }
  ASSERT_EQ(order.size(), 8u);
  EXPECT_EQ(order[0], "+top");
  EXPECT_EQ(order[1], "-top");
  EXPECT_EQ(std::set<std::string>(order.begin() + 2, order.begin() + 6),
            (std::set<std::string>{"+left", "-left", "+right", "-right"}));
  EXPECT_EQ(order[6], "+bottom");
  EXPECT_EQ(order[7], "-bottom");

  // A tool step's sub-stream holds its request and result.
  auto sub = read(*rt, stream + ":step:right");
  ASSERT_EQ(kinds(sub), (std::vector<std::string>{"ToolCallRequested", "ToolCallCompleted"}));
  EXPECT_EQ(sub[0].kind.get_if<events::ToolCallRequested>()->arguments, R"({"side":"right"})");
  EXPECT_FALSE(sub[1].kind.get_if<events::ToolCallCompleted>()->is_error);
}

TEST_F(RunPipelineTest, ToolResultReachesTheNextIteration) {
  project();
  write("agents/r.yml", "name: r\ntools: [read_file]\n");
  write("pipelines/p.yml", "name: p\nsteps:\n  - id: s\n    agent: r\n    task: look\n");
  llm_.push({200, call_reply("call_1", "read_file", R"({"path":"notes.txt"})")});
  llm_.push({200, text_reply("found it")});
  auto rt = runtime();

  auto result = run(*rt, "p");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->step_results.at("s"), (StepResult{"s", "r", "found it", 2, true}));
  ASSERT_EQ(tools_->calls.size(), 1u);
  EXPECT_EQ(tools_->calls[0].stream, run_stream(*rt));  // the run stream, not the sub-stream

  auto first = request_body(0);
  EXPECT_EQ(first["tools"][0]["function"]["name"], "read_file");
  auto second = request_body(1);
  ASSERT_EQ(second["messages"].size(), 4u);
  EXPECT_EQ(second["messages"][2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(second["messages"][3]["role"], "tool");
  EXPECT_EQ(second["messages"][3]["content"], R"(read_file says {"path":"notes.txt"})");

  auto sub = read(*rt, run_stream(*rt) + ":step:s");
  EXPECT_EQ(kinds(sub), (std::vector<std::string>{"LlmCallStarted", "LlmCallCompleted", "ToolCallRequested",
                                                  "ToolCallCompleted", "LlmCallStarted", "LlmCallCompleted"}));
}

// A call of a tool the step did not offer is neither judged nor run; the
// model is told so. "read_memory" is served without being offered.
TEST_F(RunPipelineTest, OnlyOfferedToolsAreCalled) {
  project();
  write("agents/r.yml", "name: r\ntools: [read_file]\n");
  write("pipelines/p.yml", "name: p\nsteps:\n  - id: s\n    agent: r\n    task: look\n");
  llm_.push({200, call_reply("c1", "write_file", R"({"path":"x","content":"y"})")});
  llm_.push({200, call_reply("c2", "read_memory", R"({"key":"k"})")});
  llm_.push({200, text_reply("ok")});
  auto rt = runtime();

  ASSERT_TRUE(run(*rt, "p"));
  ASSERT_EQ(tools_->calls.size(), 1u);
  EXPECT_EQ(tools_->calls[0].tool, "read_memory");
  EXPECT_EQ(tools_->intended.size(), 1u);
  auto sub = read(*rt, run_stream(*rt) + ":step:s");
  const auto* refused = sub[3].kind.get_if<events::ToolCallCompleted>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->result, "[tool error] tool 'write_file' is not available to this agent");
  EXPECT_TRUE(refused->is_error);
  EXPECT_EQ(request_body(1)["messages"][3]["content"], refused->result);
}

TEST_F(RunPipelineTest, DeniedCallsAndExhaustedIterationsFailTheStepNotTheRun) {
  project("policy:\n  enabled: true\n  deny: [\"rm *\"]\n");
  write("agents/sh.yml", "name: sh\ntools: [execute_shell_command]\nmax_iterations: 1\n");
  write("pipelines/p.yml", "name: p\nsteps:\n  - id: s\n    agent: sh\n    task: clean\n  - id: t\n    tool: broken\n"
                           "    depends_on: [s]\noutput:\n  step: s\n");
  llm_.push({200, call_reply("c1", "execute_shell_command", R"({"command":"rm -rf x"})")});
  auto rt = runtime();

  auto result = run(*rt, "p");
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->success);
  const std::string exhausted = "[max iterations (1) reached without final answer]";
  EXPECT_EQ(result->step_results.at("s"), (StepResult{"s", "sh", exhausted, 1, false}));
  EXPECT_EQ(result->step_results.at("t"), (StepResult{"t", "tool:broken", "[tool error] boom", 1, false}));
  EXPECT_EQ(result->final_output, exhausted);
  EXPECT_NE(printed_.find("    [s] FAILED (1 iterations)\n"), std::string::npos);
  EXPECT_NE(printed_.find("    [t] FAILED (1 iterations)\n"), std::string::npos);
  EXPECT_EQ(llm_.request_count(), 1u);
  ASSERT_EQ(tools_->calls.size(), 1u);  // only the tool step ran; the shell call was denied

  const std::string stream = run_stream(*rt);
  auto sub = read(*rt, stream + ":step:s");
  const auto* done = sub.back().kind.get_if<events::ToolCallCompleted>();
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->result.starts_with("[denied by policy] ")) << done->result;
  EXPECT_TRUE(done->is_error);
  EXPECT_EQ(done->call_id, "c1");

  auto evs = read(*rt, stream);
  EXPECT_EQ(kinds(evs), (std::vector<std::string>{"PipelineRequested", "WorkflowStarted", "WorkflowNodeStarted",
                                                  "WorkflowNodeStarted", "WorkflowNodeCompleted", "WorkflowCompleted",
                                                  "PipelineCompleted"}));
  EXPECT_EQ(evs.back().kind, events::EventKind(events::PipelineCompleted{
                                 .pipeline = "p", .success = false, .final_output = exhausted, .error = {}}));
}

TEST_F(RunPipelineTest, RunErrors) {
  project("runtime:\n  context:\n    hard_cap_chars: 5\n");
  write("agents/a.yml", "name: a\n");
  write("pipelines/p.yml", "name: p\nsteps:\n  - id: s\n    agent: a\n    task: much too long\n");
  auto rt = runtime();

  EXPECT_EQ(run(*rt, "nope").error(), "pipeline 'nope' not found. Available: p");
  EXPECT_EQ(run(*rt, "p").error(),
            "[s] context build failed: context exceeds hard cap: 35 chars > 5 hard cap");
  EXPECT_EQ(llm_.request_count(), 0u);
  // A failed run closes its shell session like a completed one.
  const std::string stream = run_stream(*rt);
  EXPECT_EQ(tools_->closed, (std::vector<std::pair<std::string, std::string>>{{stream, "workflow_end"}}));
  EXPECT_EQ(read(*rt, stream).back().kind,
            events::EventKind(events::PipelineCompleted{
                .pipeline = "p",
                .success = false,
                .final_output = {},
                .error = "[s] context build failed: context exceeds hard cap: 35 chars > 5 hard cap"}));
}

TEST_F(RunPipelineTest, LlmFailureEndsTheRunWithTheStepError) {
  project();
  write("agents/a.yml", "name: a\n");
  write("pipelines/p.yml", "name: p\nsteps:\n  - id: s\n    agent: a\n    task: go\n");
  write("pipelines/q.yml", "name: q\nsteps:\n  - {id: c, agent: a, task: x}\n  - {id: b, agent: a, task: x}\n"
                           "  - {id: a, agent: a, task: x}\n");
  llm_.set_default({500, "overloaded", "text/plain"});
  auto rt = runtime();
  // The error names the URL called and what came back.
  const std::string failed =
      "LLM call failed: API error (status 500): overloaded; POST " + llm_.base_url() + "/v1/chat/completions answered "
      "500 (text/plain)";
  EXPECT_EQ(run(*rt, "p").error(), "[s] " + failed);
  auto evs = read(*rt, run_stream(*rt));
  EXPECT_EQ(kinds(evs), (std::vector<std::string>{"PipelineRequested", "WorkflowStarted", "WorkflowNodeStarted",
                                                  "WorkflowCompleted", "PipelineCompleted"}));
  EXPECT_EQ(evs[3].kind, events::EventKind(events::WorkflowCompleted{.success = false}));
  // Whichever step of the level fails first ends the run; the others are stopped.
  for (int i = 0; i < 3; ++i) {
    auto error = run(*rt, "q").error();
    EXPECT_TRUE(error == "[a] " + failed || error == "[b] " + failed || error == "[c] " + failed)
        << error;
  }
}

TEST_F(RunPipelineTest, ServedAndResumedRequests) {
  project();
  write("agents/a.yml", "name: a\n");
  write("pipelines/p.yml", "name: p\nsteps:\n  - id: x\n    agent: a\n    task: one\n  - id: y\n    agent: a\n"
                           "    task: \"two ${steps.x.output}\"\n    depends_on: [x]\n");
  llm_.set_default({200, text_reply("done")});
  auto rt = runtime();

  // Served: the given stream, no request/completion events, nothing printed.
  auto served = RunPipelineRequest::create("p", {});
  served.stream_id = "chat-1";
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  ASSERT_TRUE(run_pipeline(*rt, served, {}, out));
  std::fclose(out);
  EXPECT_EQ(len, 0u);
  std::free(buf);
  EXPECT_EQ(kinds(read(*rt, "chat-1")),
            (std::vector<std::string>{"WorkflowStarted", "WorkflowNodeStarted", "WorkflowNodeCompleted",
                                      "WorkflowNodeStarted", "WorkflowNodeCompleted", "WorkflowCompleted",
                                      "ResponseReady"}));

  // Resumed: x frozen with its parent output, ghost seeded though not in the pipeline.
  auto resumed = RunPipelineRequest::create("p", {});
  resumed.stream_id = "fork-1";
  resumed.resume = ResumeSeed{{{"x", "OLD"}, {"ghost", "G"}}, {"x"}};
  auto result = run_pipeline(*rt, resumed, {}, nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->step_results.at("x"), (StepResult{"x", "a", "OLD", 0, true}));
  EXPECT_EQ(result->step_results.at("ghost"), (StepResult{"ghost", "", "G", 0, true}));
  EXPECT_EQ(result->step_results.at("y").iterations, 1u);
  EXPECT_EQ(json::parse(llm_.received().back().body)["messages"][1]["content"],
            "two OLD\n\n---\nContext from previous steps:\n## Output from step 'x':\nOLD\n\n");
  EXPECT_EQ(kinds(read(*rt, "fork-1")),
            (std::vector<std::string>{"WorkflowNodeStarted", "WorkflowNodeCompleted", "WorkflowCompleted",
                                      "ResponseReady", "PipelineCompleted"}));
}

TEST_F(RunPipelineTest, ShellCallRunsInTheRunSessionWhichClosesAtTheEnd) {
  tools_ = nullptr;  // the runtime's own catalog, executor and shell pool
  project("policy:\n  enabled: true\n  allow: [\"echo *\"]\n");
  write("agents/sh.yml", "name: sh\ntools: [execute_shell_command]\n");
  write("pipelines/p.yml", "name: p\nsteps:\n  - id: s\n    agent: sh\n    task: greet\n");
  llm_.push({200, call_reply("c1", "execute_shell_command", R"({"command":"echo hi-42"})")});
  llm_.push({200, text_reply("greeted")});
  auto rt = runtime();

  auto result = run(*rt, "p");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->final_output, "greeted");
  auto second = request_body(1);
  EXPECT_NE(second["messages"][3]["content"].get<std::string>().find("hi-42"), std::string::npos) << second.dump();

  auto evs = read(*rt, run_stream(*rt));
  ASSERT_FALSE(evs.empty());
  const auto& last = evs.back();
  EXPECT_EQ(last.source, "shell_pool");
  EXPECT_EQ(last.kind, events::EventKind(events::ShellSessionClosed{.stream_id = run_stream(*rt), .reason = "workflow_end"}));
}

// A shell command runs only in the shell it was judged in: when that shell is
// gone by the time the command is to run, the call is judged again for a new
// one, a bounded number of times.
TEST_F(RunPipelineTest, AShellCallWhoseHeldShellIsGoneIsJudgedAgain) {
  project("policy:\n  enabled: true\n  allow: [\"echo *\"]\n");
  write("pipelines/p.yml",
        "name: p\nsteps:\n  - id: s\n    tool: execute_shell_command\n    args: {command: \"echo hi\"}\n");
  for (const auto& [lost, judged] : std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {7, 3}}) {
    tools_->holds = 0;
    tools_->step_holds = 0;
    tools_->lost_holds = lost;
    tools_->calls.clear();
    auto rt = runtime();
    auto result = run(*rt, "p");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(tools_->holds, judged) << lost;
    // Judged again in the step's one hold.
    EXPECT_EQ(tools_->step_holds, 1) << lost;
    EXPECT_EQ(tools_->calls.size(), static_cast<std::size_t>(judged)) << lost;
    std::size_t intentions = 0;
    for (const auto& e : read(*rt, run_stream(*rt)))
      if (e.kind.get_if<events::IntentionEmitted>()) ++intentions;
    EXPECT_EQ(intentions, static_cast<std::size_t>(judged)) << lost;
    fs::remove_all(dir_ / ".velk");
  }
}

// A run with a shell session writes rows through the session's own writer,
// the last of them (its close) after the run's end events. Each row refused,
// once or from then on, fails the run with the store's refusal, except a row
// of the run's end refused once (stored on a later try: the end is whole)
// and the shell's close (after the stored end, whose outcome stands). A
// failed run never has a successful end stored.
TEST_F(RunPipelineTest, EveryAppendOfAShellRunRefusedInTurn) {
  tools_ = nullptr;
  const fs::path base = dir_;
  auto run_with = [&](std::optional<events::AppendRefusalRule> rule, const std::string& name) {
    dir_ = base / name;
    fs::create_directories(dir_);
    testing::StandInServer llm;
    llm.push({200, call_reply("c1", "execute_shell_command", R"({"command":"echo hi-42"})")});
    llm.push({200, text_reply("greeted")});
    llm.set_default({500, R"({"error":"asked again"})"});
    write("project.yml", "name: demo\nllm:\n  provider: openai\n  model: m\n  base_url: " + llm.base_url() +
                             "/v1\npolicy:\n  enabled: true\n  allow: [\"echo *\"]\n");
    write("agents/sh.yml", "name: sh\ntools: [execute_shell_command]\n");
    write("pipelines/p.yml", "name: p\nsteps:\n  - id: s\n    agent: sh\n    task: greet\n");
    auto rt = runtime();
    auto store = std::dynamic_pointer_cast<events::SqliteEventStore>(rt->store);
    store->set_append_refusal_for_test(rule.value_or(events::AppendRefusalRule{}));
    // The end's refused rows are tried again for a short while.
    auto request = RunPipelineRequest::create("p", {});
    request.ledger = std::make_shared<RunLedger>(rt->bus, request.correlation_id);
    request.ledger->retry_end_rows_for(std::chrono::milliseconds(300));
    auto result = run_pipeline(*rt, std::move(request), {}, nullptr);
    return std::tuple{std::move(result), store->appends_counted_for_test(), llm.request_count(),
                      rt->store->read_all(0, 1000).value()};
  };
  auto [clean, points, asked, clean_rows] = run_with(std::nullopt, "clean");
  ASSERT_TRUE(clean && clean->success) << (clean ? "" : clean.error());
  ASSERT_EQ(asked, 2u);
  ASSERT_EQ(clean_rows.size(), points);
  ASSERT_EQ(clean_rows.back().kind.name(), "ShellSessionClosed");
  for (const bool once : {true, false}) {
    for (std::uint64_t k = 1; k <= points; ++k) {
      const std::string row(clean_rows[k - 1].kind.name());
      SCOPED_TRACE(fmt::format("append {} of {} ({}) refused {}", k, points, row, once ? "once" : "from then on"));
      auto [result, appends, model_calls, rows] = run_with(
          events::AppendRefusalRule{.first = k, .count = once ? 1 : events::AppendRefusalRule::kEveryLater},
          fmt::format("r{}-{}", once, k));
      EXPECT_LE(model_calls, asked);
      const bool end_row = row == "WorkflowCompleted" || row == "ResponseReady" || row == "PipelineCompleted";
      if (row == "ShellSessionClosed" || (once && end_row)) {
        ASSERT_TRUE(result && result->success) << (result ? "failed" : result.error());
        EXPECT_EQ(rows.size(), row == "ShellSessionClosed" ? points - 1 : points);
        continue;
      }
      ASSERT_FALSE(result && result->success) << "a run with a refused row succeeded";
      if (!result) {
        EXPECT_TRUE(is_row_refusal(result.error())) << result.error();
      }
      for (const auto& e : rows) {
        if (const auto* done = e.kind.get_if<events::PipelineCompleted>()) {
          EXPECT_FALSE(done->success);
        }
      }
    }
  }
  dir_ = base;
}

TEST_F(RunPipelineTest, DeniedToolStepGetsWholeArgumentsAndFails) {
  project("policy:\n  enabled: true\n  deny: [\"rm *\"]\n");
  const std::string target(300, 'f');
  write("pipelines/p.yml", "name: p\nsteps:\n  - id: wipe\n    tool: execute_shell_command\n    args:\n"
                           "      command: \"rm ${inputs.t}\"\n");
  auto rt = runtime();
  const auto started = std::chrono::steady_clock::now();
  auto result = run(*rt, "p", {{"t", target}});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result) << result.error();
  const std::string args = R"({"command":"rm )" + target + R"("})";
  ASSERT_EQ(tools_->intended, std::vector<std::string>{args});
  EXPECT_TRUE(tools_->calls.empty());
  const auto& step = result->step_results.at("wipe");
  EXPECT_TRUE(step.output.starts_with("[denied by policy] ")) << step.output;
  EXPECT_EQ(step.agent_name, "tool:execute_shell_command");
  EXPECT_FALSE(step.success);
  EXPECT_NE(printed_.find("    [wipe] FAILED (1 iterations)\n"), std::string::npos);

  auto sub = read(*rt, run_stream(*rt) + ":step:wipe");
  ASSERT_EQ(kinds(sub), (std::vector<std::string>{"ToolCallRequested", "ToolCallCompleted"}));
  EXPECT_EQ(sub[0].kind.get_if<events::ToolCallRequested>()->arguments, args.substr(0, 200));
  const auto* done = sub[1].kind.get_if<events::ToolCallCompleted>();
  EXPECT_TRUE(done->is_error);
  // The call's own time, measured within the run.
  EXPECT_LE(done->duration_ms,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(done->result_preview, step.output.substr(0, 200));
}

// Two agent steps and a tool step of a stopped run each wait in a call that
// outlasts the run's wait for its steps (both agent calls carry the model's
// id c1): each call gets the stopped result before the run's end events, the
// results that come later are dropped, and nothing of a step (a tool step's
// WorkflowNodeCompleted included) follows the end.
TEST_F(RunPipelineTest, CallsThatOutlastTheStopAreRecordedStoppedBeforeTheEnd) {
  project();
  write("tools/stubborn.yml", "name: stubborn\ndescription: d\nparameters: {}\n"
                              "implementation: {kind: shell, command_template: \"true\"}\n");
  write("agents/a.yml", "name: a\ntools: [stubborn]\n");
  write("pipelines/p.yml", "name: p\nsteps:\n  - {id: x, agent: a, task: one}\n  - {id: y, agent: a, task: two}\n"
                           "  - {id: z, tool: stubborn, args: {}}\n");
  llm_.set_default({200, call_reply("c1", "stubborn", "{}")});
  auto rt = runtime();
  const long baseline = tools_.use_count();

  std::stop_source stop;
  std::expected<RunPipelineResult, std::string> result;
  std::thread runner([&] { result = run_pipeline(*rt, RunPipelineRequest::create("p", {}), stop.get_token(), nullptr); });
  bool both_running;
  {
    std::unique_lock lock(tools_->mu);
    both_running = tools_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return tools_->stubborn == 3; });
  }
  stop.request_stop();
  runner.join();
  {
    std::lock_guard lock(tools_->mu);
    tools_->stubborn_open = true;
    tools_->cv.notify_all();
  }
  // The steps end once their late results were offered (and dropped).
  for (int i = 0; i < 30000 && tools_.use_count() > baseline; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(both_running);
  ASSERT_EQ(tools_.use_count(), baseline);
  EXPECT_EQ(result.error(), "interrupted");

  const std::string stream = run_stream(*rt);
  auto all = rt->store->read_all(0, 1000);
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  std::vector<std::string> run_kinds;  // every event of the run and its steps
  for (const auto& e : *all) {
    if (e.source == "orchestrator") continue;
    if (e.stream_id.starts_with(stream)) run_kinds.emplace_back(e.kind.name());
    if (e.stream_id == stream && (e.kind.get_if<events::WorkflowCompleted>() || e.kind.get_if<events::PipelineCompleted>()))
      order.emplace_back(e.kind.name());
    if (const auto* done = e.kind.get_if<events::ToolCallCompleted>()) {
      if (!e.stream_id.ends_with(":z")) {
        EXPECT_EQ(done->call_id, "c1");
      }
      EXPECT_EQ(done->result, "[tool error] interrupted: the run was stopped");
      EXPECT_TRUE(done->is_error);
      order.emplace_back(e.stream_id.substr(stream.size()));
    }
  }
  std::sort(order.begin(), order.begin() + std::min<std::size_t>(3, order.size()));
  EXPECT_EQ(order, (std::vector<std::string>{":step:x", ":step:y", ":step:z", "WorkflowCompleted",
                                             "PipelineCompleted"}));
  ASSERT_GE(run_kinds.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(run_kinds.end() - 2, run_kinds.end()),
            (std::vector<std::string>{"WorkflowCompleted", "PipelineCompleted"}));
  EXPECT_EQ(std::count(run_kinds.begin(), run_kinds.end(), "WorkflowNodeCompleted"), 0);
}

// A model that answers only when let, whatever the stop.
class StubbornModel final : public llm::LlmProvider {
 public:
  std::string debug_description() const override { return "StubbornModel"; }
  std::expected<llm::ChatResponse, llm::LlmError> chat(const llm::ChatRequest&, std::stop_token) const override {
    std::unique_lock lock(mu);
    ++asked;
    cv.notify_all();
    cv.wait(lock, [&] { return answering; });
    return llm::ChatResponse{events::Message::assistant(std::string("late")), "m", {1, 1}};
  }
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int asked = 0;
  bool answering = false;
};

// A model call that outlasts the run's wait for its step is completed with
// nothing before the run's end events; the reply that comes later is dropped
// with the rest of the step.
TEST_F(RunPipelineTest, AModelCallThatOutlastsTheStopIsCompletedBeforeTheEnd) {
  project();
  write("agents/a.yml", "name: a\n");
  write("pipelines/p.yml", "name: p\nsteps:\n  - {id: x, agent: a, task: one}\n");
  auto model = std::make_shared<StubbornModel>();
  auto ws = config::Workspace::load(dir_);
  ASSERT_TRUE(ws) << ws.error().message();
  runtime::RuntimeBuilder builder(std::move(*ws), dir_);
  builder.tools(tools_).provider(model);
  auto rt = builder.build();
  ASSERT_TRUE(rt) << rt.error();
  const long baseline = model.use_count();

  std::stop_source stop;
  std::expected<RunPipelineResult, std::string> result;
  std::thread runner(
      [&] { result = run_pipeline(**rt, RunPipelineRequest::create("p", {}), stop.get_token(), nullptr); });
  bool asked;
  {
    std::unique_lock lock(model->mu);
    asked = model->cv.wait_for(lock, std::chrono::seconds(30), [&] { return model->asked == 1; });
  }
  stop.request_stop();
  runner.join();
  {
    std::lock_guard lock(model->mu);
    model->answering = true;
    model->cv.notify_all();
  }
  ASSERT_TRUE(asked);
  EXPECT_EQ(result.error(), "interrupted");
  // The step ends once its late reply was offered (and dropped).
  for (int i = 0; i < 30000 && model.use_count() > baseline; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(model.use_count(), baseline);

  const std::string stream = run_stream(**rt);
  auto all = (*rt)->store->read_all(0, 1000);
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  for (const auto& e : *all)
    if (e.stream_id.starts_with(stream)) order.emplace_back(e.kind.name());
  EXPECT_EQ(order, (std::vector<std::string>{"PipelineRequested", "WorkflowStarted", "WorkflowNodeStarted",
                                             "LlmCallStarted", "LlmCallCompleted", "WorkflowCompleted",
                                             "PipelineCompleted"}));
  auto step = read(**rt, stream + ":step:x");
  ASSERT_EQ(step.size(), 2u);
  EXPECT_EQ(step[1].kind, events::EventKind(events::LlmCallCompleted{}));
  EXPECT_EQ(step[1].correlation_id, step[0].correlation_id);
}

// The sweep over a store that refuses: a small run with a tool step, an agent
// step whose model asks for one call, and an output. First counted without a
// refusal; then, for every k of those appends, run again with the k-th
// refused once, and with every append from the k-th on refused. After each:
// the run failed naming the store's refusal (never success over a lost row),
// unless the refused row was one of its end's, stored on a later try;
// every call that ran has its request and its verdict stored (no effect
// without its record); no call ran twice and the model was asked at most as
// often as in the clean run (no repeat over a lost record); the chains hold;
// and, when the store took rows again, every model call and tool call that
// was opened is closed and the run has its end.
TEST_F(RunPipelineTest, EveryAppendOfARunRefusedInTurn) {
  const fs::path base = dir_;
  write("agents/w.yml", "name: w\ntools: [mark]\n");
  write("tools/mark.yml",
        "name: mark\ndescription: d\nparameters: {}\nimplementation: {kind: shell, command_template: \"true\"}\n");
  write("pipelines/sw.yml",
        "name: sw\nsteps:\n  - id: t\n    tool: mark\n    args: {n: 0}\n"
        "  - id: a\n    agent: w\n    task: go\n    depends_on: [t]\noutput:\n  step: a\n");
  struct Outcome {
    std::expected<RunPipelineResult, std::string> result;
    std::uint64_t appends = 0;
    std::size_t model_calls = 0;
    std::vector<FakeTools::Call> calls;
    std::map<std::string, std::vector<events::Event>> streams;
  };
  int round = 0;
  auto run_with = [&](std::optional<events::AppendRefusalRule> rule, bool retry_end = false) {
    dir_ = base / fmt::format("r{}", round++);
    fs::create_directories(dir_);
    fs::copy(base / "agents", dir_ / "agents");
    fs::copy(base / "pipelines", dir_ / "pipelines");
    fs::copy(base / "tools", dir_ / "tools");
    testing::StandInServer llm;
    llm.push({200, call_reply("c1", "mark", R"({"n":1})")});
    llm.push({200, text_reply("done")});
    llm.set_default({500, R"({"error":"asked again"})"});
    write("project.yml", "name: demo\nllm:\n  provider: openai\n  model: m\n  base_url: " + llm.base_url() + "/v1\n");
    tools_ = std::make_shared<FakeTools>();
    auto rt = runtime();
    auto store = std::dynamic_pointer_cast<events::SqliteEventStore>(rt->store);
    EXPECT_TRUE(store);
    store->set_append_refusal_for_test(rule.value_or(events::AppendRefusalRule{}));
    auto request = RunPipelineRequest::create("sw", {});
    // The end's refused rows are kept and tried again: until stored, as the
    // serve router runs a request, or else for a short while.
    request.ledger = std::make_shared<RunLedger>(rt->bus, request.correlation_id);
    if (retry_end)
      request.ledger->retry_end_rows();
    else
      request.ledger->retry_end_rows_for(std::chrono::milliseconds(300));
    Outcome o{run_pipeline(*rt, std::move(request), {}, nullptr)};
    o.appends = store->appends_counted_for_test();
    o.model_calls = llm.request_count();
    o.calls = tools_->calls;
    const auto streams = rt->store->list_streams();
    for (const auto& [id, n] : streams.value()) {
      o.streams[id] = read(*rt, id);
      EXPECT_EQ(rt->store->verify_chain(id).value_or(0), n) << id;
    }
    return o;
  };
  auto count = [](const Outcome& o, const std::function<bool(const events::Event&)>& is) {
    std::size_t n = 0;
    for (const auto& [id, evs] : o.streams)
      for (const auto& e : evs) n += is(e) ? 1 : 0;
    return n;
  };

  const Outcome clean = run_with(std::nullopt);
  ASSERT_TRUE(clean.result) << clean.result.error();
  ASSERT_TRUE(clean.result->success);
  ASSERT_EQ(clean.calls.size(), 2u);
  ASSERT_EQ(clean.model_calls, 2u);
  const std::uint64_t points = clean.appends;
  ASSERT_GE(points, 20u);
  RecordProperty("append_points", static_cast<int>(points));

  // Modes: refused once; from then on; for five appends with the end's
  // refused rows tried again (as served).
  for (const int mode : {0, 1, 2}) {
    const bool once = mode != 1;
    for (std::uint64_t k = 1; k <= points; ++k) {
      SCOPED_TRACE(fmt::format("append {} refused {}", k,
                               mode == 0 ? "once" : mode == 1 ? "from then on" : "for five, the end tried again"));
      const Outcome o = run_with(
          events::AppendRefusalRule{.first = k, .count = mode == 0   ? 1
                                                         : mode == 1 ? events::AppendRefusalRule::kEveryLater
                                                                     : 5},
          mode == 2);
      const std::size_t stored = count(o, [](const events::Event&) { return true; });
      if (mode != 1 && o.result) {
        // Only the end's rows were refused, and every one was stored on a
        // later try: the run's end is whole, so it succeeded.
        EXPECT_TRUE(o.result->success);
        EXPECT_EQ(stored, points);
        EXPECT_EQ(o.calls.size(), clean.calls.size());
        continue;
      }
      ASSERT_FALSE(o.result) << "a run with a refused row succeeded";
      EXPECT_TRUE(is_row_refusal(o.result.error())) << o.result.error();
      EXPECT_NE(o.result.error().find("database or disk is full"), std::string::npos) << o.result.error();

      // No effect without its record, and none twice.
      std::set<std::string> ran;
      for (const auto& c : o.calls) {
        EXPECT_TRUE(ran.insert(c.tool + c.args).second) << "ran twice: " << c.args;
        EXPECT_GE(count(o, [&](const events::Event& e) {
                    const auto* r = e.kind.get_if<events::ToolCallRequested>();
                    return r && r->tool_name == c.tool && r->arguments == c.args;
                  }), 1u) << "ran without its stored request: " << c.args;
      }
      EXPECT_GE(count(o, [](const events::Event& e) { return e.kind.get_if<events::IntentionEvaluated>(); }),
                o.calls.size());
      EXPECT_LE(o.model_calls, clean.model_calls);

      if (!once) {
        // Nothing was stored from the refused append on.
        EXPECT_EQ(count(o, [](const events::Event&) { return true; }), k - 1);
        continue;
      }
      if (mode == 0) EXPECT_EQ(stored + 1, o.appends);
      // Everything opened is closed.
      for (const auto& [id, evs] : o.streams) {
        std::map<std::string, int> calls_open;
        int model_open = 0;
        for (const auto& e : evs) {
          if (e.kind.get_if<events::LlmCallStarted>()) ++model_open;
          if (e.kind.get_if<events::LlmCallCompleted>()) --model_open;
          if (const auto* r = e.kind.get_if<events::ToolCallRequested>()) ++calls_open[r->call_id];
          if (const auto* c = e.kind.get_if<events::ToolCallCompleted>()) --calls_open[c->call_id];
        }
        EXPECT_EQ(model_open, 0) << id;
        for (const auto& [call, open] : calls_open) EXPECT_EQ(open, 0) << id << " " << call;
      }
      // The run has its failed end, unless nothing of it was stored or the
      // refused row was the end itself.
      const auto ends = count(o, [](const events::Event& e) {
        const auto* w = e.kind.get_if<events::WorkflowCompleted>();
        return w && !w->success;
      });
      if (k > 1) EXPECT_EQ(ends, 1u);
      if (mode == 2 && k > 1) {
        // The end's rows are stored in their order: nothing follows the workflow end but the pipeline's.
        for (const auto& [id, evs] : o.streams) {
          bool ended = false;
          for (const auto& e : evs) {
            if (ended) EXPECT_TRUE(e.kind.get_if<events::PipelineCompleted>()) << id << ": " << e.kind.name();
            if (e.kind.get_if<events::WorkflowCompleted>()) ended = true;
          }
        }
      }
    }
  }
  dir_ = base;
}

TEST(SubstituteTask, OutputsAreCutInTasksButWholeInArguments) {
  std::string long_output = std::string(1999, 'a') + "\xC3\xA9";  // 2001 bytes, last character split at 2000
  std::map<std::string, std::string> inputs{{"q", "${steps.A.output}"}};
  std::map<std::string, std::string> outputs{{"A", long_output}};
  EXPECT_EQ(substitute_task("[${inputs.q}|${steps.B.output}]", inputs, outputs),
            "[" + std::string(1999, 'a') + "|${steps.B.output}]");
  auto yaml = config::parse_yaml("{a: '${inputs.q}', 1: .nan, !t b: !t [x]}");
  ASSERT_TRUE(yaml);
  EXPECT_EQ(substitute_step_args(*yaml, inputs, outputs), (json{{"a", long_output}, {"1", nullptr}, {"!t b", {"x"}}}));
}

// Which "${inputs.NAME}" a run refuses to send as text: an exact one in a
// task or in an argument value, for an input neither given nor declared.
TEST(MissingInputs, UndeclaredPlaceholdersOfTasksAndArguments) {
  struct Case {
    const char* pipeline;
    std::map<std::string, std::string> given;
    std::vector<std::string> missing;  // the names refused, in order
  };
  const Case cases[] = {
      {"steps: [{id: a, agent: x, task: 'say ${inputs.q}'}]", {}, {"q"}},
      {"steps: [{id: a, agent: x, task: 'say ${inputs.q}'}]", {{"q", ""}}, {}},
      // Declared and not required: the placeholder stays as text.
      {"inputs: [{name: q}]\nsteps: [{id: a, agent: x, task: '${inputs.q}'}]", {}, {}},
      {"inputs: [{name: q, required: true}]\nsteps: [{id: a, agent: x, task: '${inputs.q}'}]", {}, {"q"}},
      // Not what the run replaces: blanks inside the braces, an empty name,
      // a name holding a brace, an unterminated one.
      {"steps: [{id: a, agent: x, task: '${ inputs.q } ${inputs.} ${inputs.a${inputs.b} ${inputs.c'}]", {},
       {"b"}},
      // Argument values at any depth and behind tags; keys are not replaced.
      {"steps: [{id: a, tool: t, args: {k: [{deep: '${inputs.p}'}], '${inputs.key}': !t '${inputs.r}'}}]", {},
       {"p", "r"}},
      // Each name once, steps in order, the declared required ones first.
      {"inputs: [{name: z, required: true}]\nsteps: [{id: a, agent: x, task: '${inputs.m}${inputs.m}'},"
       " {id: b, agent: x, task: '${inputs.l} ${inputs.m}'}]",
       {},
       {"z", "m", "l"}},
  };
  for (const auto& c : cases) {
    auto pipeline = config::PipelineConfig::from_yaml(std::string("name: p\n") + c.pipeline);
    ASSERT_TRUE(pipeline) << c.pipeline << ": " << pipeline.error().display();
    std::optional<std::string> expected;
    for (const auto& name : c.missing)
      expected = (expected ? *expected + "; " : "") + fmt::format("missing required input '{}' for pipeline 'p'", name);
    EXPECT_EQ(missing_required_inputs(*pipeline, c.given), expected) << c.pipeline;
  }
  // A fork runs with the inputs its parent recorded: only declared required
  // inputs are checked.
  auto pipeline = config::PipelineConfig::from_yaml("name: p\nsteps: [{id: a, agent: x, task: '${inputs.q}'}]");
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(missing_required_inputs(*pipeline, {}, /*undeclared=*/false), std::nullopt);
}

}  // namespace
}  // namespace velk::handlers
