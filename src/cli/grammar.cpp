// The `velk` grammar table, its help rendering and the parser over it.
#include "cli/grammar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>

#include "cli/cli.hpp"

namespace velk::cli {
namespace grammar {
namespace {

using enum ValueType;
using enum ArgKind;

// Shared by the "run", "serve" and "resume" tables, so an edit here changes the help of all three
// commands.
constexpr std::string_view kApprovalHelp =
    "Override approval routing: \"terminal\" asks on this terminal. When omitted, the runtime uses "
    "the `approvals:` section in `project.yml` (or falls back to a terminal prompt when that section "
    "is absent). This build has no webhook approval channel";
constexpr std::string_view kCallbackHelp =
    "Accepted and not used: this build has no webhook approval channel";
constexpr std::string_view kDirCwdHelp = "Project root directory (defaults to cwd)";
constexpr std::string_view kDirHelp = "Project root directory";

// The first field of an entry is the id under which the parser files the value and which
// Extractor::command() looks up as a plain string. Renaming an id on one side alone still
// compiles: opt() would then report the argument as not given, while one() would throw.
constexpr std::array kInitArgs = {
    ArgSpec{"name", 'n', "name", "NAME", Text, "", Option, "Project name (defaults to directory name)"},
    ArgSpec{"example", 0, "example", "EXAMPLE", Text, "", Option,
            "Scaffold from a built-in example (e.g. \"research\")"},
};
// The id "inputs" differs from the option the user types, "--input"; messages are built from the
// long name, lookups from the id.
constexpr std::array kRunArgs = {
    ArgSpec{"pipeline", 0, "", "PIPELINE", Text, "", Positional, "Pipeline name to execute"},
    ArgSpec{"inputs", 'i', "input", "KEY=VALUE", Text, "", Repeatable,
            "Pipeline input in KEY=VALUE format (repeatable)"},
    ArgSpec{"approval", 0, "approval", "APPROVAL", Text, "", Option, kApprovalHelp},
    ArgSpec{"callback_url", 0, "callback-url", "CALLBACK_URL", Text, "", Option, kCallbackHelp},
    ArgSpec{"dir", 'd', "dir", "DIR", Path, "", Option, kDirCwdHelp},
};
// The default is text that goes through the same check as a typed value. "limit" needs one,
// because number() throws when neither the user nor the table supplies a value.
constexpr std::array kEventsArgs = {
    ArgSpec{"stream", 's', "stream", "STREAM", Text, "", Option,
            "Show only the events of this stream: its id, the id as `velk runs` shows it, or a unique "
            "prefix"},
    ArgSpec{"kind", 'k', "kind", "KIND", Text, "", Option, "Filter by event kind tag"},
    ArgSpec{"limit", 'l', "limit", "LIMIT", Unsigned, "50", Option, "Maximum number of events to show"},
    ArgSpec{"raw", 0, "raw", "", Text, "", Flag, "Emit raw output (one JSON event per line, pipe-friendly)"},
    ArgSpec{"verbose", 'v', "verbose", "", Text, "", Flag, "Show extended detail for each event"},
    ArgSpec{"dir", 'd', "dir", "DIR", Path, "", Option, kDirHelp},
};
constexpr std::array kVerifyArgs = {
    ArgSpec{"stream", 's', "stream", "STREAM", Text, "", Option,
            "Verify one stream (its id, the id as `velk runs` shows it, or a unique prefix); otherwise all "
            "streams"},
    ArgSpec{"dir", 'd', "dir", "DIR", Path, "", Option, kDirHelp},
};
constexpr std::array kServeArgs = {
    ArgSpec{"pipeline", 0, "", "PIPELINE", Text, "", Positional, "Pipeline name to serve"},
    ArgSpec{"poll_interval_ms", 0, "poll-interval-ms", "POLL_INTERVAL_MS", Unsigned, "100", Option,
            "Polling interval for the cross-process store watcher (ms)"},
    ArgSpec{"approval", 0, "approval", "APPROVAL", Text, "", Option, kApprovalHelp},
    ArgSpec{"callback_url", 0, "callback-url", "CALLBACK_URL", Text, "", Option, kCallbackHelp},
    ArgSpec{"dir", 'd', "dir", "DIR", Path, "", Option, kDirCwdHelp},
    ArgSpec{"max_running", 0, "max-running", "MAX_RUNNING", Unsigned, "16", Option,
            "How many requests run at once (at least 1); the rest wait in the store, taken in order"},
};
constexpr std::array kPipelinesArgs = {
    ArgSpec{"dir", 'd', "dir", "DIR", Path, "", Option, kDirHelp},
};
constexpr std::array kRunsArgs = {
    ArgSpec{"pipeline", 'p', "pipeline", "PIPELINE", Text, "", Option, "Filter by pipeline name"},
    ArgSpec{"limit", 'l', "limit", "LIMIT", Unsigned, "50", Option, "Maximum number of runs to show"},
    ArgSpec{"raw", 0, "raw", "", Text, "", Flag, "Emit raw JSON output (one run per line)"},
    ArgSpec{"dir", 'd', "dir", "DIR", Path, "", Option, kDirHelp},
};
constexpr std::array kObserveArgs = {
    ArgSpec{"run", 'r', "run", "RUN", Text, "", Option, "Pre-select a run by stream id (as `velk runs` shows it, or a unique prefix)"},
    ArgSpec{"dir", 'd', "dir", "DIR", Path, "", Option, kDirHelp},
};
// "from_step" is an option that must be given, so usage_line prints it by name instead of hiding
// it under "[OPTIONS]", and parse_leaf reports it when it is absent.
constexpr std::array kResumeArgs = {
    ArgSpec{"stream", 0, "", "STREAM", Text, "", Positional,
            "Parent run's stream id: as `velk runs` or `velk observe` show it, or a unique prefix"},
    ArgSpec{"from_step", 0, "from-step", "FROM_STEP", Text, "", RequiredOption,
            "Step id at which to fork — this step and everything downstream re-run"},
    ArgSpec{"dry_run", 0, "dry-run", "", Text, "", Flag,
            "Print the resume plan (frozen vs re-executed steps) and exit without writing any new "
            "events"},
    ArgSpec{"approval", 0, "approval", "APPROVAL", Text, "", Option, kApprovalHelp},
    ArgSpec{"callback_url", 0, "callback-url", "CALLBACK_URL", Text, "", Option, kCallbackHelp},
    ArgSpec{"dir", 'd', "dir", "DIR", Path, "", Option, kDirCwdHelp},
};
// Positionals are filled in table order, and a Trailing one swallows all that is left, so
// "command" has to stay the last positional. In "probe fs -- npx -y pkg", "fs" becomes the name
// and "npx", "-y", "pkg" the command.
constexpr std::array kProbeArgs = {
    ArgSpec{"name", 0, "", "NAME", Text, "", Positional,
            "Name used in the handshake (cosmetic — doesn't have to match project.yml)"},
    ArgSpec{"env", 0, "env", "KEY=VALUE", Text, "", Repeatable,
            "Extra env var for the child process, repeatable. Only PATH is auto-forwarded from the "
            "parent; everything else stays out of the child unless named here"},
    ArgSpec{"init_timeout_secs", 0, "init-timeout-secs", "INIT_TIMEOUT_SECS", Unsigned, "15", Option,
            "Handshake deadline in seconds"},
    ArgSpec{"call_timeout_secs", 0, "call-timeout-secs", "CALL_TIMEOUT_SECS", Unsigned, "30", Option,
            "Per-call deadline in seconds (affects tools/list here)"},
    ArgSpec{"command", 0, "", "COMMAND", Text, "", Trailing,
            "Command and args for the MCP server (prefix with `--`)"},
};
constexpr std::array kSchemaArgs = {
    ArgSpec{"kind", 0, "", "KIND", Text, "", OptionalPositional,
            "Config kind: project, agent, pipeline, tool"},
    ArgSpec{"all", 0, "all", "", Text, "", Flag, "Print schemas for all config kinds"},
};

// Stands before kCommands because that table refers to it.
constexpr std::array kMcpCommands = {
    CommandSpec{"probe", "Spawn an MCP server, handshake, list its tools, and shut down",
                "Spawn an MCP server, handshake, list its tools, and shut down.\n\n"
                "Does not require a project directory or an LLM — use it to discover what a server "
                "advertises before writing an `allow:` whitelist.\n\n"
                "Example: velk mcp probe fs -- npx -y @modelcontextprotocol/server-filesystem /tmp "
                "velk mcp probe fetch -- uvx mcp-server-fetch",
                kProbeArgs, {}},
};

// A name listed here is accepted by the parser at once, but it also needs a branch in
// Extractor::command(); without one the parse ends in the "wasn't recognized" error. An entry with
// subcommands gets no leaf parsing, so arguments given to it would not be read.
constexpr std::array kCommands = {
    CommandSpec{"init", "Initialize a new velk project in the current directory", "", kInitArgs, {}},
    CommandSpec{"run", "Run a pipeline", "", kRunArgs, {}},
    CommandSpec{"events", "List and inspect events from the store", "", kEventsArgs, {}},
    CommandSpec{"verify", "Verify hash chain integrity of the event store", "", kVerifyArgs, {}},
    CommandSpec{"serve",
                "Run a pipeline as a long-lived service that reacts to PipelineRequested events", "",
                kServeArgs, {}},
    CommandSpec{"pipelines", "List pipelines defined in the project", "", kPipelinesArgs, {}},
    CommandSpec{"runs", "List pipeline runs recorded in the event store", "", kRunsArgs, {}},
    CommandSpec{"observe", "Interactive TUI for browsing runs, pipeline graph, and event timeline", "",
                kObserveArgs, {}},
    CommandSpec{"resume", "Fork-resume a previous pipeline run from a chosen step",
                "Fork-resume a previous pipeline run from a chosen step.\n\n"
                "Steps upstream of `--from-step` are frozen — their events from the parent stream are "
                "copied to a new stream and they are not re-executed. The fork step and its "
                "DAG-descendants run from scratch using the current pipelines/agents config from disk.",
                kResumeArgs, {}},
    CommandSpec{"mcp", "MCP server utilities (probe a server, inspect tools)", "", {}, kMcpCommands},
    CommandSpec{"schema", "Print JSON Schema for a config kind (project, agent, pipeline, tool)", "",
                kSchemaArgs, {}},
};

// The name here is printed by "--version"; usage lines show the name the program was started under
// instead.
constexpr CommandSpec kRoot{
    "velk",
    "Event-sourced agent engine with boundary contracts, hash-chain audit, and declarative pipelines",
    "", {}, kCommands};

}  // namespace

// The table has static storage, so the CommandSpec and ArgSpec pointers and the id views taken
// from it stay valid after the parser is gone.
const CommandSpec& root() { return kRoot; }

}  // namespace grammar

namespace {

using grammar::ArgKind;
using grammar::ArgSpec;
using grammar::CommandSpec;
using grammar::ValueType;

// "help" is not an entry of the grammar table: select_subcommand recognises the word itself and
// render_help adds its row, both by hand.
constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

// ---------------------------------------------------------------------------
// Help and usage rendering.

std::string display_name(const ArgSpec& a) {
  // The default branch serves the options that take a value, repeatable and required ones
  // included, giving for example "--input <KEY=VALUE>".
  switch (a.kind) {
    case ArgKind::Positional: return fmt::format("<{}>", a.value_name);
    case ArgKind::OptionalPositional: return fmt::format("[{}]", a.value_name);
    case ArgKind::Trailing: return fmt::format("[{}]...", a.value_name);
    case ArgKind::Flag: return fmt::format("--{}", a.long_name);
    default: return fmt::format("--{} <{}>", a.long_name, a.value_name);
  }
}

// The command's name path as usage shows it: program name, then subcommands.
std::string command_path(std::string_view prog, const std::vector<const CommandSpec*>& path) {
  std::string s(prog);
  // Starts at 1 because path[0] is the root, whose place the program name has already taken.
  for (std::size_t i = 1; i < path.size(); ++i) {
    s += ' ';
    s += path[i]->name;
  }
  return s;
}

// Builds the line from the last command of the path: optional options folded into "[OPTIONS]",
// then required options, then positionals in table order. For "resume" this gives "velk resume
// [OPTIONS] --from-step <FROM_STEP> <STREAM>".
std::string usage_line(std::string_view prog, const std::vector<const CommandSpec*>& path) {
  const CommandSpec& cmd = *path.back();
  std::string s = command_path(prog, path);
  // A command that has subcommands stops here, so its own arguments would not show in the usage.
  if (!cmd.subcommands.empty()) return s + " <COMMAND>";
  bool has_optional = false;
  for (const auto& a : cmd.args)
    if (!a.positional() && a.kind != ArgKind::RequiredOption) has_optional = true;
  if (has_optional) s += " [OPTIONS]";
  for (const auto& a : cmd.args)
    if (a.kind == ArgKind::RequiredOption) s += " " + display_name(a);
  for (const auto& a : cmd.args)
    if (a.positional()) s += " " + display_name(a);
  return s;
}

// One line of a help section: the argument or command as typed, and its description.
struct HelpRow {
  std::string left;
  std::string right;
};

// The caller passes one width for all sections, so their descriptions start in the same column. An
// empty section prints no title.
void append_rows(std::string& out, std::string_view title, const std::vector<HelpRow>& rows,
                 std::size_t width) {
  if (rows.empty()) return;
  out += fmt::format("\n{}:\n", title);
  for (const auto& r : rows) {
    // The left text is padded to the width, which would leave blanks at the end of a row without a
    // description; the loop below trims them.
    std::string line = fmt::format("  {:<{}}  {}", r.left, width, r.right);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
}

// The last command of the path is the one described. The long form differs from the short one in
// the introductory text and the hint beside "--help", and only where the command has a long text;
// the rows are the same.
std::string render_help(std::string_view prog, const std::vector<const CommandSpec*>& path,
                        bool long_form) {
  const CommandSpec& cmd = *path.back();
  const bool has_long = !cmd.long_about.empty();
  std::string out;
  out += (long_form && has_long) ? cmd.long_about : cmd.about;
  out += "\n\nUsage: " + usage_line(prog, path) + "\n";

  std::vector<HelpRow> commands, arguments, options;
  for (const auto& sub : cmd.subcommands) commands.push_back({std::string(sub.name), std::string(sub.about)});
  if (!cmd.subcommands.empty()) commands.push_back({"help", std::string(kHelpCommandAbout)});
  for (const auto& a : cmd.args) {
    std::string right(a.help);
    if (!a.default_value.empty()) right += fmt::format(" [default: {}]", a.default_value);
    if (a.positional()) {
      arguments.push_back({display_name(a), right});
      continue;
    }
    // Four blanks stand in for "-x, ", so that long names line up whether or not an option has a
    // short one.
    std::string left = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ");
    left += fmt::format("--{}", a.long_name);
    if (a.takes_value()) left += fmt::format(" <{}>", a.value_name);
    options.push_back({left, right});
  }
  std::string help_text = "Print help";
  if (has_long) help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  options.push_back({"-h, --help", help_text});
  // Shown for the root alone, matching select_subcommand, which accepts the version options only
  // there.
  if (path.size() == 1) options.push_back({"-V, --version", "Print version"});

  // The widest left cell of all three lists sets the column. For "events" that is "-s, --stream
  // <STREAM>" with 21 characters, so descriptions begin after 2 + 21 + 2 = 25 characters.
  std::size_t width = 0;
  for (const auto* rows : {&commands, &arguments, &options})
    for (const auto& r : *rows) width = std::max(width, r.left.size());
  append_rows(out, "Commands", commands, width);
  append_rows(out, "Arguments", arguments, width);
  append_rows(out, "Options", options, width);
  return out;
}

// ---------------------------------------------------------------------------
// Parsing.

// Decimal digits with an optional leading "+", over the whole unsigned 64-bit range.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  // Drops a single sign: "+5" reads as 5, a lone "+" is left empty and refused, and "++5" fails
  // the digit test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // With nothing but digits left, this catches overflow: 18446744073709551615 is accepted, one
  // more is refused.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes the last path component of the first argument, so "/usr/bin/velk" and "/usr/bin/velk/"
// both give "velk".
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return "velk";
  std::string_view s = args[0];
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  auto slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  // A first argument such as "/", ".", ".." or an empty string has no usable last component, so
  // the fixed name stands in.
  if (last.empty() || last == "." || last == "..") return "velk";
  return std::string(last);
}

// Raised internally when parsing stops with help, version or a usage error.
struct Stop {
  // Handed to the caller of parse_args unchanged. Usage errors carry 2 and true, as does the help
  // shown when the subcommand is missing; help and version that were asked for carry 0 and false.
  ParseExit exit;
};

// The raw result of matching a leaf command: values by argument id.
struct Match {
  // From the root down to the leaf command, as pointers into the static grammar table.
  std::vector<const CommandSpec*> path;
  // Keyed by ArgSpec::id. A key that is present has at least one value, since each place that
  // creates an entry then adds to it or throws; parse_leaf relies on this when it tests with
  // contains().
  std::map<std::string_view, std::vector<std::string>> values;
  std::set<std::string_view> flags;
};

// Walks down the grammar one subcommand at a time until it reaches a command without subcommands,
// then matches the remaining arguments against that command's table. Whatever ends the parse early
// is thrown as Stop, so the helpers need no error returns.
class Parser {
 public:
  Parser(std::string prog, const std::vector<std::string>& args) : prog_(std::move(prog)), args_(args) {}

