// The serve router over a real SQLite store, with a tool step whose calls a
// test holds at a gate: which requests are taken, how one stream's requests
// wait for each other, and what a stop answers.
#include "handlers/event_router.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "handlers/run_pipeline.hpp"

namespace velk::handlers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every call of "gate" waits until the test opens the gate or the call is
// stopped; the host counts the calls in progress, per stream and in all.
class GateTools final : public runtime::ToolHost {
 public:
  std::vector<llm::ToolDefinition> resolve_agent_tools(const std::vector<std::string>&) const override { return {}; }
  rezu::Intention intention_for(std::string_view tool, std::string_view args) const override {
    return rezu::CallCustomTool{std::string(tool), std::string(args)};
  }
  engine::ToolOutcome execute(std::string_view, std::string_view, const engine::ToolExecutionContext& ctx,
                               std::stop_token stop) override {
    const std::string stream = ctx.stream_id.substr(0, ctx.stream_id.find(':'));
    std::unique_lock lock(mu);
    ++running;
    ++per_stream[stream];
    most = std::max(most, running);
    most_per_stream = std::max(most_per_stream, per_stream[stream]);
    cv.notify_all();
    if (ignore_stop)
      cv.wait(lock, [&] { return open; });
    else
      cv.wait(lock, stop, [&] { return open; });
    --running;
    --per_stream[stream];
    ++calls;
    cv.notify_all();
    if (stop.stop_requested()) return engine::ToolOutcome::fail("stopped");
    return engine::ToolOutcome::ok("passed");
  }
  void close_shell_session(std::string_view, std::string_view) override {}

  bool wait_running(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return running >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  bool ignore_stop = false;  // a call that the stop does not end
  int running = 0, most = 0, most_per_stream = 0, calls = 0;
  std::map<std::string, int> per_stream;
};

class EventRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velk-router-" + core::Uuid::new_v4().to_string());
    fs::create_directories(dir_ / "tools");
    fs::create_directories(dir_ / "pipelines");
    std::ofstream(dir_ / "tools" / "gate.yml")
        << "name: gate\ndescription: d\nparameters: {}\nimplementation: {kind: shell, command_template: \"true\"}\n";
    std::ofstream(dir_ / "pipelines" / "main.yml") << "name: main\nsteps:\n  - id: only\n    tool: gate\n";
    std::ofstream(dir_ / "project.yml") << "name: demo\nllm:\n  provider: openai\n  model: m\n  base_url: "
                                           "http://127.0.0.1:9/v1\n";
    auto ws = config::Workspace::load(dir_);
    ASSERT_TRUE(ws) << ws.error().message();
    runtime::RuntimeBuilder builder(std::move(*ws), dir_);
    builder.tools(tools_);
    auto rt = builder.build();
    ASSERT_TRUE(rt) << rt.error();
    rt_ = *rt;
    out_ = open_memstream(&buf_, &len_);
    err_ = open_memstream(&err_buf_, &err_len_);
    router_ = std::make_unique<EventRouter>("main", rt_, out_, err_);
    loop_ = std::jthread([this](std::stop_token stop) { router_->run(stop); });
  }
  void TearDown() override {
    tools_->release();
    stop_loop();
    router_->stop_requests();
    router_.reset();
    std::fclose(out_);
    std::free(buf_);
    std::fclose(err_);
    std::free(err_buf_);
    rt_.reset();
    fs::remove_all(dir_);
  }

  events::Event request(const std::string& stream, std::string pipeline = "main", std::string source = "ops") {
    auto e = events::Event::create(stream, events::PipelineRequested{.pipeline = std::move(pipeline), .inputs = {}},
                                   std::move(source));
    EXPECT_TRUE(rt_->bus->publish(e.clone()));
    return e;
  }
  std::vector<events::Event> read(const std::string& stream) {
    auto evs = rt_->store->read_stream(stream, 0);
    EXPECT_TRUE(evs);
    return evs ? *evs : std::vector<events::Event>{};
  }
  std::vector<events::Event> completed(const std::string& stream) {
    std::vector<events::Event> out;
    for (const auto& e : read(stream))
      if (e.kind.get_if<events::PipelineCompleted>()) out.push_back(e);
    return out;
  }
  void wait_completed(const std::string& stream, std::size_t n) {
    for (int i = 0; i < 1000 && completed(stream).size() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(completed(stream).size(), n);
  }
  std::string printed() {
    std::fflush(out_);
    return std::string(buf_, len_);
  }
  std::string printed_err() {
    std::fflush(err_);
    return std::string(err_buf_, err_len_);
  }
  // The loop ends before a stop drains what is left.
  void stop_loop() {
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

  std::shared_ptr<GateTools> tools_ = std::make_shared<GateTools>();
  fs::path dir_;
  runtime::RuntimePtr rt_;
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* out_ = nullptr;
  char* err_buf_ = nullptr;
  std::size_t err_len_ = 0;
  std::FILE* err_ = nullptr;
  std::unique_ptr<EventRouter> router_;
  std::jthread loop_;
};

TEST_F(EventRouterTest, TakesOnlyRequestsForTheServedPipelineThatNoRunOfItsOwnRecorded) {
  request("s", "other");
  request("s", "main", std::string(kEngineSource));
  request("s", "Main");
  request("s");
  tools_->release();
  wait_completed("s", 1);
  auto done = completed("s").front();
  ASSERT_TRUE(done.correlation_id);
  EXPECT_EQ(done.source, "velk-serve");
  // The line, then the run's own progress lines.
  const std::string out = printed();
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            fmt::format("  -> received PipelineRequested for 'main' (corr={}, stream=s)\n",
                        done.correlation_id->to_string()));
  EXPECT_EQ(out.find("received", out.find('\n')), std::string::npos);
  const auto& p = *done.kind.get_if<events::PipelineCompleted>();
  EXPECT_TRUE(p.success);
  EXPECT_EQ(p.final_output, "passed");
  EXPECT_EQ(p.error, std::nullopt);
  EXPECT_EQ(tools_->calls, 1);
}

