/*
 * Starts the configured tool servers, keeps their connections by name and runs tool calls on them,
 * replacing a connection whose transport failed when the server has a restart policy. start_all
 * fills the registry in which call_with_restart later looks servers up, and a reply's text goes
 * through read_call_result straight into the string handed on. Two kinds of lock are used: mu_
 * covers only the server map, while each entry's connection_mu covers its connection, so a slow
 * restart holds up calls to that server alone. shutdown_all sets the stop state once, which cuts
 * restarts short.
 */
#include "mcp/registry.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/read_error.hpp"
#include "mcp/json_text.hpp"

namespace velk::mcp {

using nlohmann::json;
using TKind = plugin::TransportError::Kind;

std::expected<void, std::string> validate_segment(std::string_view segment) {
  if (segment.empty()) return std::unexpected(std::string(kEmptySegment));
  // A single underscore passes and a double one does not: a_b is accepted, a__b refused.
  if (segment.find(kCatalogSeparator) != std::string_view::npos)
    return std::unexpected(fmt::format(fmt::runtime(kReservedSeparatorFormat), segment));
  return {};
}

std::expected<std::string, std::string> catalog_id(std::string_view server, std::string_view tool) {
  if (auto ok = validate_segment(server); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_segment(tool); !ok) return std::unexpected(ok.error());
  return fmt::format("{}{}{}{}", kCatalogPrefix, server, kCatalogSeparator, tool);
}

std::optional<std::pair<std::string, std::string>> parse_catalog_id(std::string_view id) {
  if (!id.starts_with(kCatalogPrefix)) return std::nullopt;
  id.remove_prefix(kCatalogPrefix.size());
  // The first separator ends the server: mcp__files__read gives files and read, while mcp__a__b__c
  // leaves b__c as the tool, which the segment check below refuses.
  auto sep = id.find(kCatalogSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view server = id.substr(0, sep), tool = id.substr(sep + kCatalogSeparator.size());
  if (!validate_segment(server) || !validate_segment(tool)) return std::nullopt;
  return std::pair{std::string(server), std::string(tool)};
}

void emit_system_event(const events::EventBusPtr& bus, events::EventKind kind) {
  if (!bus) return;
  auto ev = events::Event::create(std::string(kSystemStream), std::move(kind), std::string(kEventSource));
  // The server's state is the registry's, not the record's: a refused row
  // of the system stream changes nothing that runs (no call waits on it).
  if (auto published = bus->publish(std::move(ev)); !published) return;
}

// ---------------------------------------------------------------------------
// Call results

std::pair<std::string, bool> McpCallResult::to_text() const& { return {text, is_error}; }

// Moves the text out instead of copying it, so the result's text is not to be relied on
// afterwards.
std::pair<std::string, bool> McpCallResult::to_text() && { return {std::move(text), is_error}; }

McpResult<McpCallResult> read_call_result(std::string_view result) {
  using core::json::JsonReader;
  // The reader must still stand at the offending value, because found_here reads that value to
  // name it.
  auto invalid_type = [](JsonReader& r, std::string_view expect) {
    return std::unexpected(
        McpError::malformed(core::ReadError::invalid_type(detail::found_here(r), expect).message()));
  };
  JsonReader r(result);
  if (r.peek() != '{') return invalid_type(r, "struct McpCallResult");
  auto spans = detail::member_spans<2>(r, {"content", "isError"});
  if (!spans) return std::unexpected(McpError::malformed(spans.error().message()));
  auto value = [&](const detail::Span& s) { return result.substr(s.offset, s.size); };
  const detail::Span& content = (*spans)[0];
  const detail::Span& flag = (*spans)[1];
  // A missing content reads as an empty list and ends as "(no content)", whereas a content of null
  // is present and fails the check for '['.
  JsonReader list(content.present ? value(content) : std::string_view("[]"));
  if (list.peek() != '[') return invalid_type(list, core::kExpectSequence);
  McpCallResult out;
  if (flag.present) {
    JsonReader b(value(flag));
    const int c = b.peek();
    // In valid JSON only true starts with t and only false with f, so one character settles the
    // value. A null flag is an error, unlike a missing one, which leaves is_error false.
    if (c != 't' && c != 'f') return invalid_type(b, core::kExpectBool);
    out.is_error = c == 't';
  }
  // Item by item, straight into the text: the text pieces of text items
  // decoded in place, any other item written as compact JSON.
  out.text.reserve(list.text().size());
  (void)list.begin_array();
  bool first = true;
  std::size_t items = 0;
  for (;;) {
    auto more = list.has_element(first);
    if (!more || !*more) break;
    if (items++ > 0) out.text += '\n';
    list.peek();
    // This must be the offset of the item's first character, since item.front() is tested for '{'
    // below.
    const std::size_t start = list.offset();
    (void)list.skip_value();
    const std::string_view item = list.text().substr(start, list.offset() - start);
    // A text item needs a type equal to "text" and a text that is a string; an object without
    // these falls through to compact JSON. So [{"type":"text","text":"a"},{"type":"image"}] gives
    // a, a line feed, then {"type":"image"}.
    if (item.front() == '{') {
      JsonReader o(item);
      auto members = detail::member_spans<2>(o, {"text", "type"});
      if (members && (*members)[0].present && (*members)[1].present &&
          detail::is_string_equal(item.substr((*members)[1].offset, (*members)[1].size), "text")) {
        JsonReader t(item.substr((*members)[0].offset, (*members)[0].size));
        if (t.peek() == '"' && t.read_string_into(out.text)) continue;
      }
    }
    detail::append_compact_json(out.text, item);
  }
  // Counts items instead of testing for empty text: a single text item holding "" gives an empty
  // string, not "(no content)".
  if (items == 0) out.text = kNoContent;
  return out;
}

// ---------------------------------------------------------------------------
// Registry

void McpRegistry::insert(std::string name, std::shared_ptr<McpServerEntry> entry) {
  std::lock_guard lock(mu_);
  // Replaces an entry already under this name; a call that got the old one from find keeps it
  // alive through its shared_ptr.
  servers_.insert_or_assign(std::move(name), std::move(entry));
}

std::shared_ptr<McpServerEntry> McpRegistry::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(name);
  return it == servers_.end() ? nullptr : it->second;
}

// Gives copies of the names, so callers can loop over them and call find, which takes mu_ itself,
// without holding the lock.
std::vector<std::string> McpRegistry::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, entry] : servers_) out.push_back(name);
  return out;
}