  Match run() {
    Match m;
    m.path.push_back(&grammar::root());
    // Skips the program name. With an empty list the index stays 0, and select_subcommand then
    // finds nothing to read and answers with the help.
    std::size_t i = args_.empty() ? 0 : 1;
    while (!m.path.back()->subcommands.empty()) i = select_subcommand(m, i);
    parse_leaf(m, i);
    return m;
  }

 private:
  // Does not return, which lets callers go on as if the checked condition held, and
  // select_subcommand end without a return value.
  [[noreturn]] void usage_error(const std::vector<const CommandSpec*>& path, const std::string& msg) {
    throw Stop{{2, true,
                fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", msg,
                            usage_line(prog_, path))}};
  }
  [[noreturn]] void help(const std::vector<const CommandSpec*>& path, bool long_form) {
    throw Stop{{0, false, render_help(prog_, path, long_form)}};
  }

  // At a command with subcommands: reads its own options and the subcommand name.
  std::size_t select_subcommand(Match& m, std::size_t i) {
    const CommandSpec& cmd = *m.path.back();
    const bool is_root = m.path.size() == 1;
    // A command given without its subcommand, such as plain "velk", gets the whole short help, but
    // with the error result rather than the result of a requested help.
    if (i >= args_.size()) throw Stop{{2, true, render_help(prog_, m.path, false)}};
    for (; i < args_.size(); ++i) {
      const std::string& tok = args_[i];
      if (tok == "-h") help(m.path, false);
      if (tok == "--help") help(m.path, true);
      if (is_root && (tok == "-V" || tok == "--version"))
        throw Stop{{0, false, fmt::format("{} {}\n", grammar::root().name, kVersion)}};
      // A lone "-" passes this test and is then reported as an unrecognized subcommand.
      if (tok.size() > 1 && tok[0] == '-' && tok != "--") usage_error(m.path, fmt::format("unexpected argument '{}' found", tok));
      // "--" is merely skipped at this level; it does not turn off options, so "velk -- -h" still
      // prints help. With nothing after it the subcommand is missing.
      if (tok == "--") {
        if (i + 1 >= args_.size()) usage_error(m.path, "a subcommand is required but one was not provided");
        continue;
      }
      // Tested before the table, so a subcommand of that name could not be reached.
      if (tok == "help") help_command(m.path, i + 1);
      for (const auto& sub : cmd.subcommands) {
        if (sub.name == tok) {
          m.path.push_back(&sub);
          // The index after the name is where the next level, or parse_leaf, goes on reading.
          return i + 1;
        }
      }
      usage_error(m.path, fmt::format("unrecognized subcommand '{}'", tok));
    }
    usage_error(m.path, "a subcommand is required but one was not provided");
  }

