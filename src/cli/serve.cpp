#include "cli/serve.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "approval/terminal.hpp"
#include "cli/approval_start.hpp"
#include "cli/commands.hpp"
#include "cli/dotenv.hpp"
#include "cli/run.hpp"
#include "cli/text.hpp"
#include "core/file_claim.hpp"
#include "core/line_writer.hpp"
#include "core/redact.hpp"
#include "core/signals.hpp"
#include "core/task.hpp"
#include "core/timer.hpp"
#include "core/text.hpp"
#include "events/watcher.hpp"
#include "handlers/event_router.hpp"
#include "runtime/build_async.hpp"
#include "runtime/mcp_startup.hpp"
#include "runtime/shutdown.hpp"

namespace velk::cli {
namespace {

namespace fs = std::filesystem;

// How long serve's lines may take to get out once it has stopped; a reader
// that does not take them by then loses them.
constexpr std::chrono::milliseconds kOutputFlushWait{2000};

// How often the mark of ended requests is moved up while serving.
constexpr std::chrono::milliseconds kServeMarkEvery{5000};

// What serve prints goes through these: a blocked standard output or error
// (a pipe nobody reads) never holds up the request loop or the stop.
struct ServeOutput {
  ServeOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
  }
  ~ServeOutput() {
    out.close(kOutputFlushWait);
    err.close(kOutputFlushWait);
  }
  core::LineWriter out{STDOUT_FILENO};
  core::LineWriter err{STDERR_FILENO};
};

// Long texts pass through serve one after another, on many threads. The C
// library would raise its threshold for separate mappings past each long
// block freed, and later ones would then stay resident in the arena of the
// thread that freed them; with a fixed threshold each block of a mebibyte
// or more is a mapping of its own, given back when freed.
void map_long_blocks_apart() {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

// One serve per pipeline and store: the claim of `pipeline` on the SQLite
// store at `db` (core/file_claim: by the file's identity, so a symlink, a
// chain of them or a hard link to the file meets it). The error names the
// process that holds it ("?" when it holds it through another name).
std::expected<std::shared_ptr<void>, std::string> claim_pipeline(const fs::path& db, const std::string& pipeline) {
  auto taken = core::take_file_claim(db, "serve", pipeline);
  if (const auto* held = std::get_if<core::FileClaimHeld>(&taken))
    return std::unexpected(fmt::format(fmt::runtime(kErrAlreadyServed), printable(pipeline), held->holder));
  if (const auto* failed = std::get_if<core::FileClaimFailed>(&taken))
    return std::unexpected(
        fmt::format(fmt::runtime(kErrServeClaimFile), printable(failed->file), failed->reason));
  return std::get<core::FileClaimTaken>(std::move(taken)).hold;
}

// A served request that ended failed, other than by a stop.
bool is_failed_request(const events::Event& e) {
  const auto* done = e.kind.get_if<events::PipelineCompleted>();
  return done && !done->success && e.source == handlers::kServeSource &&
         done->error != std::optional<std::string>(handlers::kErrRequestInterrupted);
}

// Says on standard error each OutboundFailed that this process's outputs
// publish, and each request it served that ended failed, as they come. It
// subscribes before the outputs start; when it goes away it says what is
// still queued (the failures of the shut-down) first.
class OutboundFailurePrinter {
 public:
  OutboundFailurePrinter(events::EventBus& bus, core::LineWriter& err)
      : sub_(std::make_shared<events::Subscription>(bus.subscribe_published(
            [](const events::Event& e) {
              return e.kind.get_if<events::OutboundFailed>() != nullptr || is_failed_request(e);
            },
            events::kSubscriptionCapacity))) {
    task_ = core::Task([sub = sub_, &err](std::stop_token stop) {
      for (auto r = sub->recv(std::nullopt, stop); r; r = sub->recv(std::nullopt, stop)) say(**r.value, err);
      while (auto e = sub->try_recv()) say(**e, err);
    });
  }
  ~OutboundFailurePrinter() {
    task_.request_stop();
    task_.join();
  }
  OutboundFailurePrinter(const OutboundFailurePrinter&) = delete;
  OutboundFailurePrinter& operator=(const OutboundFailurePrinter&) = delete;

 private:
  static void say(const events::Event& e, core::LineWriter& err) {
    if (is_failed_request(e)) {
      const auto& done = *e.kind.get_if<events::PipelineCompleted>();
      const std::string error = done.error.value_or(std::string(kErrFailingSteps));
      err.write(fmt::format(fmt::runtime(kServedRequestFailedLine), core::one_line(e.stream_id),
                            core::one_line(done.pipeline), core::one_line(error)));
      return;
    }
    const auto* failed = e.kind.get_if<events::OutboundFailed>();
    if (!failed) return;
    const std::string line = fmt::format(fmt::runtime(kOutboundFailedLine), core::one_line(failed->sink),
                                         core::one_line(failed->sink_type), core::one_line(failed->triggered_by),
                                         core::one_line(e.stream_id), core::one_line(failed->reason));
    err.write(line);
  }

  std::shared_ptr<events::Subscription> sub_;
  core::Task task_;
};

// The lines after the banner: what of `connectors:` and `outputs:` started.
std::string started_lines(const runtime::Runtime& rt) {
  std::string out;
  std::lock_guard lock(*rt.plugin_handles_mu);
  for (const auto& h : *rt.plugin_handles) {
    const std::string detail = h.detail.empty() ? std::string() : ", " + core::one_line(h.detail);
    out += fmt::format(fmt::runtime(h.is_output ? kStartedOutputLine : kStartedConnectorLine), core::one_line(h.name),
                       h.plugin_type, detail);
  }
  return out;
}

// Says once on standard error when the store starts refusing rows, and once
// when it takes them again.
void say_store_health(events::EventBus& bus, core::LineWriter& err) {
  bus.observe_store_health([&err](const events::StoreError* refused, std::uint64_t refusals) {
    err.write(refused ? fmt::format(fmt::runtime(kStoreRefusingLine), core::one_line(refused->message()))
                      : fmt::format(fmt::runtime(kStoreRecoveredLine), refusals));
  });
}

Outcome serve_in_scope(config::Workspace workspace, const std::string& pipeline, const fs::path& root,
                       const std::optional<std::string>& approval, const std::optional<std::string>& callback_url,
                       std::uint64_t poll_interval_ms, std::uint64_t max_running, bool sigint_ignored,
                       std::stop_token interrupt) {
  auto channel = approval_channel_name(approval, workspace.project);
  const config::ProjectConfig project = workspace.project;

  // One serve per pipeline and store: taken before anything starts (the
  // webhook's port, the tool servers), so that a second one leaves at once.
  std::shared_ptr<void> claim;
  if (auto where = resolve_store(root); where && where->is_sqlite()) {
    auto taken = claim_pipeline(where->path(), pipeline);
    if (!taken) return std::unexpected(taken.error());
    claim = std::move(*taken);
  }

  ServeOutput output;
  const std::chrono::milliseconds interval(poll_interval_ms);
  runtime::RuntimeBuilder builder(std::move(workspace), root);
  builder.loaded_env_files(loaded_dotenv_files());
  builder.watcher_settings(runtime::WatcherSettings{
      .lag_threshold = 4096, .poll_interval = interval, .batch_limit = 256, .max_batches_per_tick = 16});
  if (channel) builder.approval_channel(*channel);
  // Serves of other pipelines on this store may name the same entries.
  builder.claim_connectors();
  std::optional<OutboundFailurePrinter> failures;
  // The request loop's subscription is taken before the connectors start, so
  // that a request they publish at once is served.
  std::optional<events::CatchUpSubscription> requests;
  auto on_bus = [&](const events::EventBusPtr& bus) {
    say_store_health(*bus, output.err);
    failures.emplace(*bus, output.err);
    requests.emplace(handlers::EventRouter::subscribe(bus, pipeline));
  };
  auto built = runtime::build_async(std::move(builder), on_bus, output.err.stream());
  if (!built) return std::unexpected(built.error());
  runtime::RuntimePtr rt = std::move(*built);
  // A build with nothing to start calls no `on_bus`: the same is done now.
  if (!failures) on_bus(rt->bus);
  // The health lines go through `output`, which ends with this call; a run
  // left behind past its stop's bound may still append.
  struct HealthLinesEnd {
    events::EventBus& bus;
    ~HealthLinesEnd() { bus.observe_store_health(nullptr); }
  } health_lines_end{*rt->bus};

  // Runs go on side by side here: each question names the run it decides for.
  approval::name_the_run_in_every_prompt(true);
  auto approvals = start_approval(project, rt->bus, approval, callback_url);
  if (!approvals) {
    // The servers, shells and connectors of the build must not outlive the command.
    std::vector<approval::ApprovalChannelHandle> none;
    runtime::shutdown_runtime(*rt, none);
    return std::unexpected(approvals.error());
  }

  if (auto served = rt->workspace->pipelines.find(pipeline); served != rt->workspace->pipelines.end())
    output.err.write(runtime::unavailable_mcp_tool_warnings(*rt, served->second));

  const auto& ws = rt->watcher_settings;
  core::Task watcher = events::StoreWatcher::spawn(
      events::StoreWatcher(rt->store, rt->bus, ws.poll_interval, ws.batch_limit, ws.max_batches_per_tick));

  auto backend = resolve_store(root);
  if (!backend) {
    watcher.request_stop();
    watcher.join();
    runtime::shutdown_runtime(*rt, *approvals);
    return std::unexpected(backend.error());
  }

  handlers::EventRouter router(pipeline, rt, output.out.stream(), output.err.stream(),
                               static_cast<std::size_t>(max_running), std::move(requests));
  // What an earlier serve of this pipeline accepted and left: read once the
  // watcher has its start, so that a request stored meanwhile is seen by one
  // of the two (the router takes it once).
  auto recovered = handlers::recover_requests(*rt, pipeline, output.err.stream());
  router.recover(std::move(recovered.unstarted), std::move(recovered.to_end));
  // The mark of ended requests follows the serving, so that a restart reads
  // only what came since; a try that fails (the write lock held elsewhere)
  // loses nothing and is made again at the next.
  handlers::ServeMarkKeeper mark(pipeline);
  core::Task marker([store = rt->store, &mark](std::stop_token stop) {
    while (core::sleep_for(kServeMarkEvery, stop)) (void)mark.advance(*store);
  });
  const std::string stop_with =
      sigint_ignored ? fmt::format(fmt::runtime(kStopWithSigterm), ::getpid()) : std::string(kStopWithCtrlC);
  output.out.write(fmt::format(fmt::runtime(kServeBanner), printable(pipeline), printable(store_display(*backend)),
                               poll_interval_ms) +
                   stop_with + started_lines(*rt));

  router.run(interrupt);
  if (interrupt.stop_requested()) output.out.write(kShuttingDown);

  // The stop, in the reverse of the start: running requests are asked to
  // stop at once; the inputs (the watcher, then the connectors) take nothing
  // more and are awaited, so that every request they accepted is on the bus;
  // each of those is closed "interrupted", and every request awaited (within
  // its bound); then the outputs deliver what the runs recorded, and the
  // tool servers and approval channels go last.
  router.interrupt();
  watcher.request_stop();
  watcher.join();
  const auto connectors_given_up = runtime::stop_connectors(*rt);
  output.err.write(runtime::connectors_given_up_line(connectors_given_up));
  const std::size_t left_open = router.stop_requests();
  marker.request_stop();
  marker.join();
  (void)mark.advance(*rt->store);
  const auto outputs_given_up = runtime::shutdown_runtime(*rt, *approvals);
  failures.reset();  // what the outputs recorded at shut-down is said too
  output.err.write(runtime::outputs_given_up_line(outputs_given_up));
  output.err.write(approvals_not_asked_line(rt->bus));
  // A stop that leaves a request without its end, or admitted events of an
  // output without a record, does not end well: each was named above.
  if (left_open > 0) return std::unexpected(fmt::format(fmt::runtime(kErrRequestsLeftOpen), left_open));
  if (!connectors_given_up.empty()) return std::unexpected(std::string(runtime::kErrConnectorsGivenUp));
  if (!outputs_given_up.empty()) return std::unexpected(std::string(runtime::kErrOutputsGivenUp));
  return {};
}

}  // namespace

std::string store_display(const events::StoreBackend& backend) {
  if (backend.is_sqlite()) return backend.path().string();
  return core::redact_url_password(backend.url());
}

Outcome serve(config::Workspace workspace, const std::string& pipeline, const fs::path& root,
              const std::optional<std::string>& approval, const std::optional<std::string>& callback_url,
              std::uint64_t poll_interval_ms, std::uint64_t max_running) {
  // Checked before the scope: a SIGINT ignored now stays ignored.
  struct sigaction current {};
  const bool sigint_ignored = ::sigaction(SIGINT, nullptr, &current) == 0 &&
                              (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
  map_long_blocks_apart();
  std::stop_source interrupt;
  // Taken before any engine thread starts, so that each inherits the blocked
  // SIGINT and SIGTERM; the caller's mask comes back when the scope ends.
  core::InterruptScope scope([&interrupt] { interrupt.request_stop(); });
  return serve_in_scope(std::move(workspace), pipeline, root, approval, callback_url, poll_interval_ms, max_running,
                        sigint_ignored, interrupt.get_token());
}

}  // namespace velk::cli