void McpRegistry::emit_disconnected(std::string_view server, std::string_view reason) {
  emit_system_event(bus_, events::McpServerDisconnected{std::string(server), std::string(reason)});
}

McpResult<McpCallResult> McpRegistry::call_tool(McpConnection& conn, std::string_view tool, const json& arguments) {
  const json params = {{"arguments", arguments}, {"name", std::string(tool)}};
  // Read from the reply line itself: no JSON value of the result is made.
  auto r = conn.transport().request_text(kMethodToolsCall, &params, conn.call_timeout());
  if (!r) return std::unexpected(McpError::from_transport(r.error()));
  // r has to live through this call, which reads the reply in place; the result returned has a
  // string of its own.
  return read_call_result(r->text());
}

// Makes at most two calls and one restart: the outcome of the second call_tool is returned as it
// is, even when the transport fails again.
McpResult<McpCallResult> McpRegistry::call_with_restart(std::string_view server, std::string_view tool,
                                                        const json& arguments) {
  auto entry = find(server);
  if (!entry) return std::unexpected(McpError::invalid_config(fmt::format(fmt::runtime(kUnknownServerFormat), server)));

  // Kept to tell, once the lock is held, whether another call has already replaced the connection
  // that failed here.
  std::shared_ptr<McpConnection> failed = entry->current();
  auto first = call_tool(*failed, tool, arguments);
  if (!first && stopping()) return first;  // the servers are going down: no restart
  if (first) return first;
  const McpError& err = first.error();
  // Only an I/O failure, a closed transport or a timeout leads to a restart; other errors, such as
  // a malformed result, go straight back to the caller.
  if (!(err.is_transport(TKind::Io) || err.is_transport(TKind::Closed) || err.is_transport(TKind::Timeout)))
    return first;
  const std::string cause = err.transport.display();
  // Without a policy the caller sees a closed transport, whichever of the three kinds occurred.
  if (!entry->restart) return std::unexpected(McpError::from_transport(plugin::TransportError::closed()));
  const McpRestartPolicy& policy = *entry->restart;

  std::shared_ptr<McpConnection> current;
  {
    // Held through shutdown, wait and spawn, so callers that failed on the same connection queue
    // here. Once the first has stored a new connection, the others take it without using up a
    // restart.
    std::unique_lock lock(entry->connection_mu);
    if (entry->connection != failed) {
      // Another call restarted the server meanwhile.
      current = entry->connection;
    } else {
      std::uint32_t count = entry->restarts.load();
      // Nothing here sets the count back, so the budget spans calls: with max_restarts 2, two
      // restarts are tried and the next failure that gets here is refused.
      if (count >= policy.max_restarts) {
        emit_disconnected(server, fmt::format(fmt::runtime(kReasonRestartExhaustedFormat), cause));
        return std::unexpected(
            McpError::invalid_config(fmt::format(fmt::runtime(kBudgetExhaustedFormat), server, count)));
      }
      const std::uint32_t attempt = entry->restarts.fetch_add(1) + 1;
      emit_disconnected(server, fmt::format(fmt::runtime(kReasonCrashFormat), cause));
      failed->shutdown(kCrashGrace);
      std::uint64_t secs = 1;
      // The wait follows the attempt number, then stays at the last entry: with [1, 5], attempts
      // 1, 2 and 3 wait 1, 5 and 5 seconds. An empty list keeps the 1 second and must not reach
      // size() - 1, which would wrap around.
      if (!policy.backoff_secs.empty())
        secs = policy.backoff_secs[std::min<std::size_t>(attempt - 1, policy.backoff_secs.size() - 1)];
      // A runtime that is stopping starts no server any more.
      if (!wait_backoff(timeout_from_secs(secs)))
        return std::unexpected(McpError::from_transport(plugin::TransportError::closed()));
      // Spawns from a clone because policy.spawn has to serve later restarts too.
      auto fresh = McpConnection::spawn(clone_mcp_spawn_params(policy.spawn), policy.init_timeout, policy.call_timeout);
      if (!fresh) {
        // The attempt stays counted and the old connection stays in the entry, so a later call
        // that fails on it makes the next attempt while the budget lasts.
        emit_disconnected(server, fmt::format(fmt::runtime(kReasonRestartFailedFormat), fresh.error().display()));
        return std::unexpected(fresh.error());
      }
      entry->connection = *fresh;
      current = std::move(*fresh);
    }
  }
  // Runs after the lock is released, so a slow retry does not keep others from the connection; the
  // shared_ptr keeps it alive even if it is replaced meanwhile.
  return call_tool(*current, tool, arguments);
}

