// The cost of one shell call: wall time per command run through the shell
// pool as a run does it (the shell held and its standing worked out for the
// judge, the command wrapped, the shell's state report read) beside a bare loop that writes the same
// commands to one persistent bash and reads its output up to an end line.
// Both run the same commands, in turn, in a scratch folder with a git
// repository. Wall time per call, and CPU time per call (user and system:
// the shell with the programs it ran, plus, for the pool, the engine's own
// threads, shown apart as "of it velk"), which a loaded machine disturbs
// less.
//
//   bench_shell_call_bench [--rounds N] [--only COMMAND]
//   (default 400 calls per command, each of the four commands)
//
// "socket bare" is the bare loop with its input a socket, as the pool's
// shell has (a pipe could be opened again through /proc and written to by
// a command, adding text the shell would run unjudged); "vs socket" is the
// pool's time over it. Bash reads its input one byte per read either way,
// and a read of a socket costs more than one of a pipe.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/process.hpp"
#include "runtime/shell_session.hpp"

namespace fs = std::filesystem;
using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

// One persistent bash, standard error joined to standard output, each
// command followed by an end line: the least a persistent shell costs. With
// `socket_input` its input is a socket, as a session's shell's is: bash
// reads a pipe and a socket alike, one byte at a time, and a byte of a
// socket costs more.
class BareShell {
 public:
  BareShell(const std::string& dir, bool socket_input) {
    core::SpawnOptions o;
    o.program = "bash";
    o.args = {"--norc", "--noprofile"};
    o.cwd = dir;
    o.stderr_mode = core::Stdio::Null;
    if (socket_input) o.stdin_mode = core::Stdio::Socket;
    auto c = core::spawn(o);
    if (!c) {
      std::fprintf(stderr, "spawn failed\n");
      std::exit(1);
    }
    child_ = std::move(*c);
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  pid_t pid() const { return child_->pid(); }
  ~BareShell() {
    in_.reset();
    child_->wait();
  }
  void run(const std::string& command) {
    auto ok = in_->write_all("{ " + command + "\n} </dev/null 2>&1; printf '\\n__BARE_END__%d\\n' \"$?\"\n");
    if (!ok) std::exit(1);
    for (;;) {
      auto r = out_->read_line();
      if (r.status != core::ReadStatus::Line) std::exit(1);
      if (r.line.starts_with("__BARE_END__")) return;
    }
  }

 private:
  std::unique_ptr<core::Child> child_;
  std::unique_ptr<core::PipeWriter> in_;
  std::unique_ptr<core::LineReader> out_;
};

// CPU seconds of process `pid` and of the children it waited for.
double process_cpu(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // utime, stime, cutime, cstime: fields 14 to 17 of the line, 11 to 14 here.
  double ticks = 0;
  for (int k = 11; k <= 14 && k < static_cast<int>(fields.size()); ++k) ticks += std::atof(fields[k].c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double per_call_us(Clock::duration d, int n) {
  return std::chrono::duration<double, std::micro>(d).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 400;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("velk_shell_call_{}", ::getpid());
  fs::create_directories(dir);
  for (int i = 0; i < 20; ++i) std::ofstream(dir / fmt::format("f{}.md", i)) << "line\n";
  std::system(fmt::format("cd '{}' && git init -q . && git add . >/dev/null 2>&1", dir.string()).c_str());

  const std::vector<std::string> commands = {"ls", "cat f1.md", "echo hi", "git status --short"};
  config::ShellConfig cfg;
  auto pool = runtime::ShellSessionPool::create(cfg, nullptr);
  BareShell bare(dir.string(), false);
  BareShell bare_socket(dir.string(), true);
  // Warm both shells (program caches, the pool's shell start).
  for (const auto& c : commands) {
    bare.run(c);
    bare_socket.run(c);
    (void)pool->execute("bench", c, std::chrono::seconds(30), dir.string());
  }

  auto shell_pid = pool->execute("bench", "echo $$", std::chrono::seconds(30), dir.string());
  if (!shell_pid) return 1;
  const pid_t pool_pid = std::atoi(shell_pid->stdout_text.c_str());

  std::printf("%-20s %10s %10s %7s %12s %12s %7s %11s %12s %10s\n", "command", "bare us", "pool us", "ratio",
              "bare cpu us", "pool cpu us", "ratio", "of it velk", "socket bare", "vs socket");
  for (const auto& c : commands) {
    if (!only.empty() && c != only) continue;
    // Interleaved halves, so that a change in the machine's load falls on both.
    Clock::duration bare_time{}, pool_time{}, socket_time{};
    double bare_cpu = 0, pool_cpu = 0, engine_cpu = 0;
    for (int half = 0; half < 2; ++half) {
      const double b0 = process_cpu(bare.pid());
      auto t0 = Clock::now();
      for (int i = 0; i < rounds / 2; ++i) bare.run(c);
      auto t1 = Clock::now();
      bare_cpu += process_cpu(bare.pid()) - b0;
      const auto ts = Clock::now();
      for (int i = 0; i < rounds / 2; ++i) bare_socket.run(c);
      const auto t_pool = Clock::now();
      socket_time += t_pool - ts;
      const double s0 = self_cpu();
      const double p0 = process_cpu(pool_pid) + s0;
      for (int i = 0; i < rounds / 2; ++i) {
        // As a run does it: the shell held (its standing worked out for the
        // judge), then the command run in it.
        auto lease = pool->hold("bench");
        auto standing = lease->standing();
        if (!standing || standing->view.unknown) {
          std::fprintf(stderr, "%s: the standing is unknown\n", c.c_str());
          return 1;
        }
        // The judge asks whether the command's program is hashed elsewhere.
        if (standing->view.hashed_elsewhere && standing->view.hashed_elsewhere(c.substr(0, c.find(' ')))) return 1;
        auto r = pool->execute(*lease, c, std::chrono::seconds(30), dir.string());
        if (!r) {
          std::fprintf(stderr, "%s: %s\n", c.c_str(), r.error().message().c_str());
          return 1;
        }
      }
      auto t2 = Clock::now();
      const double s1 = self_cpu();
      pool_cpu += process_cpu(pool_pid) + s1 - p0;
      engine_cpu += s1 - s0;
      bare_time += t1 - t0;
      pool_time += t2 - t_pool;
    }
    const double b = per_call_us(bare_time, rounds), p = per_call_us(pool_time, rounds);
    const double bc = bare_cpu * 1e6 / rounds, pc = pool_cpu * 1e6 / rounds;
    const double sb = per_call_us(socket_time, rounds);
    std::printf("%-20s %10.1f %10.1f %7.2f %12.1f %12.1f %7.2f %11.1f %12.1f %10.2f\n", c.c_str(), b, p, p / b, bc, pc,
                pc / bc, engine_cpu * 1e6 / rounds, sb, p / sb);
  }
  // The engine's part alone: the standing a judge asks for, worked out from
  // the last report (no command runs).
  {
    const int n = rounds * 4;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (!pool->standing("bench")) return 1;
    }
    std::printf("%-20s %10.1f\n", "standing alone", per_call_us(Clock::now() - t0, n));
  }
  fs::remove_all(dir);
  return 0;
}
