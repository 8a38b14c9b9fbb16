// The cost of judging a command whose glob matches more names than the
// judge's budget takes: `ls */*.md` over 200 folders of 500 files each,
// checked with the disk looked at, beside `ls` and `ls d1/*.md` (within the
// budget). Microseconds per check: the command rules, then the check for
// reads of a protected file (.env) over the same words.
//
//   bench_glob_judge_bench [--rounds N]   (default 50)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "policy/command_policy.hpp"
#include "rezu/protected_reads.hpp"
#include "rezu/shell_paths.hpp"

namespace fs = std::filesystem;
using namespace velk;

int main(int argc, char** argv) {
  int rounds = 50;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("velk_glob_judge_{}", ::getpid());
  for (int d = 0; d < 200; ++d) {
    fs::create_directories(dir / fmt::format("d{}", d));
    for (int f = 0; f < 500; ++f) std::ofstream(dir / fmt::format("d{}/f{}.md", d, f));
  }
  const policy::CommandPolicy policy(policy::PolicySettings{true, {"*"}, {}, {}});
  const rezu::ShellPathLookup lookup(dir.string());
  std::ofstream(dir / ".env") << "KEY=1\n";
  const rezu::ProtectedReads reads({(dir / ".env").string()}, dir.string());
  for (const char* command : {"ls", "ls d1/*.md", "ls */*.md", "rm -f */*.md"}) {
    const auto t0 = std::chrono::steady_clock::now();
    policy::PolicyDecision d;
    for (int i = 0; i < rounds; ++i) d = policy.check(command, &lookup);
    const auto t1 = std::chrono::steady_clock::now();
    // The protected-read check of the same words (a project key in .env).
    std::optional<rezu::ShellReadHit> hit;
    for (int i = 0; i < rounds; ++i) hit = reads.shell_read(policy::read_operands(command));
    const auto t2 = std::chrono::steady_clock::now();
    std::printf("%-16s %10.1f us  %-16s %10.1f us  %s\n", command,
                std::chrono::duration<double, std::micro>(t1 - t0).count() / rounds,
                d.kind == policy::PolicyDecision::Kind::Allow ? "allow" : "approval or deny",
                std::chrono::duration<double, std::micro>(t2 - t1).count() / rounds,
                !hit ? "no protected read" : hit->certain ? "reads the key" : "may read the key");
  }
  fs::remove_all(dir);
  return 0;
}
