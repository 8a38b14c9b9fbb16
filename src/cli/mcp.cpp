/*
 * Starts one tool server from its command, completes the handshake, lists its tools and shuts it
 * down. mcp_probe drives the whole path: it connects, asks for the tools, and sends each name and
 * description through first_description_line and write_filled. Progress goes to standard error and
 * the listing to standard output, while failures come back as text for the caller to print.
 */
#include "cli/mcp.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>

#include "core/read_error.hpp"
#include "core/text.hpp"
#include "mcp/connection.hpp"

namespace velk::cli {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The command as a list of double-quoted, escaped strings.
std::string list_notation(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += core::debug_quoted(items[i]);
  }
  return out + "]";
}

// Writes `line` to standard output with its "{}" places filled in order,
// piece by piece: a long tool list is never held again as one text.
void write_filled(std::string_view line, std::initializer_list<std::string> values) {
  // `line` needs one "{}" for each value: the view drops what has been written, so the next search
  // starts behind it. Values are not searched themselves, so a "{}" inside a tool name is printed
  // as it stands.
  for (const std::string& v : values) {
    const std::size_t at = line.find("{}");
    std::fwrite(line.data(), 1, at, stdout);
    std::fwrite(v.data(), 1, v.size(), stdout);
    line.remove_prefix(at + 2);
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

// Returns a view into `d`, valid only as long as that text lives. " Reads a file.\r\nMore" gives
// "Reads a file.", and a blank first line gives an empty view.
std::string_view first_description_line(std::string_view d) {
  auto nl = d.find('\n');
  if (nl != std::string_view::npos) d = d.substr(0, nl);
  std::size_t b = 0, e = d.size();
  while (b < e && is_space(d[b])) ++b;
  while (e > b && is_space(d[e - 1])) --e;
  return d.substr(b, e - b);
}

Outcome mcp_probe(const config::McpServerConfig& server) {
  std::fputs(fmt::format(fmt::runtime(kProbeSpawning), server.name, list_notation(server.command)).c_str(), stderr);
  mcp::McpSpawnParams params{server.name, server.command, std::nullopt, server.env};
  auto init = mcp::timeout_from_secs(server.init_timeout_secs.value_or(config::kMcpDefaultInitTimeoutSecs));
  auto call = mcp::timeout_from_secs(server.call_timeout_secs.value_or(config::kMcpDefaultCallTimeoutSecs));
  auto conn = mcp::McpConnection::spawn(params, init, call);
  if (!conn) {
    // The error line comes first; then why the server says it failed.
    std::string text = fmt::format(fmt::runtime(kProbeConnectFailed), conn.error().display());
    for (const auto& line : conn.error().server_stderr)
      text += fmt::format(fmt::runtime(kProbeServerStderr), core::one_line(line));
    return std::unexpected(std::move(text));
  }
  // data() is enough for fputs here because the constant views a whole string literal, which ends
  // in NUL.
  std::fputs(kProbeHandshakeOk.data(), stderr);
  auto tools = (*conn)->list_tools();
  if (!tools) return std::unexpected(fmt::format(fmt::runtime(kProbeListFailed), tools.error().display()));
  std::fputs(fmt::format(fmt::runtime(kProbeAdvertises), server.name, tools->size()).c_str(), stdout);
  for (const auto& t : *tools) {
    const std::string_view description = t.description ? std::string_view(*t.description) : std::string_view();
    write_filled(kProbeToolLine, {core::one_line(t.name), core::one_line(first_description_line(description))});
  }
  // Flushed before the server is stopped, so the listing is out however long the shutdown takes.
  std::fflush(stdout);
  (*conn)->shutdown(std::chrono::seconds(2));
  return {};
}

}  // namespace velk::cli
