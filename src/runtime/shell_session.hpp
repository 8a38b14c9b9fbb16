// Persistent shells, one per stream: a stream's commands run one after
// another in the same shell process, so the working directory, variables and
// functions one command sets are there for the next.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/project.hpp"
#include "core/task.hpp"
#include "events/bus.hpp"
#include "rezu/orchestrator.hpp"
#include "runtime/shell_report.hpp"

namespace velk::core {
class Child;
class PipeWriter;
class LineReader;
}  // namespace velk::core

namespace velk::runtime {

inline constexpr std::string_view kShellEventSource = "shell_pool";
inline constexpr std::string_view kReasonLruEvict = "lru_evict";
inline constexpr std::string_view kReasonIdle = "idle";
inline constexpr std::string_view kReasonWorkflowEnd = "workflow_end";
inline constexpr std::string_view kReasonInterrupted = "interrupted";

// Exit code reported for a command that outlived its timeout but whose
// markers arrived after its children were terminated.
inline constexpr std::int32_t kTimedOutExitCode = 124;
// How long the output of a timed-out command is still awaited after its
// children were sent the termination signal.
inline constexpr std::chrono::seconds kTimeoutGrace{5};
// Period of the idle reaper.
inline constexpr std::chrono::seconds kReapInterval{60};
// What a command's output keeps by default: the most any shell result shows
// (the 4000-byte cut of a successful command's output).
inline constexpr std::size_t kDefaultKeptOutput = 4000;
// An output line longer than this is passed on as it comes, never held whole.
inline constexpr std::size_t kMaxOutputLine = 64 * 1024;
// At most this much of standard error is read past a command's end marker.
inline constexpr std::size_t kMaxErrorDrain = 1024 * 1024;

inline constexpr std::string_view kShellErrSpawnFailed = "failed to spawn shell: {}";
inline constexpr std::string_view kShellErrWriteFailed = "failed to write to shell stdin: {}";
inline constexpr std::string_view kShellErrDied = "shell session died unexpectedly";
inline constexpr std::string_view kShellErrTimeout = "command timed out after {}";
inline constexpr std::string_view kShellErrSentinelParse = "sentinel parse error: {}";
inline constexpr std::string_view kShellErrInterrupted = "command interrupted";
inline constexpr std::string_view kShellErrStateChanged =
    "the shell session changed after the command was judged; nothing was run";
// Said to the model with the first command after its stream's shell ended by
// itself (an "exit", a failing command under "set -e"): the directory the new
// shell starts in fills the braces.
inline constexpr std::string_view kShellEndedNotice = "the shell ended; this call runs in a new one, in {}";
// How long an interrupted command's output is still awaited after its
// children were sent the termination signal; then the shell is killed.
inline constexpr std::chrono::seconds kInterruptGrace{2};

// The result of one command. Each stream's text is the command's output
// with trailing white space removed; when that is longer than the kept size
// K, only its first K + 1 bytes are kept (which may end inside a character),
// so that cutting it to K bytes or fewer gives what cutting the whole would.
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
  bool timed_out = false;
  // Set when the stream's earlier shell ended by itself and this command ran
  // in a new one: kShellEndedNotice, said before the command's result.
  std::string notice;
};

// Why a new session was closed before its first command: the store refused
// its ShellSessionStarted (the store's error fills the braces).
inline constexpr std::string_view kErrSessionUnrecorded = "the event store refused the session's start: {}";

struct ShellSessionError {
  enum class Kind { SpawnFailed, WriteFailed, Died, Timeout, SentinelParse, Interrupted, StateChanged };
  Kind kind = Kind::Died;
  std::string detail;               // SpawnFailed/WriteFailed: the OS error text; SentinelParse: the text
  std::chrono::milliseconds timeout{0};  // Timeout
  int os_code = 0;                       // SpawnFailed: the errno value, when the OS refused

  // "failed to spawn shell: ...", "command timed out after 30s", ...
  std::string message() const;
};

// "30s", "2.5s": a duration in seconds with an "s" suffix.
std::string format_seconds(std::chrono::milliseconds d);

// The program arguments for a shell: "-i" when interactive; otherwise
// "--norc" "--noprofile" for a path whose last component is "bash" or "zsh";
// nothing for any other shell.
std::vector<std::string> shell_arguments(std::string_view shell_path, bool interactive);