bool McpRegistry::wait_backoff(std::chrono::milliseconds wait) {
  std::unique_lock lock(stop_mu_);
  std::stop_token token = stop_.get_token();
  // The predicate is never true, so wait_for returns false both at the time limit and on a stop
  // request, and spurious wake-ups go on waiting. Only the token tells the two endings apart.
  return !stop_cv_.wait_for(lock, token, wait, [] { return false; }) && !token.stop_requested();
}

bool McpRegistry::stopping() const { return stop_.stop_requested(); }

void McpRegistry::shutdown_all() {
  // The stop request must come before the loop: it wakes a restart waiting in wait_backoff, which
  // holds the connection_mu that current() needs below.
  if (!stop_.request_stop()) return;  // shut down already
  std::vector<std::string> done;
  for (const auto& name : names()) {
    if (auto entry = find(name)) {
      // A restart already past its back-off finishes first; current() then returns whichever
      // connection it left in the entry.
      if (auto conn = entry->current()) conn->shutdown(kRuntimeShutdownGrace);
      done.push_back(name);
    }
  }
  for (const auto& name : done) emit_disconnected(name, kReasonShutdown);
}

// ---------------------------------------------------------------------------
// Catalog registration

std::expected<std::vector<McpCatalogEntry>, std::string> mcp_catalog_entries(
    const std::map<std::string, McpServerTools>& server_tools, const std::function<bool(std::string_view)>& taken) {
  auto fail = [](std::string inner) {
    return std::unexpected(fmt::format(fmt::runtime(kCatalogErrorFormat), inner));
  };
  // Handed out only when every tool has passed; the first failure drops the entries collected so
  // far.
  std::vector<McpCatalogEntry> out;
  std::set<std::string, std::less<>> ids;
  for (const auto& [server, kept] : server_tools) {
    if (auto ok = validate_segment(server); !ok) return fail(fmt::format(fmt::runtime(kCatalogServerNameFormat), ok.error()));
    for (const auto& tool : kept.tools) {
      auto id = catalog_id(server, tool.name);
      if (!id) return fail(fmt::format(fmt::runtime(kCatalogToolNameFormat), tool.name, id.error()));
      // Valid names can still give equal ids: server a_ with tool b and server a with tool _b both
      // make mcp__a___b. An empty `taken` is skipped, leaving only the check against ids made
      // here.
      if ((taken && taken(*id)) || !ids.insert(*id).second)
        return fail(fmt::format(fmt::runtime(kCatalogCollisionFormat), *id));
      json schema = tool.input_schema();
      if (schema.is_null()) schema = json{{"type", "object"}, {"properties", json::object()}};
      out.push_back({*id, server, tool.name, tool.description.value_or(""), std::move(schema), kept.requires_approval});
    }
  }
  return out;
}

void emit_connected_events(const McpStartResult& started) {
  if (!started.registry) return;
  for (const auto& name : started.registry->names()) {
    auto it = started.server_tools.find(name);
    // A server without a record in server_tools is still announced, with a count of 0.
    const std::uint64_t count = it == started.server_tools.end() ? 0 : it->second.tools.size();
    emit_system_event(started.registry->bus(), events::McpServerConnected{name, count});
  }
}

