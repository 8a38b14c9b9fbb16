// `velk serve`: one pipeline of a project kept running as a service that
// answers PipelineRequested events, also those other processes append to the
// project's event store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "config/workspace.hpp"
#include "events/store/backend.hpp"
#include "handlers/event_router.hpp"

namespace velk::cli {

// The banner, then how to stop serve: Ctrl+C, or SIGTERM (with serve's
// process id) when this process ignores SIGINT (a `velk serve &` of a script).
inline constexpr std::string_view kServeBanner =
    "velk serve: listening for PipelineRequested events targeting '{}'\n  store: {}\n  poll:  {}ms\n";
inline constexpr std::string_view kStopWithCtrlC = "  press Ctrl+C to stop\n";
inline constexpr std::string_view kStopWithSigterm =
    "  stop with SIGTERM: kill {}   (Ctrl+C is ignored in this process)\n";
inline constexpr std::string_view kShuttingDown = "\nshutting down\xE2\x80\xA6\n";
// After the banner, one line for each connector and output that started
// (name and type, then what else there is to know of it).
inline constexpr std::string_view kStartedConnectorLine = "  started connector '{}' ({}){}\n";
inline constexpr std::string_view kStartedOutputLine = "  started output '{}' ({}){}\n";
// On standard error, for each OutboundFailed of this process's outputs:
// output, type, the kind of the event it failed to deliver, its stream, the reason.
inline constexpr std::string_view kOutboundFailedLine = "output '{}' ({}) failed to deliver {} of stream '{}': {}\n";
// On standard error, for each request this process served that ended failed
// (not those a stop interrupted): its stream, its pipeline, the error.
// The error of a stop that left requests without a stored end (each named
// on standard error): how many.
inline constexpr std::string_view kErrRequestsLeftOpen = "the stop left {} request(s) without a stored end";
inline constexpr std::string_view kServedRequestFailedLine = "request of stream '{}' ({}) failed: {}\n";

// A second serve of a pipeline on one store: the pipeline, the process id
// of the serve that holds it ("?" when it cannot be read).
inline constexpr std::string_view kErrAlreadyServed =
    "pipeline '{}' is already served on this store by process {}; serve it from one process per store";
// The claim of a pipeline on a store cannot be taken (its database file
// cannot be opened or locked): the file, the system's error.
inline constexpr std::string_view kErrServeClaimFile = "cannot claim the pipeline on this store ({}): {}";

// `--max-running 0`: no request could ever run.
inline constexpr std::string_view kErrMaxRunningZero = "--max-running must be at least 1";
// On standard error, once when the store starts refusing rows (its error) and
// once when it takes them again (how many appends it refused meanwhile).
inline constexpr std::string_view kStoreRefusingLine = "velk serve: the event store refuses rows: {}\n";
inline constexpr std::string_view kStoreRecoveredLine =
    "velk serve: the event store takes rows again after {} refused append(s)\n";

// The store location as the banner shows it: a SQLite path as it is, a
// Postgres URL with its password hidden.
std::string store_display(const events::StoreBackend& backend);

// Builds the runtime and its approval channels, starts the store watcher,
// prints the banner and serves `pipeline`, at most `max_running` requests at
// once, until Ctrl-C or SIGTERM (or until the bus is gone); the request loop
// subscribes before the connectors start, so none of their requests is
// missed. When the store starts refusing rows, and when it takes them again,
// one line on standard error says so; then stops the watcher, stops the running requests and
// awaits each until its end records are written (each reports "interrupted";
// a run's own stop is bounded), and shuts the runtime down. SIGINT and
// SIGTERM are taken for the whole call and the caller's signal mask restored
// when it returns. Whatever was started ends on every failure after the build.
Outcome serve(config::Workspace workspace, const std::string& pipeline, const std::filesystem::path& root,
              const std::optional<std::string>& approval, const std::optional<std::string>& callback_url,
              std::uint64_t poll_interval_ms, std::uint64_t max_running = handlers::kDefaultMaxRunningRequests);

}  // namespace velk::cli
