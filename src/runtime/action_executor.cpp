/*
 * Runs one named tool call and turns what comes of it into a ToolOutcome. execute picks the route
 * by name and hands the raw argument text to the shell, HTTP, MCP or Python runner, or to the
 * built-in tools. Each route parses the arguments in its own way before it starts anything.
 * Failures the runners detect come back as failed outcomes with a formatted message, so the caller
 * reads one result type whichever route ran. The catalog, shell pool and registry may each be
 * null: without a catalog its routes are skipped, without the other two the calls that need them
 * fail.
 */
#include "runtime/action_executor.hpp"

#include <fmt/format.h>

#include <exception>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/json/reader.hpp"
#include "core/utf8.hpp"
#include "engine/tool_args.hpp"
#include "mcp/registry.hpp"
#include "policy/shell_lexer.hpp"

namespace velk::runtime {

using engine::ToolExecutionContext;
using engine::ToolOutcome;
using engine::parse_tool_args;
using engine::render_args_template;
using engine::cut_text;
using engine::truncate_tool_output;
using engine::McpCatalogEntry;
using engine::PythonTool;
using engine::ToolCatalogPtr;
using engine::execute_builtin_tool;

namespace {

using nlohmann::json;

// Each stage runs only when the one before it succeeded, so the error returned is that of the
// first stage that failed and value is handed out only after finish has agreed.
std::expected<json, std::string> read_json_text(std::string_view text) {
  core::json::JsonReader r(text);
  json value;
  core::json::ReadResult<void> ok = r.expect_value_start();
  if (ok) ok = r.read_json(value);
  if (ok) ok = r.finish();
  if (!ok) return std::unexpected(ok.error().display());
  return value;
}

// True for empty text too, since the loop then finds nothing to object to; call_arguments relies
// on this to accept a call sent without arguments.
bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Arguments of MCP and Python calls: blank text is the empty object, any
// other text must be JSON (of any kind).
std::expected<json, std::string> call_arguments(std::string_view text) {
  if (blank(text)) return json::object();
  return read_json_text(text);
}

// Longer timeouts than this are waited for as this long.
constexpr std::uint64_t kMaxTimeoutSecs = 10ull * 365 * 24 * 3600;

// The cap is applied before the cast: a count above the signed 64-bit range would otherwise turn
// negative, and a smaller one could still overflow when multiplied by 1000 for milliseconds. The
// largest result is 315,360,000 seconds, or 315,360,000,000 ms, which fits.
std::chrono::milliseconds seconds_to_ms(std::uint64_t secs) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxTimeoutSecs)));
}

}  // namespace

StandardActionExecutor::StandardActionExecutor(ToolCatalogPtr catalog, ShellSessionPoolPtr shells,
                                               std::shared_ptr<mcp::McpRegistry> registry,
                                               std::vector<std::string> write_allowed_dirs,
                                               std::vector<std::string> protected_reads)
    : catalog_(std::move(catalog)),
      shells_(std::move(shells)),
      registry_(std::move(registry)),
      write_allowed_dirs_(std::move(write_allowed_dirs)),
      protected_reads_(std::move(protected_reads)) {}