  // `help [subcommand...]`: the long help of the named command.
  [[noreturn]] void help_command(std::vector<const CommandSpec*> path, std::size_t i) {
    // The path is this function's own copy and grows with each word, so "help mcp probe" ends at
    // "probe" and no words at all leave the current command. Each word must be a subcommand name:
    // "help run x" fails at "x", with the usage of "run".
    for (; i < args_.size(); ++i) {
      const CommandSpec& cmd = *path.back();
      const CommandSpec* found = nullptr;
      for (const auto& sub : cmd.subcommands)
        if (sub.name == args_[i]) found = &sub;
      if (!found) usage_error(path, fmt::format("unrecognized subcommand '{}'", args_[i]));
      path.push_back(found);
    }
    help(path, true);
  }

  const ArgSpec* find_long(const CommandSpec& cmd, std::string_view name) {
    // Positionals have an empty long name and must be passed over, or "--=x", whose name is empty,
    // would match one.
    for (const auto& a : cmd.args)
      if (!a.positional() && a.long_name == name) return &a;
    return nullptr;
  }
  const ArgSpec* find_short(const CommandSpec& cmd, char c) {
    for (const auto& a : cmd.args)
      if (!a.positional() && a.short_name == c) return &a;
    return nullptr;
  }

  // Typed options, ordinary positionals and table defaults all pass through here, so the rules on
  // repetition and numbers sit in one place. Trailing words bypass it.
  void store(Match& m, const ArgSpec& a, std::string value) {
    if (a.kind == ArgKind::Flag) {
      // insert() reports whether the id was new; a flag given twice, as in "-vv", is an error and
      // not a higher level.
      if (!m.flags.insert(a.id).second)
        usage_error(m.path, fmt::format("the argument '{}' cannot be used multiple times", display_name(a)));
      return;
    }
    auto& vals = m.values[a.id];
    // A second value is accepted for repeatable arguments alone, so "-l 5 -l 6" fails instead of
    // letting the last one win.
    if (!vals.empty() && a.kind != ArgKind::Repeatable && a.kind != ArgKind::Trailing)
      usage_error(m.path, fmt::format("the argument '{}' cannot be used multiple times", display_name(a)));
    // The value is checked here but kept as text; Extractor::number parses it again and depends on
    // this check having passed.
    if (a.type == ValueType::Unsigned && !parse_unsigned(value))
      usage_error(m.path, fmt::format("invalid value '{}' for '{}': expected an unsigned integer "
                                      "(decimal digits, at most {})",
                                      value, display_name(a), UINT64_MAX));
    vals.push_back(std::move(value));
  }

