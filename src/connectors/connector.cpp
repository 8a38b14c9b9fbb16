/*
 * Gives connectors their shared route to the event bus: paths are resolved against the project
 * root, inbound text becomes events, and lifecycle records are retried while the store refuses the
 * connection. Publishing goes through the bus, and failures the callers cannot repair are reported
 * as one line through `say`. Output sinks may subscribe ahead of time and hand that subscription
 * over later. Plugin bodies are wrapped in a task paired with its stop source.
 */
#include "connectors/connector.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/text.hpp"

#include "events/event.hpp"
#include "events/message.hpp"

namespace velk::connectors {

// Joined as text, so an absolute path is returned unchanged and "a/b" under root "/srv/app" gives
// "/srv/app/a/b". An empty setting gives the root with a trailing slash.
std::filesystem::path ConnectorContext::resolve(std::string_view configured) const {
  if (!configured.empty() && configured.front() == '/') return std::filesystem::path(configured);
  std::string root = project_root.string();
  if (root.empty() || root.back() != '/') root.push_back('/');
  root.append(configured);
  return std::filesystem::path(root);
}

// Builds a fresh message on each call, so calling again after a failure may store the user message
// twice. Callers that retry should keep one `InboundMessage` and use `publish_inbound_rest`, which
// reports nothing itself.
events::StoreResult<void> ConnectorContext::publish_inbound(const std::string& name, const std::string& content,
                                                            const std::optional<std::string>& stream_id,
                                                            const std::optional<std::string>& pipeline,
                                                            const std::string& pipeline_input) const {
  InboundMessage message{content};
  auto published = publish_inbound_rest(name, message, stream_id, pipeline, pipeline_input);
  if (!published)
    say(fmt::format(fmt::runtime(kInboundNotStoredLine), core::one_line(name),
                    core::one_line(published.error().message())));
  return published;
}

events::StoreResult<void> ConnectorContext::publish_inbound_rest(const std::string& name, InboundMessage& message,
                                                                 const std::optional<std::string>& stream_id,
                                                                 const std::optional<std::string>& pipeline,
                                                                 const std::string& pipeline_input) const {
  const std::string& stream = stream_id ? *stream_id : name;
  // The flag is set only after a successful publish, so a retry with the same message resumes at
  // the pipeline request. A failure here returns early, keeping the request from going out before
  // its message.
  if (!message.message_stored) {
    auto first = events::Event::create(
        stream, events::UserMessageReceived{events::Message::user(message.content), name}, name);
    first.correlation_id = message.correlation;
    if (auto published = bus->publish(std::move(first)); !published) return published;
    message.message_stored = true;
  }
  if (!pipeline) return {};
  events::StringMap inputs;
  inputs.emplace(pipeline_input, message.content);
  auto second = events::Event::create(stream, events::PipelineRequested{*pipeline, std::move(inputs)}, name);
  second.correlation_id = message.correlation;
  return bus->publish(std::move(second));
}

// Only connection refusals are retried; any other error returns at once.
events::StoreResult<void> ConnectorContext::emit(events::EventKind kind, const std::string& source,
                                                 const std::string& stream_id,
                                                 const std::optional<core::Uuid>& correlation_id) const {
  // Counted from the first refusal: the store may have waited out a lock first.
  std::optional<std::chrono::steady_clock::time_point> give_up;
  auto wait = std::chrono::milliseconds(50);
  const std::string kind_name(kind.name());
  ShutdownProgress::Storing storing(progress.get());
  for (;;) {
    // Built anew for each attempt because publishing moves the event away.
    auto event = events::Event::create(stream_id, kind, source);
    event.correlation_id = correlation_id;
    auto published = bus->publish(std::move(event));
    const bool refused = !published && published.error().kind() == events::StoreError::Kind::Connection;
    const auto now = std::chrono::steady_clock::now();
    if (refused && !give_up) give_up = now + kRecordRetryBound;
    // Gives up when the next sleep would end past the bound. Sleeps run 50, 100, 200, 400, then
    // 500 ms. `give_up` is set whenever `refused` holds, so the dereference is valid.
    if (!refused || now + wait > *give_up) {
      if (!published)
        say(fmt::format(fmt::runtime(kRecordNotStoredLine), core::one_line(source), kind_name,
                        core::one_line(published.error().message())));
      return published;
    }
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds(500));
  }
}

void ConnectorContext::say(std::string_view line) const {
  if (err && err != stderr) {
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
    return;
  }
  // The zero timeout only asks whether stderr is writable now; if not, the line is dropped.
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void OutputSink::subscribe_early(events::EventBus& bus) { early_.emplace(bus.shared_from_this(), admission()); }

events::CatchUpSubscription OutputSink::take_subscription(events::EventBus& bus) {
  if (!early_) return events::CatchUpSubscription(bus.shared_from_this(), admission());
  events::CatchUpSubscription sub = std::move(*early_);
  // A moved-from optional still counts as filled; the reset makes a later call open a new
  // subscription.
  early_.reset();
  return sub;
}

PluginHandle spawn_plugin(std::string name, std::string_view type, std::function<void(std::stop_token)> body) {
  core::Task task(std::move(body));
  // Taken before `task` is moved into the handle.
  std::stop_source cancel = task.stop_source();
  return PluginHandle{std::move(name), type, std::move(cancel), std::move(task)};
}

}  // namespace velk::connectors