TEST_F(EventRouterTest, OneStreamWaitsOtherStreamsDoNot) {
  request("a");
  request("a");
  request("b");
  ASSERT_TRUE(tools_->wait_running(2));  // a and b at once
  EXPECT_EQ(router_->pending(), 3u);
  tools_->release();
  wait_completed("a", 2);
  wait_completed("b", 1);
  EXPECT_EQ(tools_->most, 2);
  EXPECT_EQ(tools_->most_per_stream, 1);
  // The second run of "a" starts after the first one's completion.
  std::vector<std::string> kinds;
  for (const auto& e : read("a"))
    if (e.source == "engine" || e.source == "velk-serve") kinds.emplace_back(e.kind.name());
  const std::vector<std::string> one_run = {"WorkflowStarted",   "WorkflowNodeStarted", "WorkflowNodeCompleted",
                                            "WorkflowCompleted", "ResponseReady",       "PipelineCompleted"};
  std::vector<std::string> two_runs = one_run;
  two_runs.insert(two_runs.end(), one_run.begin(), one_run.end());
  EXPECT_EQ(kinds, two_runs);
  // A request counts as pending until its completion record is written:
  // the stop waits for the threads themselves.
  stop_loop();
  router_->stop_requests();
  EXPECT_EQ(router_->pending(), 0u);
}

TEST_F(EventRouterTest, StopAnswersRunningAndWaitingRequestsAsInterrupted) {
  request("a");
  request("a");
  ASSERT_TRUE(tools_->wait_running(1));
  stop_loop();
  // Published after the loop ended, before the stop: still taken, and closed.
  request("b");
  router_->stop_requests();
  auto done = completed("a");
  ASSERT_EQ(done.size(), 2u);
  done.push_back(completed("b").at(0));
  for (const auto& e : done) {
    const auto& p = *e.kind.get_if<events::PipelineCompleted>();
    EXPECT_FALSE(p.success);
    EXPECT_EQ(p.error, "interrupted");
  }
  EXPECT_EQ(tools_->calls, 1);  // the waiting ones never ran
  // The one queued on "a" and the one taken during the stop: said once, counted.
  EXPECT_EQ(printed_err(), fmt::format(fmt::runtime(kStopEndedUnstartedLine), 2, "s"));
}

