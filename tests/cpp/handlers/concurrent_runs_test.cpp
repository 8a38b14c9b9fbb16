// Many threads running pipelines at once over one project, through one shared
// runtime or a runtime each, with more parallel shell calls than shells:
// every approved call runs, every run returns with its own output, and no
// shell outlives the runs that used it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "handlers/run_pipeline.hpp"

namespace velk::handlers {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Sanitizers slow the runs down, so there are 8 runs in place of 32. The width stays above the two
// sessions set in the project file, since otherwise no call would have to wait for a shell.
constexpr int kThreads = 4, kRunsPerThread = 2, kWidth = 6;
#else
constexpr int kThreads = 8, kRunsPerThread = 4, kWidth = 12;
#endif

// The bash processes that are children of this process.
int shell_children() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  // -1 says that the processes could not be listed, as opposed to 0 for no shells.
  if (!d) return -1;
  while (auto* e = ::readdir(d)) {
    // Process directories are named by their number; all other entries are skipped.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", e->d_name));
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The process name stands in parentheses and may itself contain one, so the last closing one
    // marks its end.
    const auto close = text.rfind(')');
    const auto open = text.find('(');
    // A process may end between the listing and the read, which leaves the text empty. This check
    // also has to come before close + 2 is used as an offset.
    if (close == std::string::npos || open == std::string::npos) continue;
    // Skips the parenthesis and the space, so that the state letter and then the parent's number
    // come next.
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    // State Z is a process that has exited but has not been waited for, so it is no longer a
    // running shell.
    if (ppid == ::getpid() && text.substr(open + 1, close - open - 1) == "bash" && state != "Z") ++n;
  }
  ::closedir(d);
  return n;
}

class ConcurrentRunsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velk-runs-" + core::Uuid::new_v4().to_string());
    fs::create_directories(dir_ / "pipelines");
    fs::create_directories(dir_ / "output");
    std::ofstream(dir_ / "project.yml")
        << "name: p\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1'}\n"
           "policy:\n  enabled: true\n  allow: [\"echo *\", \"cat *\"]\n"
           "contracts:\n  file_write:\n    allowed_dirs: [\"./output\"]\n"
           "runtime:\n  shell:\n    max_sessions: 2\n";
    // A diamond: one shell step, a wide parallel level of shell calls and a
    // file write, then a step that reads what the level wrote.
    std::string steps = "  - id: top\n    tool: execute_shell_command\n    args: {command: \"echo top-${inputs.tag}\"}\n";
    // Starts with the write step, so each later id can simply be added with a comma: "write, w0,
    // w1" and so on.
    std::string level_ids = "write";
    for (int k = 0; k < kWidth; ++k) {
      // Doubled braces come out of the formatter as single ones, so ${{inputs.tag}} reaches the
      // file as ${inputs.tag}. The write step below is a plain string and needs none.
      steps += fmt::format(
          "  - id: w{0}\n    tool: execute_shell_command\n    depends_on: [top]\n"
          "    args: {{command: \"echo ${{inputs.tag}}-{0}\"}}\n",
          k);
      level_ids += fmt::format(", w{}", k);
    }
    steps += "  - id: write\n    tool: write_file\n    depends_on: [top]\n"
             "    args: {path: \"output/${inputs.tag}.txt\", content: \"${steps.top.output}\"}\n";
    // Depends on the whole level, so the file is complete before it is read and the run cannot end
    // ahead of a parallel call.
    steps += fmt::format(
        "  - id: bottom\n    tool: execute_shell_command\n    depends_on: [{}]\n"
        "    args: {{command: \"cat output/${{inputs.tag}}.txt\"}}\n",
        level_ids);
    std::ofstream(dir_ / "pipelines" / "p.yml")
        << "name: p\ninputs:\n  - name: tag\nsteps:\n" << steps << "output:\n  step: bottom\n";
    null_ = std::fopen("/dev/null", "w");
  }
  void TearDown() override {
    if (null_) std::fclose(null_);
    fs::remove_all(dir_);
  }

  // Each call gives a separate runtime over the same directory. On a failed build the test is
  // marked as failed and the result is null, which the caller has to check.
  runtime::RuntimePtr build() {
    auto ws = config::Workspace::load(dir_);
    EXPECT_TRUE(ws) << ws.error().message();
    auto rt = runtime::RuntimeBuilder(std::move(*ws), dir_).build();
    EXPECT_TRUE(rt) << rt.error();
    return rt ? *rt : nullptr;
  }

  // One run of thread `t`, its `k`-th: empty when it did what it should.
  std::string run_once(const runtime::Runtime& rt, int t, int k) {
    // The tag is unique to a run, for example "t3k1". It names the output file and appears in
    // every echo, so output that strays from another run is noticed.
    const std::string tag = fmt::format("t{}k{}", t, k);
    auto r = run_pipeline(rt, RunPipelineRequest::create("p", {{"tag", tag}}), {}, null_);
    if (!r) return tag + ": " + r.error();
    // The final output equals "top-t3k1" only if the first step's output went through the file and
    // back.
    if (!r->success || r->final_output != "top-" + tag) {
      std::string why = tag + ": failed steps:";
      for (const auto& [id, step] : r->step_results)
        if (!step.success) why += " " + id + "=" + step.output;
      return why;
    }
    for (int w = 0; w < kWidth; ++w) {
      const auto& step = r->step_results.at(fmt::format("w{}", w));
      if (step.output != fmt::format("{}-{}", tag, w)) return tag + ": w" + std::to_string(w) + "=" + step.output;
    }
    return {};
  }

  fs::path dir_;
  std::FILE* null_ = nullptr;
};

TEST_P(ConcurrentRunsTest, EveryRunReturnsWithItsOwnOutputAndNoShellIsLeft) {
  const bool shared = GetParam();
  // Taken before any runtime is built, so shells that already existed do not count against the
  // runs.
  const int before = shell_children();
  runtime::RuntimePtr one = shared ? build() : nullptr;
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> done{0};
  {
    // The threads are joined when this block ends, so the checks below see finished runs and need
    // no lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is copied because the loop goes on changing it; everything else outlives
      // the block.
      threads.emplace_back([&, t] {
        runtime::RuntimePtr rt = one ? one : build();
        // Leaves without counting its runs, so the total below falls short as well.
        if (!rt) return;
        for (int k = 0; k < kRunsPerThread; ++k) {
          if (auto why = run_once(*rt, t, k); !why.empty()) {
            std::lock_guard lock(mu);
            failures.push_back(why);
          }
          // Counts runs that returned, even with a wrong result, which keeps a missing run apart
          // from a failed one.
          ++done;
        }
        if (!one) {
          // Each run closed its own shells at its end.
          EXPECT_TRUE(rt->shell_pool->idle_streams().empty());
          EXPECT_EQ(rt->shell_pool->held_count(), 0u);
        }
      });
    }
  }
  EXPECT_EQ(done.load(), kThreads * kRunsPerThread);
  EXPECT_TRUE(failures.empty()) << failures.size() << " runs failed, first: " << failures.front();
  if (one) {
    EXPECT_TRUE(one->shell_pool->idle_streams().empty());
    EXPECT_EQ(one->shell_pool->held_count(), 0u);
  }
  // A shared runtime is still alive here, so its shells must have been closed by the runs and not
  // by its destruction.
  EXPECT_EQ(shell_children(), before);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ConcurrentRunsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OneShared" : "OnePerThread"; });

}  // namespace
}  // namespace velk::handlers