// How many shells one pool has started that have not ended yet. A call
// whose shell could not start because the process ran out of descriptors
// or processes waits here for one of them to end or come back.
// Every shell counted live ends or comes back at some point, and each
// such change wakes one waiter (all of them when none is left live, so
// that they give up); a flood of waiters is not woken all at once.
struct ShellRoom {
  std::mutex mu;
  std::condition_variable_any changed;
  std::size_t live = 0;       // guarded by mu: started or being started
  std::uint64_t changes = 0;  // guarded by mu: ends and returns so far
  void reserve();             // a shell is being started
  void unreserve();           // its start failed
  void ended();               // a started shell ended
  void returned();            // a shell came back idle
};

// How often a call waiting for room looks again without being woken.
inline constexpr std::chrono::seconds kRoomRecheck{1};

// One shell process.
class ShellSession {
 public:
  ~ShellSession();
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  // The shell and every helper the session starts inherit the engine's
  // environment less the variables named in `withheld_env`.
  static std::expected<std::unique_ptr<ShellSession>, ShellSessionError> spawn(
      const std::string& stream_id, const std::string& working_dir, const std::string& shell_path, bool interactive,
      std::vector<std::string> withheld_env = {});

  const std::string& stream_id() const { return stream_id_; }
  pid_t pid() const;
  bool running();
  std::chrono::steady_clock::time_point last_used() const { return last_used_; }
  void touch() { last_used_ = std::chrono::steady_clock::now(); }
  // Kills the shell and everything in its process group (SIGKILL) and reaps
  // the shell.
  void kill_and_wait();

  // Where the shell stands now (see standing_from).
  rezu::ShellStanding standing() const;
  // Runs "no command" and keeps the shell's report as where it started.
  std::expected<void, ShellSessionError> read_start(std::chrono::milliseconds timeout);
  // How many commands were followed by the short report (for tests).
  std::size_t short_reports() const { return short_reports_; }

  // Runs one command under `timeout` (see ShellSessionPool::execute),
  // keeping `kept_output` bytes of each stream.
  std::expected<CommandOutput, ShellSessionError> execute(std::string_view command,
                                                          std::chrono::milliseconds timeout,
                                                          std::stop_token stop = {},
                                                          std::size_t kept_output = kDefaultKeptOutput);

 private:
  struct ReadState;
  ShellSession() = default;
  bool short_reports_allowed() const;
  // Whether the shell process still runs the program it ran at its start.
  bool runs_first_program() const;

  std::string stream_id_;
  std::string working_dir_;
  std::vector<std::string> withheld_env_;
  std::unique_ptr<core::Child> child_;
  std::unique_ptr<core::PipeWriter> stdin_;
  std::unique_ptr<core::LineReader> stdout_;
  std::unique_ptr<core::LineReader> stderr_;
  // Bytes read after a command's end marker, the start of the next output.
  std::string out_carry_;
  // The shell's standard error pipe reached its end (the shell sent it
  // elsewhere); it is read no more.
  bool stderr_ended_ = false;
  std::chrono::steady_clock::time_point last_used_;
  // The program the shell process ran when it answered first.
  std::string exe_;
  std::optional<SessionReport> start_report_, last_report_;
  // What the last report's text says against the start's, read once when it
  // came (standing() then looks only at the disk).
  ReportReading reading_;
  // A report showed the session's own words redefined, or a command ran
  // that the judge could not read as leaving them alone: the state stays
  // unknown until the shell ends.
  bool redefined_ = false;
  bool interactive_ = false;
  // The programs mapped executable when the shell answered first: a builtin
  // loaded later (enable -f) shows as one more.
  std::vector<std::string> start_code_;
  // The next command that keeps the shell's state (keeps_shell_state) may
  // be followed by the short report: the last full report showed no
  // function, alias or trap, a known state and no builtin loaded.
  bool short_reports_ok_ = false;
  // Whether the shell ran its first program when its last whole report
  // was read. Only the shell itself can replace its program (exec, a
  // builtin, or a trap), so while it takes short reports (no trap) this
  // stands until the next whole report; otherwise it is read again.
  bool same_program_ = true;
  std::size_t short_reports_ = 0;
  // Random bytes for the next commands' ids, fetched from the system a
  // batch at a time (a system call costs as much as a byte of the shell's
  // input).
  std::array<std::uint8_t, 256> random_{};
  std::size_t random_used_ = random_.size();
  // The guard ends the shell's group should the engine die.
  bool watched_ = false;
  // The pool's count of live shells, told when this one ends.
  std::shared_ptr<ShellRoom> room_;
  friend class ShellSessionPool;
};

