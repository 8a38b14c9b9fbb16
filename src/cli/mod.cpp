// The dispatcher: `.env` loading, one arm per subcommand, the process outcome.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

#include <unistd.h>

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "cli/dotenv.hpp"
#include "cli/init.hpp"
#include "cli/mcp.hpp"
#include "cli/observe/mod.hpp"
#include "cli/resume.hpp"
#include "cli/run.hpp"
#include "cli/serve.hpp"
#include "cli/text.hpp"
#include "config/workspace.hpp"
#include "core/signals.hpp"

namespace velk::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoProject = "no project.yml found in {}. Run `velk init` first.";
// A folder inside a project: the folder, then the project's root.
constexpr const char* kInsideProject =
    "{0} holds no project.yml; it is inside the project at {1}: run velk from {1}, or with -d {1}";
constexpr const char* kMissingProbeCommand = "missing command (usage: velk mcp probe <name> -- <cmd> [args...])";
constexpr const char* kEnvNoEquals = "--env expects KEY=VALUE, got '{}'";
constexpr const char* kEnvEmptyKey = "--env key is empty in '{}'";

// Picks the answer at compile time: a command type with a `dir` member yields it, and one without
// still compiles and yields nullopt, so run_command can ask any command for its folder.
template <class T>
std::optional<fs::path> dir_of(const T& c) {
  if constexpr (requires { c.dir; }) return c.dir;
  return std::nullopt;
}

Outcome run_arm(const Init& c) { return init_project(InitRequest{c.name, c.example}, std::cout); }

Outcome run_arm(const Run& c) {
  auto root = project_root(c.dir);
  if (!root) return std::unexpected(root.error());
  return run_command_run(c, *root);
}

Outcome run_arm(const Events& c) {
  auto root = project_root(c.dir);
  if (!root) return std::unexpected(root.error());
  return run_events(c, *root);
}

Outcome run_arm(const Verify& c) {
  auto root = project_root(c.dir);
  if (!root) return std::unexpected(root.error());
  return run_verify(c, *root);
}

// The checks run from general to specific: a missing project.yml is caught before the load so that
// no_project can point to an enclosing project, and the pipeline name can only be checked once the
// workspace is loaded. The workspace is moved into serve and must not be used here afterwards.
Outcome run_arm(const Serve& c) {
  auto root = project_root(c.dir);
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  if (!fs::exists(*root / "project.yml", ec)) return std::unexpected(no_project(*root));
  auto ws = config::Workspace::load(*root);
  if (!ws) return std::unexpected(fmt::format("failed to load project: {}", ws.error().message()));
  if (!ws->pipelines.contains(c.pipeline)) {
    std::string names;
    // The separator goes before every name but the first, so pipelines a and b are listed as "a,
    // b".
    for (const auto& [name, p] : ws->pipelines) names += (names.empty() ? "" : ", ") + name;
    return std::unexpected(fmt::format("pipeline '{}' not found. Available: {}", c.pipeline,
                                       names.empty() ? "(none)" : names));
  }
  if (c.max_running == 0) return std::unexpected(std::string(kErrMaxRunningZero));
  return serve(std::move(*ws), c.pipeline, *root, c.approval, c.callback_url, c.poll_interval_ms, c.max_running);
}

Outcome run_arm(const Pipelines& c) {
  auto root = project_root(c.dir);
  if (!root) return std::unexpected(root.error());
  return run_pipelines(*root);
}

Outcome run_arm(const Runs& c) {
  auto root = project_root(c.dir);
  if (!root) return std::unexpected(root.error());
  return runs(c.pipeline, c.limit, c.raw, *root);
}

Outcome run_arm(const Observe& c) {
  auto root = project_root(c.dir);
  if (!root) return std::unexpected(root.error());
  auto backend = resolve_store(*root);
  if (!backend) return std::unexpected(backend.error());
  std::error_code ec;
  // Only a sqlite store is checked for its file; other backends go straight to the screen. The
  // error code overload makes a failed check count as a missing file instead of throwing.
  if (backend->is_sqlite() && !fs::exists(backend->path(), ec)) return std::unexpected(no_event_store(*root, backend->path()));
  return observe::run(*backend, *root, c.run);
}

Outcome run_arm(const Resume& c) {
  auto root = project_root(c.dir);
  if (!root) return std::unexpected(root.error());
  return resume(c.stream, c.from_step, c.dry_run, c.approval, c.callback_url, *root);
}

// Builds a server entry from the command line alone, without looking for a project. std::get
// throws if `command` ever holds something other than a Probe, so a second mcp subcommand needs
// its own branch here.
Outcome run_arm(const Mcp& c) {
  const Probe& p = std::get<Probe>(c.command);
  if (p.command.empty()) return std::unexpected(std::string(kMissingProbeCommand));
  std::map<std::string, std::string> env;
  for (const auto& entry : p.env) {
    // The split is at the first '=', so "A=b=c" sets A to "b=c" and "A=" sets A to an empty value.
    // When a key is given twice, the last entry wins.
    auto eq = entry.find('=');
    if (eq == std::string::npos) return std::unexpected(fmt::format(kEnvNoEquals, entry));
    if (eq == 0) return std::unexpected(fmt::format(kEnvEmptyKey, entry));
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  config::McpServerConfig server;
  server.name = p.name;
  server.command = p.command;
  server.env = std::move(env);
  server.init_timeout_secs = p.init_timeout_secs;
  server.call_timeout_secs = p.call_timeout_secs;
  return mcp_probe(server);
}

Outcome run_arm(const Schema& c) { return run_schema(c); }

}  // namespace