TEST_F(EventRouterTest, AStopPastItsBoundClosesWhatIsOpenOnceAndSaysSo) {
  tools_->ignore_stop = true;
  request("a");
  request("a");
  ASSERT_TRUE(tools_->wait_running(1));
  stop_loop();
  router_->stop_requests(50ms);
  // Both closed by the router: the running one and the one behind it.
  auto done = completed("a");
  ASSERT_EQ(done.size(), 2u);
  std::string expected_err;
  for (const auto& e : done) {
    const auto& p = *e.kind.get_if<events::PipelineCompleted>();
    EXPECT_EQ(p.error, "interrupted");
    expected_err += fmt::format(
        "velk serve: the request of stream 'a' (corr={}) did not end within 0.05s of the stop; recorded as "
        "interrupted\n",
        e.correlation_id->to_string());
  }
  // Of the two, the one queued behind the running request never started.
  expected_err += fmt::format(fmt::runtime(kStopEndedUnstartedLine), 1, "");
  EXPECT_EQ(printed_err(), expected_err);
  EXPECT_EQ(router_->pending(), 0u);
  // The run ends later: nothing of it follows the end the router wrote (no
  // node or workflow completion), and its end is not published a second time.
  tools_->release();
  for (int i = 0; i < 1000 && router_->running() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(router_->running(), 0u);
  EXPECT_EQ(completed("a").size(), 2u);
  auto rows = rt_->store->read_all_with_global_seq(0, 100000);
  ASSERT_TRUE(rows);
  std::map<std::string, std::uint64_t> closed_at;  // correlation id -> position of its end
  std::vector<std::string> after;
  for (const auto& [e, pos] : *rows) {
    const std::string corr = e.correlation_id ? e.correlation_id->to_string() : "";
    if (closed_at.contains(corr)) after.push_back(fmt::format("{} on {}", e.kind.name(), e.stream_id));
    if (e.source == kServeSource) closed_at.emplace(corr, pos);
  }
  EXPECT_EQ(closed_at.size(), 2u);
  EXPECT_EQ(after, std::vector<std::string>{});
}

TEST_F(EventRouterTest, NoMoreThanTheBoundRunAtOnceAndTheRestAreTakenInOrder) {
  stop_loop();
  router_->stop_requests();
  router_ = std::make_unique<EventRouter>("main", rt_, out_, err_, 2);
  loop_ = std::jthread([this](std::stop_token stop) { router_->run(stop); });
  const int n = 7;
  for (int i = 0; i < n; ++i) request(fmt::format("b{}", i));
  ASSERT_TRUE(tools_->wait_running(2));
  std::this_thread::sleep_for(200ms);  // room for a third, had the bound let one in
  EXPECT_EQ(tools_->running, 2);
  EXPECT_EQ(router_->pending(), 2u);
  tools_->release();
  for (int i = 0; i < n; ++i) wait_completed(fmt::format("b{}", i), 1);
  EXPECT_EQ(tools_->most, 2);
  EXPECT_EQ(tools_->calls, n);
  EXPECT_EQ(router_->most_open(), 2u);
  // Taken in the order they were stored.
  const std::string out = printed();
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    const std::size_t next = out.find(fmt::format("stream=b{})", i));
    ASSERT_NE(next, std::string::npos) << i;
    EXPECT_GE(next, at) << i;
    at = next;
  }
}