class ShellSessionPool;

// A step's hold on one stream's shell (see rezu::HeldShell): made by
// ShellSessionPool::hold at the step's first shell command, taking the
// stream's idle shell if there is one; each command is judged where
// standing() says and run through ShellSessionPool::execute; the shell goes
// back to the pool when the last holder lets go (the step ended). A shell
// given back after its stream was closed (the run ended while it was held)
// is killed instead.
class ShellLease final : public rezu::HeldShell {
 public:
  ~ShellLease() override;
  ShellLease(const ShellLease&) = delete;
  ShellLease& operator=(const ShellLease&) = delete;

  std::optional<rezu::ShellStanding> standing() override;
  bool lost() const override;
  void words_unread() override;
  const std::string& stream_id() const { return stream_id_; }

 private:
  friend class ShellSessionPool;
  ShellLease() = default;

  std::shared_ptr<ShellSessionPool> pool_;  // null: nothing to give back to
  std::string stream_id_;
  bool interactive_ = false;
  std::uint64_t closes_seen_ = 0;  // the stream's close count when taken
  mutable std::mutex mu_;          // guards what follows; one command at a time
  std::unique_ptr<ShellSession> session_;
  // Counts the held shells dropped (ended, broken, evicted): a command runs
  // only where its judging saw the shell, at the count read then.
  std::uint64_t dropped_ = 0;
  std::uint64_t judged_at_ = 0;
  bool lost_ = false;
  // The command to run was not read as leaving the shell's words alone: the
  // shell it runs in keeps an unknown state until it ends.
  bool words_unread_ = false;
  // From standing() until its command ran: a shell being judged or run in
  // is never closed to make room.
  bool in_call_ = false;
  // The held shell ended, or was ended, and the step has not been told yet
  // (kShellEndedNotice, with its next command in a new shell).
  bool ended_before_ = false;
  // ... because it was closed to make room: only this step is told (the
  // stream's next hold is not, as for the pool's own evictions).
  bool evicted_ = false;
};

class ShellSessionPool : public std::enable_shared_from_this<ShellSessionPool> {
 public:
  // `bus` may be null: the pool then publishes nothing. `withheld_env`: the
  // variables of the engine's environment that its shells do not get (the
  // project's secrets).
  ShellSessionPool(const config::ShellConfig& config, events::EventBusPtr bus,
                   std::vector<std::string> withheld_env = {});
  ~ShellSessionPool();
  ShellSessionPool(const ShellSessionPool&) = delete;
  ShellSessionPool& operator=(const ShellSessionPool&) = delete;

  static std::shared_ptr<ShellSessionPool> create(const config::ShellConfig& config, events::EventBusPtr bus,
                                                  std::vector<std::string> withheld_env = {}) {
    return std::make_shared<ShellSessionPool>(config, std::move(bus), std::move(withheld_env));
  }

  // Takes the stream's idle shell out of the pool for a step (see
  // ShellLease); a hold on no shell when the stream has none idle or its
  // shell ended. Never waits for a shell: a command of a stream whose shell
  // is held elsewhere runs in a new one (see start_shell for the one wait,
  // when no new shell can start). Shells held by steps are in use, like a
  // running command's: max_sessions bounds the idle shells in the pool.
  std::shared_ptr<ShellLease> hold(const std::string& stream_id);

  // Runs `command` in the held shell, starting one in `working_dir` when the
  // hold has none (a running shell keeps its own current directory); the
  // shell stays held for the step's next command. A held shell found gone
  // since standing() read it fails with StateChanged, nothing run, and the
  // hold is marked lost (its command is to be judged again). The first
  // command in a new shell after the held one ended (by itself, broken,
  // timed out or evicted) carries kShellEndedNotice. Otherwise as below.
  std::expected<CommandOutput, ShellSessionError> execute(ShellLease& lease, std::string_view command,
                                                          std::chrono::milliseconds timeout,
                                                          const std::string& working_dir,
                                                          std::stop_token stop = {},
                                                          std::size_t kept_output = kDefaultKeptOutput);

