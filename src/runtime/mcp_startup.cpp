/*
 * Starts the configured MCP servers and words what a person should know about the outcome. The
 * start itself is left to the registry; its failures feed the start-up report, while the assembled
 * catalog is what the announcements and the per-agent warnings are measured against. The two text
 * functions only return their lines and print nothing. Text from outside passes through one_line
 * before it enters a message, which keeps each message on a single line.
 */
#include "runtime/mcp_startup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "mcp/registry.hpp"
#include "runtime/mod.hpp"

namespace velk::runtime {

using core::one_line;
using engine::ToolCatalog;

namespace {

// The end of a server's standard error as one escaped text: its last lines
// that say something, trimmed, each cut to a bound, joined by line feeds
// (shown as "\n").
std::string stderr_tail_text(const std::vector<std::string>& lines) {
  // These views point into `lines`, which outlives them here; nothing is copied until the text is
  // joined.
  std::vector<std::string_view> said;
  for (const auto& line : lines) {
    std::string_view t = line;
    const auto b = t.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) continue;
    t = t.substr(b, t.find_last_not_of(" \t\r") - b + 1);
    said.push_back(t);
  }
  // With 8 lines that say something and a limit of 5, `first` is 3 and the last five are shown.
  // With fewer than the limit it is 0, which also avoids an unsigned wrap.
  const std::size_t first = said.size() > kMcpShownStderrLines ? said.size() - kMcpShownStderrLines : 0;
  std::string joined;
  for (std::size_t i = first; i < said.size(); ++i) {
    if (i > first) joined += '\n';
    const std::string_view cut = core::truncate_utf8(said[i], kMcpShownStderrLineBytes);
    joined += cut;
    // The mark shows that a line was shortened and is added beyond the byte limit.
    if (cut.size() < said[i].size()) joined += "\u2026";
  }
  // Escaping comes last, so that the joining line feeds are escaped along with control characters
  // inside the lines.
  return one_line(joined);
}

}  // namespace

std::expected<mcp::McpStartResult, std::string> start_mcp_servers(const std::vector<config::McpServerConfig>& servers,
                                                                  const std::string& project_root,
                                                                  events::EventBusPtr bus) {
  return mcp::McpRegistry::start_all(servers, project_root, std::move(bus));
}

std::string mcp_startup_report(const std::vector<config::McpServerConfig>& servers,
                               const std::vector<mcp::McpServerFailure>& failures) {
  std::string out;
  for (const auto& server : servers) {
    // Failures are matched to entries by name, and walking the entries keeps the declared order
    // whatever the order of `failures`.
    auto failed = std::find_if(failures.begin(), failures.end(),
                               [&](const mcp::McpServerFailure& f) { return f.server == server.name; });
    if (failed != failures.end()) {
      const std::string tail = stderr_tail_text(failed->server_stderr);
      const std::string name = one_line(server.name), reason = one_line(failed->reason);
      out += tail.empty() ? fmt::format(fmt::runtime(kMcpNotStartedLine), name, reason)
                          : fmt::format(fmt::runtime(kMcpNotStartedStderrLine), name, reason, tail);
    }
    // Checked apart from the failure, so one entry can give both lines. Having either list is
    // enough to silence it.
    if (!server.allow && !server.deny) out += fmt::format(fmt::runtime(kMcpNoToolListWarning), one_line(server.name));
  }
  return out;
}

void announce_mcp_servers(const mcp::McpRegistry& registry, const ToolCatalog& catalog,
                          const events::EventBusPtr& bus) {
  // The count is read from the catalog, so this must run after the servers' tools were entered
  // there.
  for (const auto& name : registry.names()) {
    mcp::emit_system_event(bus, events::McpServerConnected{name, catalog.mcp_tool_count(name)});
  }
}

std::string unavailable_mcp_tool_warnings(const Runtime& runtime, const config::PipelineConfig& pipeline) {
  const auto& project = runtime.workspace->project;
  std::set<std::string> started;
  // Without a registry the set stays empty, and every declared server below is described as not
  // started.
  if (runtime.mcp_registry)
    for (auto& name : runtime.mcp_registry->names()) started.insert(std::move(name));
  std::string out;
  std::set<std::string, std::less<>> seen_agents;
  for (const auto& step : pipeline.steps) {
    const auto* agent_step = step.agent();
    // insert() reports whether the name is new, so an agent used by several steps is handled at
    // its first one only. Steps without an agent are passed over.
    if (!agent_step || !seen_agents.insert(agent_step->agent).second) continue;
    auto agent = runtime.workspace->agents.find(agent_step->agent);
    if (agent == runtime.workspace->agents.end()) continue;
    // The tools not offered, grouped by server in the order first named.
    std::vector<std::pair<std::string, std::string>> groups;  // server, its tools joined
    for (const auto& tool : agent->second.tools) {
      // The server of "mcp__<server>__<tool>" is what precedes the first
      // separator, as the known-tool test reads it.
      if (!tool.starts_with(mcp::kCatalogPrefix) || runtime.catalog->contains(tool)) continue;
      // For "mcp__files__read__all" the rest is "files__read__all" and the first separator is at
      // 5, which gives server "files". A name without a second separator names no server and is
      // skipped.
      const std::string_view rest = std::string_view(tool).substr(mcp::kCatalogPrefix.size());
      const auto sep = rest.find(mcp::kCatalogSeparator);
      if (sep == std::string_view::npos) continue;
      const std::string server(rest.substr(0, sep));
      const bool declared = std::any_of(project.mcp_servers.begin(), project.mcp_servers.end(),
                                        [&](const config::McpServerConfig& s) { return s.name == server; });
      // A tool of an undeclared server gets no warning here.
      if (!declared) continue;
      // A linear search over a vector keeps the servers in the order the agent names them, which a
      // map would not.
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == server; });
      if (group == groups.end()) {
        groups.emplace_back(server, one_line(tool));
      } else {
        group->second += ", " + one_line(tool);
      }
    }
    if (groups.empty()) continue;
    std::string said;
    for (const auto& [server, tools] : groups) {
      if (!said.empty()) said += "; ";
      // The reason is chosen per server, so one agent's line can name both a server that is down
      // and one that runs but lacks the tool.
      said += fmt::format(fmt::runtime(started.contains(server) ? kToolsNotOffered : kToolsServerNotStarted), tools,
                          one_line(server));
    }
    out += fmt::format(fmt::runtime(kAgentToolsUnavailableWarning), one_line(agent->second.name), said);
  }
  return out;
}

}  // namespace velk::runtime