  // Takes the value of an option that was written without an attached value.
  std::string next_value(Match& m, const ArgSpec& a, std::size_t& i) {
    // A following word that starts with "-" is taken for another option, not a value, except for
    // "-" by itself. A value like "-x" therefore has to be attached, as in "--name=-x" or "-n-x".
    if (i + 1 >= args_.size() || (args_[i + 1].size() > 1 && args_[i + 1][0] == '-'))
      usage_error(m.path, fmt::format("a value is required for '{}' but none was supplied", display_name(a)));
    // Advances the caller's index too, so that the main loop does not read the value again as an
    // argument.
    return args_[++i];
  }

  // Goes through the arguments once, sorting each into positional, long option or short cluster,
  // then reports what is missing and last of all fills in defaults.
  void parse_leaf(Match& m, std::size_t i) {
    const CommandSpec& cmd = *m.path.back();
    std::vector<const ArgSpec*> positionals;
    for (const auto& a : cmd.args)
      if (a.positional()) positionals.push_back(&a);
    std::size_t next_pos = 0;
    bool options_done = false;

    // Gives the word to the next unfilled positional. The index is taken by reference because a
    // trailing argument consumes the rest and moves it to the end, which also ends the main loop.
    auto add_positional = [&](std::size_t& idx) {
      if (next_pos >= positionals.size())
        usage_error(m.path, fmt::format("unexpected argument '{}' found", args_[idx]));
      const ArgSpec& a = *positionals[next_pos++];
      if (a.kind == ArgKind::Trailing) {
        // Everything from here on belongs to the trailing command.
        for (; idx < args_.size(); ++idx) m.values[a.id].push_back(args_[idx]);
        return;
      }
      store(m, a, args_[idx]);
    };
    // True once the positionals before the trailing one are filled. An unknown option then begins
    // the trailing command instead of being an error: in "probe fs -x" the command is "-x".
    // Options the table knows, and help, still win at that point.
    auto trailing_next = [&] {
      return next_pos < positionals.size() && positionals[next_pos]->kind == ArgKind::Trailing;
    };

    for (; i < args_.size(); ++i) {
      const std::string& tok = args_[i];
      // After "--" each word is positional, a second "--" included. Before it, a lone "-" and an
      // empty word count as positional too; the empty test must precede the look at the first
      // character.
      if (options_done || tok == "-" || tok.empty() || tok[0] != '-') {
        add_positional(i);
        continue;
      }
      if (tok == "--") {
        options_done = true;
        continue;
      }
      if (tok.starts_with("--")) {
        std::string_view body = std::string_view(tok).substr(2);
        auto eq = body.find('=');
        // Splits at the first "=", so "--input=key=value" gives the name "input" and the value
        // "key=value". Without "=" the whole text is the name.
        std::string_view name = body.substr(0, eq);
        if (name == "help") {
          // Help is not in the table, so the refusal of an attached value is repeated here for it.
          if (eq != std::string_view::npos) usage_error(m.path, fmt::format("unexpected value '{}' for '--help' found; no more were expected", body.substr(eq + 1)));
          help(m.path, true);
        }
        const ArgSpec* a = find_long(cmd, name);
        if (!a) {
          if (trailing_next()) {
            add_positional(i);
            continue;
          }
          usage_error(m.path, fmt::format("unexpected argument '--{}' found", name));
        }
        if (a->kind == ArgKind::Flag) {
          if (eq != std::string_view::npos)
            usage_error(m.path, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                            body.substr(eq + 1), display_name(*a)));
          store(m, *a, {});
        } else if (eq != std::string_view::npos) {
          // An attached value is taken as it stands: it may begin with "-", and "--name=" stores
          // an empty string, which differs from not giving the option.
          store(m, *a, std::string(body.substr(eq + 1)));
        } else {
          store(m, *a, next_value(m, *a, i));
        }
        continue;
      }
      // A cluster of short options: -v, -vl5, -l 5, -l=5.
      std::size_t start = i;
      // Flags let the loop go on to the next letter, while an option with a value takes the rest
      // of the word and ends it. In "-vl5", "v" is set and "l" gets "5".
      for (std::size_t k = 1; k < tok.size(); ++k) {
        char c = tok[k];
        // Help is honoured anywhere among the letters, so "-vh" prints it and what was gathered so
        // far is dropped.
        if (c == 'h') help(m.path, false);
        const ArgSpec* a = find_short(cmd, c);
        if (!a) {
          // Only a word whose first letter is unknown may start the trailing command; later in the
          // cluster, earlier letters have already been stored as options.
          if (k == 1 && trailing_next()) {
            add_positional(i);
            break;
          }
          usage_error(m.path, fmt::format("unexpected argument '-{}' found", c));
        }
        if (a->kind == ArgKind::Flag) {
          if (k + 1 < tok.size() && tok[k + 1] == '=')
            usage_error(m.path, fmt::format("unexpected value '{}' for '-{}' found; no more were expected",
                                            tok.substr(k + 2), c));
          store(m, *a, {});
          continue;
        }
        std::string rest = tok.substr(k + 1);
        // One "=" is removed, so "-l=5" equals "-l5". After "-n=" the value is empty and the next
        // argument is not consumed, because that happens only when nothing at all follows the
        // letter.
        if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
        else if (rest.empty()) rest = next_value(m, *a, i);
        store(m, *a, std::move(rest));
        break;
      }
      (void)start;
    }

