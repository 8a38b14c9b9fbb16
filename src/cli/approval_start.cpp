/*
 * Decides which approval channel a command addresses and starts the channels that answer on its
 * event bus. An explicit mode overrides the project and ends in the terminal channel or an error;
 * without one, an empty approvals list also means the terminal, and otherwise the project's
 * entries are built through a plugin registry and started one by one. Name and channels come from
 * separate functions that test the same conditions, so a change to one needs the matching change
 * in the other. A configured channel that fails to start is noted on the bus, from which the
 * closing line is later made.
 */
#include "cli/approval_start.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "approval/factories.hpp"
#include "approval/service.hpp"
#include "approval/terminal.hpp"
#include "core/text.hpp"
#include "events/approval_waits.hpp"
#include "plugin/registry.hpp"

namespace velk::cli {
namespace {

using Handles = std::vector<approval::ApprovalChannelHandle>;

class TerminalFactory : public plugin::PluginFactory<approval::ApprovalChannel> {
 public:
  std::string_view type_name() const override { return approval::kTerminalType; }
  std::expected<std::unique_ptr<approval::ApprovalChannel>, std::string> build(
      const std::string& name, const config::YamlValue& entry) const override {
    return approval::build_terminal_channel(name, entry);
  }
};

class TelegramFactory : public plugin::PluginFactory<approval::ApprovalChannel> {
 public:
  std::string_view type_name() const override { return approval::kTelegramType; }
  std::expected<std::unique_ptr<approval::ApprovalChannel>, std::string> build(
      const std::string& name, const config::YamlValue& entry) const override {
    return approval::build_telegram_channel(name, entry);
  }
};

void replay(const events::EventBusPtr& bus) {
  // A failed replay leaves the pending requests to the orchestrator's deadline.
  (void)approval::replay_pending_approvals(bus, approval::kReplayMaxAge);
}

std::expected<Handles, std::string> start_terminal(const events::EventBusPtr& bus) {
  // The channel object ends with this function while the handle goes on to the caller, so the
  // handle must not depend on the object.
  approval::TerminalApprovalChannel channel;
  auto handle = channel.start(bus);
  // Unlike a configured channel, a failed start here is returned as the error, and nothing is
  // replayed.
  if (!handle) return std::unexpected(handle.error());
  Handles out;
  out.push_back(std::move(*handle));
  replay(bus);
  return out;
}

}  // namespace

std::optional<std::string> approval_channel_name(const std::optional<std::string>& mode,
                                                 const config::ProjectConfig& project) {
  // A mode other than "terminal" names no channel; start_approval turns the same mode into an
  // error.
  if (mode) {
    if (*mode == "terminal") return std::string("terminal");
    return std::nullopt;
  }
  if (project.approvals.empty()) return std::string("terminal");
  return project.default_approval_channel;
}

std::expected<Handles, std::string> start_approval(const config::ProjectConfig& project,
                                                   const events::EventBusPtr& bus,
                                                   const std::optional<std::string>& mode,
                                                   const std::optional<std::string>& /*callback_url*/) {
  if (mode) {
    if (*mode == "webhook") return std::unexpected(std::string(kErrWebhookApproval));
    if (*mode == "terminal") return start_terminal(bus);
    return std::unexpected(fmt::format(fmt::runtime(kErrUnknownApprovalMode), *mode));
  }
  if (project.approvals.empty()) return start_terminal(bus);

  plugin::PluginRegistry<approval::ApprovalChannel> registry;
  registry.register_factory(std::make_unique<TerminalFactory>());
  registry.register_factory(std::make_unique<TelegramFactory>());
  // The project is const, so the registry is handed a copy of its entries.
  std::vector<config::YamlValue> entries = project.approvals;
  auto built = registry.build_all(entries);
  // A build error ends the call before any channel has started, whereas a start error further down
  // only skips its own channel.
  if (!built)
    return std::unexpected(
        fmt::format("approvals: {}", plugin::explained_display(built.error(), "approvals", project.env_as_written,
                                                                 project.env_substituted)));

  Handles out;
  for (auto& [name, channel] : *built) {
    auto handle = channel->start(bus);
    if (!handle) {
      // One line whatever the entry's name or the error holds.
      const std::string line = fmt::format(fmt::runtime(kApprovalChannelStartFailed), core::one_line(name),
                                           core::one_line(handle.error()));
      std::fputs(line.c_str(), stderr);
      // A call addressed to it is refused at once rather than waiting out
      // its deadline with nobody asked.
      events::channel_not_started(bus, name, core::one_line(handle.error()));
      // The loop goes on, so the returned list may be shorter than the configured one, or even
      // empty, and still count as success.
      continue;
    }
    out.push_back(std::move(*handle));
  }
  // Replay comes after the loop so that the channels that did start are already on the bus.
  replay(bus);
  return out;
}

std::string approvals_not_asked_line(const events::EventBusPtr& bus) {
  auto [refused, channels] = events::refused_for_unstarted_channels(*bus);
  if (refused == 0) return {};
  std::string names;
  // Channels a and b give 'a', 'b': the first name opens with a bare quote, later ones with a
  // comma before it.
  for (const std::string& name : channels) names += (names.empty() ? "'" : ", '") + core::one_line(name) + "'";
  return fmt::format(fmt::runtime(kApprovalsNotAskedLine), refused, names);
}

}  // namespace velk::cli