// The order of the lookups decides which tool wins when a name occurs twice: built-in shell tools,
// then MCP, Python and declarative entries, then the other built-in tools. A declarative entry
// with neither a shell nor an HTTP implementation falls through to the built-in call at the end.
ToolOutcome StandardActionExecutor::execute(std::string_view name, std::string_view arguments,
                                            const ToolExecutionContext& ctx, std::stop_token stop) {
  if (const auto* tool = engine::find_builtin_tool(name); tool && tool->shell) {
    auto args = engine::builtin_arguments(*tool, arguments);
    if (!args) return ToolOutcome::fail(std::move(args.error()));
    auto shell = tool->shell(*args);
    // The default replaces only an absent timeout; an explicit 0 is passed on as 0.
    return run_shell(shell.command, shell.timeout_secs.value_or(kDefaultShellTimeout.count()), ctx, stop);
  }
  if (catalog_) {
    if (const auto* m = catalog_->mcp(name)) return run_mcp(name, *m, arguments);
    if (const auto* p = catalog_->python(name)) return run_python(name, *p, arguments);
    if (const auto* d = catalog_->declarative(name)) {
      if (const auto* shell = d->config.implementation.shell()) {
        std::string command = policy::render_shell_template(shell->command_template, parse_tool_args(arguments));
        return run_shell(command, shell->timeout_secs.value_or(kDefaultShellTimeout.count()), ctx, stop);
      }
      if (const auto* http = d->config.implementation.http()) return run_http(name, *http, arguments, stop);
    }
  }
  if (write_allowed_dirs_.empty() && protected_reads_.empty()) return execute_builtin_tool(name, arguments, ctx);
  // The caller's context is const, so the lists are set on a copy. A non-empty list of the
  // executor replaces the context's list instead of adding to it, and an empty one leaves the
  // context's list in force.
  ToolExecutionContext with_dirs = ctx;
  if (!write_allowed_dirs_.empty()) with_dirs.write_allowed_dirs = write_allowed_dirs_;
  if (!protected_reads_.empty()) with_dirs.protected_reads = protected_reads_;
  return execute_builtin_tool(name, arguments, with_dirs);
}

ToolOutcome StandardActionExecutor::run_shell(std::string_view command, std::uint64_t timeout_secs,
                                              const ToolExecutionContext& ctx, std::stop_token stop) {
  if (!shells_) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrShellSession), "no shell pool"));
  // The command runs in the shell it was judged in, held since then.
  auto* held = dynamic_cast<ShellLease*>(ctx.held_shell.get());
  // The cast gives null when the context holds no shell or holds something other than a
  // ShellLease; the pool is then asked by stream id. The context keeps ownership of the lease,
  // which is only borrowed here.
  auto r = held ? shells_->execute(*held, command, seconds_to_ms(timeout_secs), ctx.project_root, stop)
                : shells_->execute(ctx.stream_id, command, seconds_to_ms(timeout_secs), ctx.project_root, stop);
  if (!r) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrShellSession), r.error().message()));
  ToolOutcome outcome;
  // The timeout is tested before the exit code, so a timed-out command is reported as such
  // whatever code came with it.
  if (r->timed_out) {
    outcome = ToolOutcome::fail(fmt::format(fmt::runtime(kErrCommandTimedOut), timeout_secs,
                                            cut_text(r->stdout_text, kFailedStreamLimit),
                                            cut_text(r->stderr_text, kFailedStreamLimit)));
  } else if (r->exit_code != 0) {
    outcome = ToolOutcome::fail(fmt::format(fmt::runtime(kErrExitCode), r->exit_code,
                                            cut_text(r->stdout_text, kFailedStreamLimit),
                                            cut_text(r->stderr_text, kFailedStreamLimit)));
  } else if (r->stdout_text.empty()) {
    // Only stdout counts for a successful command: one that exits with 0 and wrote just to stderr
    // also gets this text.
    outcome = ToolOutcome::ok(std::string(kNoOutput));
  } else {
    outcome = ToolOutcome::ok(truncate_tool_output(r->stdout_text));
  }
  // A new shell after the last one ended by itself: said before the result.
  if (!r->notice.empty()) outcome.text = r->notice + "\n" + outcome.text;
  return outcome;
}

