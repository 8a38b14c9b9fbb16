// The cost of judging rows of programs that each hand the rest of the row
// to the next (find -exec, parallel, xargs, watch) and of nests, at lengths
// up to the longest command the judge reads, and of one longer (which goes
// to a person unread). The whole judgment with allow "*" in a project that
// holds a .env: the verdict, milliseconds, and microseconds per repetition,
// which stays flat while the cost is linear in the length.
//
//   bench_judge_rows_bench [--rounds N]   (default 3)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "policy/command_policy.hpp"
#include "rezu/orchestrator.hpp"

namespace fs = std::filesystem;
using namespace velk;

namespace {

struct Row {
  const char* name;
  std::string before, open, middle, close;
};

std::string row(const Row& r, std::size_t n) {
  std::string out = r.before;
  for (std::size_t i = 0; i < n; ++i) out += r.open;
  out += r.middle;
  for (std::size_t i = 0; i < n; ++i) out += r.close;
  return out;
}

const char* verdict_name(rezu::Verdict::Kind k) {
  switch (k) {
    case rezu::Verdict::Kind::Approved: return "approved";
    case rezu::Verdict::Kind::RequiresApproval: return "a person";
    case rezu::Verdict::Kind::Denied: return "denied";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("velk_judge_rows_{}", ::getpid());
  fs::create_directories(dir / "output");
  std::ofstream(dir / ".env") << "KEY=1\n";
  std::ofstream(dir / "README.md") << "# x\n";
  const auto policy = std::make_shared<const policy::CommandPolicy>(policy::PolicySettings{true, {"*"}, {}, {}});
  const rezu::Orchestrator judge(rezu::FileWriteSettings{{"output"}, {}}, dir.string(), policy, std::nullopt,
                                 {(dir / ".env").string()});
  const Row rows[] = {
      {"find -exec", "", "find . -exec ", "rm -rf /", " \\;"},
      {"find -exec watch", "", "find . -exec watch ", "rm -rf /", " \\;"},
      {"parallel", "echo / | ", "parallel ", "rm -rf", ""},
      {"xargs", "echo / | ", "xargs ", "rm -rf /", ""},
      {"functions", "", "f() { ", "rm -rf /", "; }; "},
      {"substitutions", "echo ", "$(", "x", ")"},
      {"words", "cat ", "a ", "", ""},
  };
  std::printf("%-18s %9s %9s  %-10s %10s %12s\n", "row", "repeats", "bytes", "verdict", "ms", "us/repeat");
  for (const Row& r : rows) {
    const std::size_t unit = r.open.size() + r.close.size();
    const std::size_t fits = (policy::kMaxJudgedCommandBytes - r.before.size() - r.middle.size()) / unit;
    for (std::size_t n : {fits / 16, fits / 4, fits, fits + 1}) {
      const std::string command = row(r, n);
      rezu::Verdict v;
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < rounds; ++i) v = judge.judge(rezu::ExecuteShellCommand{command, {}, {}});
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / rounds;
      std::printf("%-18s %9zu %9zu  %-10s %10.1f %12.2f\n", r.name, n, command.size(), verdict_name(v.kind), ms,
                  1000.0 * ms / static_cast<double>(n));
    }
  }
  fs::remove_all(dir);
  return 0;
}