  // Runs `command` in the stream's shell (a hold taken and given back around
  // it), starting one in `working_dir` when
  // the stream has none (a running shell keeps its own current directory).
  // Blocks the calling thread until the command ends or times out. When
  // `stop` fires the command's children are terminated as on a timeout and
  // the call fails with `Interrupted`; a shell that does not settle within
  // kInterruptGrace is killed. Each output stream keeps `kept_output` bytes
  // (see CommandOutput). A shell that broke (Died, SentinelParse,
  // WriteFailed) or outlived the grace (Timeout) is killed with its process
  // group and dropped without an event. When two calls ran at once on one
  // stream, the shell already back in the pool when the second is given
  // back is closed as evicted ("lru_evict").
  std::expected<CommandOutput, ShellSessionError> execute(const std::string& stream_id, std::string_view command,
                                                          std::chrono::milliseconds timeout,
                                                          const std::string& working_dir,
                                                          std::stop_token stop = {},
                                                          std::size_t kept_output = kDefaultKeptOutput);

  // Where the stream's shell stands: none when the stream has no shell in
  // the pool (a command would start a new one in the project root).
  std::optional<rezu::ShellStanding> standing(const std::string& stream_id) const;

  // Ends the stream's shell, if any, publishing ShellSessionClosed with
  // `reason`. A shell of the stream held at the time is killed when it is
  // given back.
  void close_session(const std::string& stream_id, std::string_view reason);

  // One pass of the idle reaper: closes every shell idle for longer than the
  // idle timeout (reason "idle"). Returns how many were closed.
  std::size_t reap_idle_once();

  // The reaper's body: a pass every `interval` (the first at once) while the
  // pool exists; ends when it is gone or the stop token fires.
  static void reap_idle(std::weak_ptr<ShellSessionPool> pool, std::stop_token stop,
                        std::chrono::milliseconds interval = kReapInterval);
  // Spawns the reaper task holding only a weak reference to `pool`.
  static core::Task spawn_reaper(const std::shared_ptr<ShellSessionPool>& pool,
                                 std::chrono::milliseconds interval = kReapInterval);

  // Streams whose shells are idle in the pool now.
  std::vector<std::string> idle_streams() const;
  // How many shells are held out of the pool now.
  std::size_t held_count() const;

  const std::string& shell_path() const { return shell_path_; }
  const events::EventBusPtr& bus() const { return bus_; }

 private:
  // The store's error when it refused the session's start.
  events::StoreResult<void> emit_started(const std::string& stream_id, pid_t pid);
  void emit_closed(const std::string& stream_id, std::string_view reason);
  // Puts a held shell back (ShellLease's destructor).
  void give_back(ShellLease& lease);
  // Starts a shell for a call. When the process is out of descriptors or
  // processes, an idle shell is closed to make room (as an eviction): one
  // idle in the pool, else the least recently used one a step holds between
  // its commands (the step is told with its next command); with none idle,
  // the call waits, up to `timeout` or `stop`, for a shell of this pool to
  // end or come back, and fails as before when the pool has none out.
  std::expected<std::unique_ptr<ShellSession>, ShellSessionError> start_shell(const ShellLease& asking,
                                                                             const std::string& working_dir,
                                                                             std::chrono::milliseconds timeout,
                                                                             std::stop_token stop);
  // Takes the least recently used idle shell out of the pool, if any (mu_ held).
  std::unique_ptr<ShellSession> take_oldest_idle_locked();
  // Takes the least recently used shell a step holds between its commands
  // (no command running in it), if any; its step is told with its next
  // command. `except`: the hold asking (its lock is held).
  std::unique_ptr<ShellSession> take_oldest_held_idle(const ShellLease* except);
  // Kills a shell taken out of the pool and says it was evicted.
  void evict(std::unique_ptr<ShellSession> session);
  friend class ShellLease;

  // Holds out of the pool of one stream: how many, and how often the stream
  // was closed; kept while any is out.
  struct StreamHolds {
    std::size_t out = 0;
    std::uint64_t closes = 0;
  };

  std::string shell_path_;
  bool interactive_ = false;
  std::size_t max_sessions_ = 32;
  std::vector<std::string> withheld_env_;
  std::chrono::seconds idle_timeout_{600};
  events::EventBusPtr bus_;
  mutable std::mutex mu_;  // guards sessions_
  std::map<std::string, std::unique_ptr<ShellSession>> sessions_;
  std::map<std::string, StreamHolds> holds_;  // guarded by mu_
  std::set<ShellLease*> leases_;              // guarded by mu_: the holds out
  // Streams whose shell ended by itself, until a new shell of the stream
  // says so (or the stream is closed); guarded by mu_.
  std::set<std::string> ended_;
  std::shared_ptr<ShellRoom> room_ = std::make_shared<ShellRoom>();
};

using ShellSessionPoolPtr = std::shared_ptr<ShellSessionPool>;

}  // namespace velk::runtime