    // Gathers all missing arguments before failing, so one message names them together; plain
    // "resume" lists "--from-step <FROM_STEP>" and then "<STREAM>". Optional positionals and
    // trailing commands are not checked, so they can reach the record empty.
    std::vector<std::string> missing;
    for (const auto& a : cmd.args)
      if (a.kind == ArgKind::RequiredOption && !m.values.contains(a.id)) missing.push_back(display_name(a));
    for (const auto& a : cmd.args)
      if (a.kind == ArgKind::Positional && !m.values.contains(a.id)) missing.push_back(display_name(a));
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const auto& s : missing) msg += "\n  " + s;
      usage_error(m.path, msg);
    }
    // Has to come after the user's arguments are read: a default stored earlier would make a typed
    // "-l 5" look like a repeated option.
    for (const auto& a : cmd.args)
      if (!a.default_value.empty() && !m.values.contains(a.id)) store(m, a, std::string(a.default_value));
  }

  std::string prog_;
  // Refers to the caller's list, which must outlive the parser.
  const std::vector<std::string>& args_;
};

// ---------------------------------------------------------------------------
// Extraction of the typed record from a match.

struct ExtractError {
  std::string message;
};

// Turns the raw texts of a Match into the record of the chosen command, looking each value up by
// its id. It keeps a reference, so the Match must live as long as the extractor.
class Extractor {
 public:
  explicit Extractor(const Match& m) : m_(m) {}

