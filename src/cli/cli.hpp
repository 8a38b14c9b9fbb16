// The `velk` command line: the parsed command record, the parser entry and the
// dispatcher. The Python module's `cli_main` converts its argument list and
// calls `velk::cli::cli_main` with the GIL released.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velk::cli {

inline constexpr const char* kVersion = "0.5.1";

// One struct per subcommand; fields in declaration order of the grammar.
struct Init {
  std::optional<std::string> name;
  std::optional<std::string> example;
};
struct Run {
  std::string pipeline;
  std::vector<std::string> inputs;
  std::optional<std::string> approval;
  std::optional<std::string> callback_url;
  std::optional<std::filesystem::path> dir;
};
struct Events {
  std::optional<std::string> stream;
  std::optional<std::string> kind;
  std::uint64_t limit = 50;
  bool raw = false;
  bool verbose = false;
  std::optional<std::filesystem::path> dir;
};
struct Verify {
  std::optional<std::string> stream;
  std::optional<std::filesystem::path> dir;
};
struct Serve {
  std::string pipeline;
  std::uint64_t poll_interval_ms = 100;
  std::optional<std::string> approval;
  std::optional<std::string> callback_url;
  std::optional<std::filesystem::path> dir;
  std::uint64_t max_running = 16;
};
struct Pipelines {
  std::optional<std::filesystem::path> dir;
};
struct Runs {
  std::optional<std::string> pipeline;
  std::uint64_t limit = 50;
  bool raw = false;
  std::optional<std::filesystem::path> dir;
};
struct Observe {
  std::optional<std::string> run;
  std::optional<std::filesystem::path> dir;
};
struct Resume {
  std::string stream;
  std::string from_step;
  bool dry_run = false;
  std::optional<std::string> approval;
  std::optional<std::string> callback_url;
  std::optional<std::filesystem::path> dir;
};
struct Probe {
  std::string name;
  std::vector<std::string> env;
  std::uint64_t init_timeout_secs = 15;
  std::uint64_t call_timeout_secs = 30;
  std::vector<std::string> command;
};
using McpCommand = std::variant<Probe>;
struct Mcp {
  McpCommand command;
};
struct Schema {
  std::optional<std::string> kind;
  bool all = false;
};

using CliCommand =
    std::variant<Init, Run, Events, Verify, Serve, Pipelines, Runs, Observe, Resume, Mcp, Schema>;

// The parsed command line.
struct Cli {
  CliCommand command;
};

// What the parser answers when the command line does not lead to a command:
// help or version (status 0, standard output) or a usage error (status 2,
// standard error). `text` is printed as it is.
struct ParseExit {
  int status = 0;
  bool to_stderr = false;
  std::string text;
};

// Parses `args` (program name first, never parsed as an argument). Pure: prints
// nothing and ends nothing.
std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args);

// Failure of a subcommand: the message, without the "error: " prefix.
using Outcome = std::expected<void, std::string>;

// Runs one parsed command: loads the `.env` files, then runs the subcommand.
// Returns the subcommand's outcome; prints and ends nothing itself.
Outcome run_command(Cli cli);

// Runs one parsed command. Returns on success; on failure prints
// "error: {message}" on standard error and ends the process with status 1.
void dispatch(Cli cli);

// Parses `args` and dispatches. Returns only when the command succeeded; help
// and version end the process with status 0, usage errors with status 2 and a
// failed command with status 1 (the C library's exit, after flushing stdio).
void run_from_args(std::vector<std::string> args);

// The entry for the Python module: the same as `run_from_args`; returns 0 when
// the command succeeded (every other outcome ends the process).
int cli_main(const std::vector<std::string>& args);

// Ends the process with `status` after flushing standard output and error.
[[noreturn]] void exit_process(int status);

}  // namespace velk::cli