// Without `dir` the current directory is returned as it is, with no look for project.yml; commands
// that need the file check for it later.
std::expected<fs::path, std::string> project_root(const std::optional<fs::path>& dir) {
  // Read from the project, wherever velk started.
  if (dir) return config::absolute_project_root(*dir);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(fmt::format("cannot determine current directory: {}", ec.message()));
  return cwd;
}

// Finds the nearest folder above `root` that holds a project.yml, for use in error messages. It
// returns nullopt when `root` has such an entry itself; symlink_status does not follow links, so a
// dangling link counts as an entry too.
std::optional<fs::path> enclosing_project(const fs::path& root) {
  std::error_code ec;
  // A folder that is not there is no folder of a project either.
  if (!fs::is_directory(root, ec) || fs::exists(fs::symlink_status(root / "project.yml", ec))) return std::nullopt;
  // Links are resolved first, so that parent_path climbs the real folders and not the spelling of
  // the path.
  fs::path dir = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return std::nullopt;
  // Each round steps up before it looks, so `root` itself is not tested again. From /p/a/b it
  // tries /p/a, /p and then /, where no relative part is left and the loop ends.
  while (dir.has_relative_path()) {
    dir = dir.parent_path();
    if (fs::is_regular_file(dir / "project.yml", ec)) return dir;
  }
  return std::nullopt;
}

std::string not_in_project_root(const fs::path& root, const fs::path& project) {
  return fmt::format(kInsideProject, root.string(), project.string());
}

// Names the enclosing project when there is one, since `velk init` would be the wrong advice
// inside an existing project.
std::string no_project(const fs::path& root) {
  if (auto above = enclosing_project(root)) return not_in_project_root(root, *above);
  return fmt::format(kNoProject, root.string());
}

std::string no_event_store(const fs::path& root, const fs::path& db) {
  if (auto above = enclosing_project(root)) return not_in_project_root(root, *above);
  return fmt::format("no event store found at {}. Run a pipeline first or check --dir.", db.string());
}

// Without a project.yml the default sqlite path is returned, whether or not that file exists;
// callers check for it. With one, the project's own store setting decides, and a project that
// fails to load is an error, not a reason to fall back to the default.
std::expected<events::StoreBackend, std::string> resolve_store(const fs::path& root) {
  std::error_code ec;
  // A dangling project.yml link counts as present, so it leads to a load error and not silently to
  // the default store.
  if (!fs::exists(fs::symlink_status(root / "project.yml", ec)))
    return events::StoreBackend::sqlite(root / ".velk" / "events.db");
  auto ws = config::Workspace::load(root);
  if (!ws) return std::unexpected(fmt::format("failed to load project: {}", ws.error().message()));
  auto backend = config::store_backend(ws->project, root);
  if (!backend) return std::unexpected(fmt::format("project.store: {}", backend.error().message()));
  return *backend;
}

// Returns the paths in the order the directory gives them, which is unspecified, so a caller that
// needs an order must sort. Entries are chosen by name alone and not checked to be regular files.
std::expected<std::vector<fs::path>, std::error_code> list_yaml_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // Skips names without an extension and hidden names such as ".yml", where the dot comes first.
    // "a.b.yaml" passes, since the last dot counts, and "a.YML" does not, since the comparison is
    // case-sensitive.
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext == "yml" || ext == "yaml") out.push_back(dir / name);
  }
  return out;
}

Outcome run_command(Cli cli) {
  // .env files first, before anything of the command exists.
  std::optional<fs::path> dir = std::visit([](const auto& c) { return dir_of(c); }, cli.command);
  std::error_code ec;
  std::optional<fs::path> cwd;
  // If the current directory cannot be read, `cwd` stays empty and the command still goes on.
  if (fs::path p = fs::current_path(ec); !ec) cwd = std::move(p);
  load_dotenv_files(dotenv_candidates(dir, cwd));

  // The overload is chosen by the type of the command, so a new alternative in the variant does
  // not compile until it has a run_arm.
  return std::visit([](const auto& c) { return run_arm(c); }, cli.command);
}

// Ends the process at once. Tasks the shut-down gave up on (an output still
// sending, a connector that ignores its stop) may be running: the destructors
// of static objects, which they use, are not run, so the process ends with
// `status` and never by a signal raised while it tears down.
void exit_process(int status) {
  // _exit does not flush stream buffers, so anything still waiting in them would be lost without
  // these three calls.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// Returns only on success; a failed command ends the process here with status 1.
void dispatch(Cli cli) {
  Outcome out = run_command(std::move(cli));
  if (!out) {
    // Standard output is flushed first, so the error line follows the command's own output when
    // both go to the same terminal.
    std::fflush(stdout);
    // The message may carry stored or configured data: keep it printable.
    const std::string line = fmt::format("error: {}\n", printable(out.error()));
    std::fwrite(line.data(), 1, line.size(), stderr);
    exit_process(1);
  }
  std::fflush(stdout);
}

void run_from_args(std::vector<std::string> args) {
  core::ignore_sigpipe();
  auto parsed = parse_args(args);
  // The argument strings are destroyed before the command runs, so the parsed value must own
  // whatever it keeps of them.
  args.clear();
  args.shrink_to_fit();
  // Parsing can end the program by itself: its text goes to the stream it names, and its status
  // becomes that of the process. Nothing is dispatched then.
  if (auto* stop = std::get_if<ParseExit>(&parsed)) {
    std::FILE* stream = stop->to_stderr ? stderr : stdout;
    std::fwrite(stop->text.data(), 1, stop->text.size(), stream);
    exit_process(stop->status);
  }
  dispatch(std::move(std::get<Cli>(parsed)));
}

// The 0 is reached only on success, because failures leave through exit_process.
int cli_main(const std::vector<std::string>& args) {
  run_from_args(args);
  return 0;
}

}  // namespace velk::cli