  // For arguments that parse_leaf has already required or given a default. The throw is thus
  // reached when an id here and the grammar table disagree, and its message names the id rather
  // than the option.
  std::string one(std::string_view id) const {
    auto it = m_.values.find(id);
    if (it == m_.values.end() || it->second.empty())
      throw ExtractError{fmt::format("the following required argument was not provided: {}", id)};
    return it->second.front();
  }
  // Nothing means the argument was not given; an empty string means it was given with an empty
  // value.
  std::optional<std::string> opt(std::string_view id) const {
    auto it = m_.values.find(id);
    if (it == m_.values.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }
  std::optional<std::filesystem::path> opt_path(std::string_view id) const {
    auto v = opt(id);
    if (!v) return std::nullopt;
    return std::filesystem::path(*v);
  }
  // Keeps the order of the command line; an argument that was not given yields an empty list.
  std::vector<std::string> many(std::string_view id) const {
    auto it = m_.values.find(id);
    return it == m_.values.end() ? std::vector<std::string>{} : it->second;
  }
  std::uint64_t number(std::string_view id) const {
    auto v = parse_unsigned(one(id));
    if (!v) throw ExtractError{fmt::format("the following required argument was not provided: {}", id)};
    return *v;
  }
  bool flag(std::string_view id) const { return m_.flags.contains(id); }

  CliCommand command() const {
    // Index 0 is the root. Parser::run does not return before a subcommand is chosen, so index 1
    // exists.
    const std::string_view name = m_.path.at(1)->name;
    // Values are passed to the records by position. Neighbours of the same type, like these two,
    // can be swapped without a compile error, so the order must follow the record's declaration.
    if (name == "init") return Init{opt("name"), opt("example")};
    if (name == "run")
      return Run{one("pipeline"), many("inputs"), opt("approval"), opt("callback_url"), opt_path("dir")};
    if (name == "events")
      return Events{opt("stream"), opt("kind"), number("limit"), flag("raw"), flag("verbose"), opt_path("dir")};
    if (name == "verify") return Verify{opt("stream"), opt_path("dir")};
    if (name == "serve")
      return Serve{one("pipeline"), number("poll_interval_ms"), opt("approval"), opt("callback_url"),
                   opt_path("dir"), number("max_running")};
    if (name == "pipelines") return Pipelines{opt_path("dir")};
    if (name == "runs") return Runs{opt("pipeline"), number("limit"), flag("raw"), opt_path("dir")};
    if (name == "observe") return Observe{opt("run"), opt_path("dir")};
    if (name == "resume")
      return Resume{one("stream"), one("from_step"), flag("dry_run"), opt("approval"), opt("callback_url"),
                    opt_path("dir")};
    if (name == "mcp") {
      // Parser::run keeps descending while a command has subcommands, so after a finished parse
      // the third entry is there.
      if (m_.path.size() < 3) throw ExtractError{"a subcommand is required but one was not provided"};
      const std::string_view sub = m_.path[2]->name;
      if (sub == "probe")
        return Mcp{Probe{one("name"), many("env"), number("init_timeout_secs"), number("call_timeout_secs"),
                         many("command")}};
      throw ExtractError{fmt::format("the subcommand '{}' wasn't recognized", sub)};
    }
    if (name == "schema") return Schema{opt("kind"), flag("all")};
    throw ExtractError{fmt::format("the subcommand '{}' wasn't recognized", name)};
  }

 private:
  const Match& m_;
};

// Renders an extraction error against a fresh root declaration, so that the
// text carries the root command's usage line.
std::string format_usage_error(std::string_view prog, const ExtractError& e) {
  std::vector<const CommandSpec*> root_path{&grammar::root()};
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", e.message,
                     usage_line(prog, root_path));
}

}  // namespace

// Works in two steps with an error type each: the parser matches the words against the table, then
// the extractor builds the typed record. Both failures, and help or version, come back as a
// ParseExit, so nothing is printed here.
std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args) {
  const std::string prog = program_name(args);
  Match m;
  try {
    // The temporary parser ends with this statement; the match owns its value strings and
    // otherwise points into the static table, so it can still be used below.
    m = Parser(prog, args).run();
  } catch (const Stop& s) {
    return s.exit;
  }
  try {
    return Cli{Extractor(m).command()};
  } catch (const ExtractError& e) {
    return ParseExit{2, true, format_usage_error(prog, e)};
  }
}

}  // namespace velk::cli