// ---------------------------------------------------------------------------
// Start-up

namespace {

std::string failure_reason(const McpError& e) {
  switch (e.kind) {
    case McpError::Kind::SpawnFailed:
      return fmt::format(fmt::runtime(kReasonSpawnFailedFormat), e.text);
    case McpError::Kind::InvalidConfig:
      return fmt::format(fmt::runtime(kReasonInitFailedFormat), e.text);
    default:
      // A timeout gets a fixed reason without detail, so it is tested before the general wording.
      if (e.is_transport(TKind::Timeout)) return std::string(kReasonInitTimeout);
      return fmt::format(fmt::runtime(kReasonInitFailedFormat), e.display());
  }
}

// The tools an entry offers: those under `allow`, all but those under
// `deny`, none without either.
ToolFilter offered_by(const config::McpServerConfig& cfg) {
  // Holds cfg by reference, so the filter must not outlive the configuration entry.
  return [&cfg](std::string_view name) {
    auto in = [&](const std::vector<std::string>& names) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    // An empty allow list offers nothing, while an empty deny list offers everything.
    return cfg.allow ? in(*cfg.allow) : cfg.deny ? !in(*cfg.deny) : false;
  };
}

}  // namespace

std::expected<McpStartResult, std::string> McpRegistry::start_all(const std::vector<config::McpServerConfig>& servers,
                                                                  const std::string& project_root,
                                                                  events::EventBusPtr bus) {
  // The whole list is checked before any server is spawned, so a bad last entry leaves nothing
  // running. The views point into `servers`, whose names stay in place during the loop.
  std::vector<std::string_view> seen;
  for (const auto& s : servers) {
    if (s.allow && s.deny) return std::unexpected(fmt::format(fmt::runtime(kAllowDenyExclusiveFormat), s.name));
    if (std::find(seen.begin(), seen.end(), s.name) != seen.end())
      return std::unexpected(fmt::format(fmt::runtime(kDuplicateServerFormat), s.name));
    seen.push_back(s.name);
    if (auto ok = validate_segment(s.name); !ok)
      return std::unexpected(fmt::format(fmt::runtime(kBadServerNameFormat), s.name, ok.error()));
    if (s.command.empty()) return std::unexpected(fmt::format(fmt::runtime(kEmptyCommandFormat), s.name));
  }

  McpStartResult result;
  result.registry = std::make_shared<McpRegistry>(bus);
  for (const auto& s : servers) {
    McpSpawnParams params{s.name, s.command, project_root, s.env};
    const auto init_timeout = timeout_from_secs(s.init_timeout_secs.value_or(config::kMcpDefaultInitTimeoutSecs));
    const auto call_timeout = timeout_from_secs(s.call_timeout_secs.value_or(config::kMcpDefaultCallTimeoutSecs));

    // Spawns from a clone because params may be moved into the restart policy below.
    auto conn = McpConnection::spawn(clone_mcp_spawn_params(params), init_timeout, call_timeout);
    if (!conn) {
      result.failures.push_back({s.name, failure_reason(conn.error()), conn.error().server_stderr});
      continue;
    }
    auto listed = (*conn)->list_tools(offered_by(s));
    if (!listed) {
      (*conn)->shutdown(kStartupDropGrace);
      // The error output is collected after the shutdown above, and the server never enters the
      // registry.
      result.failures.push_back({s.name,
                                 fmt::format(fmt::runtime(kReasonToolsListFailedFormat), listed.error().display()),
                                 (*conn)->stderr_after_shutdown()});
      continue;
    }

    auto entry = std::make_shared<McpServerEntry>();
    // A missing or zero max_restarts leaves the entry without a policy, so a transport failure is
    // reported as closed instead of as an exhausted budget.
    if (s.restart && s.restart->max_restarts && *s.restart->max_restarts >= 1) {
      entry->restart = McpRestartPolicy{std::move(params),
                                        s.restart->backoff_secs.value_or(std::vector<std::uint64_t>{1}),
                                        init_timeout, call_timeout, *s.restart->max_restarts};
    }
    entry->connection = std::move(*conn);
    result.registry->insert(s.name, std::move(entry));
    result.server_tools[s.name] = McpServerTools{std::move(*listed), s.requires_approval.value_or(false)};
  }

  // Published only once every server has been tried. Failed servers are not in the registry, so
  // shutdown_all sends no further event for them.
  for (const auto& f : result.failures) result.registry->emit_disconnected(f.server, f.reason);
  return result;
}

}  // namespace velk::mcp
