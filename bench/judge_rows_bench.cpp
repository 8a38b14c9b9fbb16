// The cost of judging rows of programs that each hand the rest of the row
// to the next (find -exec, parallel, xargs, watch) and of nests, at lengths
// up to the longest command the judge reads, and of one longer (which goes
// to a person unread); then rows of distinct pieces (here-documents,
// assignments, a pipeline, an && chain, hashed moves, files sourced) at 16,
// 64 and 256 KiB; then everyday commands. The whole judgment with allow "*" in a project that
// holds a .env: the verdict, milliseconds, and microseconds per repetition
// (per KiB for the distinct rows), which stays flat while the cost is linear
// in the length.
//
//   bench_judge_rows_bench [--rounds N] [--distinct-only | --everyday-only]   (default 3)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// A text of `bytes` at most, made of distinct pieces piece(0), piece(1), …
// between `before` and `after`.
std::string distinct_row(const std::string& before, const std::function<std::string(std::size_t)>& piece,
                         const std::string& after, std::size_t bytes, std::size_t* count) {
  std::string out = before;
  std::size_t n = 0;
  for (;; ++n) {
    const std::string next = piece(n);
    if (out.size() + next.size() + after.size() > bytes) break;
    out += next;
  }
  *count = n;
  return out + after;
}

// Commands people and models run every day.
const char* const kEveryday[] = {
    "ls",
    "git status",
    "ls -la src/ && cat README.md",
    "grep -rn 'TODO' src | head -20",
    "cd output && make -j4 2>&1 | tail -5",
    "find . -name '*.py' -exec grep -l import {} \\;",
    "python3 -m pytest -q tests/ -k 'not slow'",
    "echo \"$(date +%F)\" >> output/log.txt",
    "for f in *.md; do wc -l \"$f\"; done",
    "cat <<EOF > output/notes.txt\nline one\nline two\nEOF",
    "git log --oneline -n 20 | awk '{print $1}' | xargs -n1 git show --stat",
    "bash -c 'cd output && ls -l'",
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  bool everyday_only = false;
  bool distinct_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--everyday-only") everyday_only = true;
    if (std::string(argv[i]) == "--distinct-only") distinct_only = true;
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
  auto time_judge = [&](const std::string& command, int times, rezu::Verdict* v) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < times; ++i) *v = judge.judge(rezu::ExecuteShellCommand{command, {}, {}});
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / times;
  };
  if (!everyday_only) {
  std::printf("%-18s %9s %9s  %-10s %10s %12s\n", "row", "repeats", "bytes", "verdict", "ms", "us/repeat");
  for (const Row& r : rows) {
    if (distinct_only) break;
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
  // Rows of distinct pieces: nothing in one is the same text as another.
  struct Distinct {
    const char* name;
    std::string before;
    std::function<std::string(std::size_t)> piece;
    std::string after;
  };
  const Distinct distinct[] = {
      {"here-documents", "", [](std::size_t i) { return fmt::format("cat <<E{0}\nline {0}\nE{0}\n", i); }, ""},
      {"assignments", "", [](std::size_t i) { return fmt::format("v{0}={0}\n", i); }, "echo done"},
      {"pipeline", "cat README.md", [](std::size_t i) { return fmt::format(" | sed s/a{0}/b/", i); }, ""},
      {"&& chain", "true", [](std::size_t i) { return fmt::format(" && echo {}", i); }, ""},
      // Each piece moves (a hashed env -C): where each later piece stands
      // is asked once, not of every move before it.
      {"hashed moves", "hash -p /usr/bin/env ls\n",
       [](std::size_t i) { return fmt::format("ls -C output cat x{}\n", i); }, ""},
  };
  std::printf("\n%-18s %9s %9s  %-10s %10s %12s\n", "distinct row", "pieces", "bytes", "verdict", "ms", "us/KiB");
  for (const Distinct& r : distinct) {
    for (std::size_t kib : {16, 64, 256}) {
      std::size_t n = 0;
      const std::string command = distinct_row(r.before, r.piece, r.after, kib * 1024, &n);
      rezu::Verdict v;
      const double ms = time_judge(command, rounds, &v);
      std::printf("%-18s %9zu %9zu  %-10s %10.1f %12.2f\n", r.name, n, command.size(), verdict_name(v.kind), ms,
                  1000.0 * ms * 1024.0 / static_cast<double>(command.size()));
    }
  }
  // A short command sourcing 16 files of here-documents, of 16, 64 and 256
  // KiB in all (the bytes column counts the files).
  for (std::size_t kib : {16, 64, 256}) {
    std::string command;
    std::size_t bytes = 0;
    std::size_t n = 0;
    for (int f = 0; f < 16; ++f) {
      std::size_t count = 0;
      const std::string text = distinct_row(
          "", [f](std::size_t i) { return fmt::format("cat <<F{0}E{1}\nline {1}\nF{0}E{1}\n", f, i); }, "",
          kib * 1024 / 16, &count);
      const std::string name = fmt::format("s{}.sh", f);  // (a bare name is looked up along PATH)
      std::ofstream(dir / name) << text;
      bytes += text.size();
      n += count;
      command += (f ? "; source ./" : "source ./") + name;
    }
    rezu::Verdict v;
    const double ms = time_judge(command, rounds, &v);
    std::printf("%-18s %9zu %9zu  %-10s %10.1f %12.2f\n", "sourced files", n, bytes, verdict_name(v.kind), ms,
                1000.0 * ms * 1024.0 / static_cast<double>(bytes));
  }
  }
  // Everyday commands: microseconds per judgment (the least mean of batches of 50).
  if (distinct_only) {
    fs::remove_all(dir);
    return 0;
  }
  std::printf("\n%-72s %-10s %10s\n", "everyday command", "verdict", "us");
  for (const char* command : kEveryday) {
    rezu::Verdict v;
    time_judge(command, 20, &v);  // warm the caches
    // The least of the batches' means: the disk and the scheduler only add.
    double ms = time_judge(command, 50, &v);
    for (int b = 1; b < 4 * rounds; ++b) ms = std::min(ms, time_judge(command, 50, &v));
    std::string shown(command);
    for (char& ch : shown) {
      if (ch == '\n') ch = ' ';
    }
    std::printf("%-72s %-10s %10.1f\n", shown.c_str(), verdict_name(v.kind), 1000.0 * ms);
  }
  fs::remove_all(dir);
  return 0;
}