ToolOutcome StandardActionExecutor::run_http(std::string_view name, const config::HttpImplementation& http,
                                             std::string_view arguments, std::stop_token stop) {
  // The arguments are kept in two forms: texts fill the URL and header templates, while the body
  // template gets the JSON values.
  const nlohmann::json values = engine::parse_tool_arg_values(arguments);
  const auto args = engine::tool_arg_texts(values);
  core::HttpRequest req;
  req.method = std::string(config::http_method_name(http.method));
  req.url = engine::render_url_template(http.url, args);
  // A value may fill the path or query, never choose where the request (with
  // the author's headers) goes.
  if (auto origin = engine::url_template_origin(http.url); origin && core::url_origin(req.url) != origin) {
    return ToolOutcome::fail(fmt::format(fmt::runtime(kErrHttpOrigin), name));
  }
  for (const auto& [header, value] : http.headers) {
    // Configured headers may carry secrets: keep them from other origins.
    req.headers.push_back(core::HttpHeader{header, render_args_template(value, args), true});
  }
  if (http.body_template) req.body = engine::render_body_template(*http.body_template, values);
  req.max_response_bytes = core::kDefaultResponseLimit;

  core::HttpClient client;
  auto resp = client.send(req, stop);
  if (!resp) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrHttpRequest), resp.error().text()));
  // Converted before either cut below, so both limits apply to the converted text.
  std::string body = core::to_utf8_lossy(resp->body);
  // Any status outside 200 to 299 that reaches this point is a failure, a 304 as much as a 404.
  // The body still goes into the message, cut to the limit for failed output.
  if (resp->status < 200 || resp->status > 299) {
    std::string_view phrase = core::http_reason_phrase(resp->status);
    std::string status = phrase.empty() ? fmt::format("{} <unknown status code>", resp->status)
                                        : fmt::format("{} {}", resp->status, phrase);
    return ToolOutcome::fail(fmt::format(fmt::runtime(kErrHttpStatus), status, cut_text(body, kFailedStreamLimit)));
  }
  return ToolOutcome::ok(cut_text(body, kHttpBodyLimit));
}

// The registry, the arguments and the server name are checked in that order before the call, so
// malformed JSON is reported even when the server is unknown too.
ToolOutcome StandardActionExecutor::run_mcp(std::string_view id, const McpCatalogEntry& entry,
                                            std::string_view arguments) {
  if (!registry_) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrMcpNoRegistry), id));
  auto args = call_arguments(arguments);
  if (!args) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrMcpArgs), id, args.error()));
  if (!registry_->find(entry.server)) {
    return ToolOutcome::fail(fmt::format(fmt::runtime(mcp::kUnknownServerFormat), entry.server));
  }
  auto r = registry_->call_with_restart(entry.server, entry.tool, *args);
  if (!r) {
    const auto& e = r.error();
    // The spent restart budget is reported in its own words.
    if (e.kind == mcp::McpError::Kind::InvalidConfig && e.text.find("restart budget exhausted") != std::string::npos) {
      return ToolOutcome::fail(e.text);
    }
    return ToolOutcome::fail(fmt::format(fmt::runtime(kErrMcpTransport), id, e.display()));
  }
  // A call that went through can still carry an error reported by the tool itself; its text
  // becomes a failed outcome without the transport wording.
  auto [text, is_error] = std::move(*r).to_text();
  return is_error ? ToolOutcome::fail(std::move(text)) : ToolOutcome::ok(std::move(text));
}

ToolOutcome StandardActionExecutor::run_python(std::string_view name, const PythonTool& tool,
                                               std::string_view arguments) {
  auto args = call_arguments(arguments);
  if (!args) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrPythonArgs), name, args.error()));
  if (!tool.call) return ToolOutcome::fail(fmt::format(fmt::runtime(kErrPythonJoin), name, "no Python caller installed"));
  // Exceptions from the call end here as failed outcomes; the second handler takes thrown objects
  // not derived from std::exception, which have no message to show.
  try {
    return tool.call(*args);
  } catch (const std::exception& e) {
    return ToolOutcome::fail(fmt::format(fmt::runtime(kErrPythonJoin), name, e.what()));
  } catch (...) {
    return ToolOutcome::fail(fmt::format(fmt::runtime(kErrPythonJoin), name, "unknown failure"));
  }
}

}  // namespace velk::runtime