TEST_F(EventRouterTest, AStopClosesTheRequestsWaitingPastTheBound) {
  stop_loop();
  router_->stop_requests();
  router_ = std::make_unique<EventRouter>("main", rt_, out_, err_, 1);
  loop_ = std::jthread([this](std::stop_token stop) { router_->run(stop); });
  for (int i = 0; i < 4; ++i) request(fmt::format("w{}", i));
  ASSERT_TRUE(tools_->wait_running(1));
  stop_loop();
  router_->stop_requests();
  for (int i = 0; i < 4; ++i) {
    auto done = completed(fmt::format("w{}", i));
    ASSERT_EQ(done.size(), 1u) << i;
    EXPECT_EQ(done[0].kind.get_if<events::PipelineCompleted>()->error, "interrupted");
  }
  EXPECT_EQ(tools_->calls, 1);  // the waiting ones never ran
}

// A stream whose first write waits at a gate: the loop that prints to it
// stands still while the test publishes.
struct GatedOutput {
  GatedOutput() {
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char*, std::size_t size) -> ssize_t {
      auto* self = static_cast<GatedOutput*>(cookie);
      std::unique_lock lock(self->mu);
      self->entered = true;
      self->cv.notify_all();
      self->cv.wait(lock, [&] { return self->open; });
      return static_cast<ssize_t>(size);
    };
    file = fopencookie(this, "w", io);
  }
  ~GatedOutput() { std::fclose(file); }
  bool wait_entered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::FILE* file = nullptr;
};

TEST_F(EventRouterTest, ABurstPastTheQueueIsServedWholeOnceEach) {
  // A router whose loop stands still on its first line while the burst
  // passes the subscription's queue (and runs publish their own events).
  stop_loop();
  router_->stop_requests();
  GatedOutput gated;
  router_ = std::make_unique<EventRouter>("main", rt_, gated.file, err_);
  loop_ = std::jthread([this](std::stop_token stop) { router_->run(stop); });
  tools_->release();
  const int n = static_cast<int>(events::kSubscriptionCapacity) + 100;
  request("s0");
  ASSERT_TRUE(gated.wait_entered());
  for (int i = 1; i < n; ++i) request(fmt::format("s{}", i % 3));
  gated.release();
  std::size_t done = 0;
  for (int i = 0; i < 3000 && done < static_cast<std::size_t>(n); ++i) {
    std::this_thread::sleep_for(10ms);
    done = completed("s0").size() + completed("s1").size() + completed("s2").size();
  }
  EXPECT_EQ(done, static_cast<std::size_t>(n));
  stop_loop();
  router_->stop_requests();
  std::size_t total = 0;
  for (const auto* s : {"s0", "s1", "s2"}) {
    for (const auto& e : completed(s)) EXPECT_TRUE(e.kind.get_if<events::PipelineCompleted>()->success);
    total += completed(s).size();
  }
  EXPECT_EQ(total, static_cast<std::size_t>(n));  // none twice
  EXPECT_EQ(tools_->calls, n);
}

TEST(ServeEventRouter, AMissingPipelineIsAnsweredAtOnce) {
  auto dir = fs::temp_directory_path() / ("velk-router-" + core::Uuid::new_v4().to_string());
  fs::create_directories(dir);
  std::ofstream(dir / "project.yml") << "name: demo\nllm:\n  provider: openai\n  model: m\n  base_url: "
                                        "http://127.0.0.1:9/v1\n";
  auto ws = config::Workspace::load(dir);
  ASSERT_TRUE(ws);
  auto rt = runtime::RuntimeBuilder(std::move(*ws), dir).build();
  ASSERT_TRUE(rt) << rt.error();
  const auto corr = core::Uuid::new_v4();
  ASSERT_TRUE(serve_event_router(**rt, "gone", "s", {}, corr));
  auto read = (*rt)->store->read_stream("s", 0);
  ASSERT_TRUE(read);
  const auto& evs = *read;
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].correlation_id, corr);
  const auto& p = *evs[0].kind.get_if<events::PipelineCompleted>();
  EXPECT_EQ(p.pipeline, "gone");
  EXPECT_FALSE(p.success);
  EXPECT_EQ(p.error, "pipeline 'gone' not found");
  rt->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velk::handlers
