// What every connector and output shares: the two interfaces, the context
// they are started with, the handle a start yields, and the publishing rule
// of inbound messages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/cursor_store.hpp"
#include "connectors/error.hpp"
#include "core/task.hpp"
#include "core/uuid.hpp"
#include "events/bus.hpp"
#include "events/catch_up.hpp"

namespace velk::connectors {

// What an output still has, once its token is cancelled, to deliver the
// events already queued for it; within the 5 s that shut-down waits for each
// task. Past it, the output records the rest as not delivered, and shut-down
// waits for that as long as it goes on.
inline constexpr std::chrono::milliseconds kOutputShutdownGrace{4000};

// How far an output has come with what it still had once its grace was over,
// shared by its task and its handle: one step per outcome decided or batch of
// records written after the grace. Shut-down keeps waiting for an output
// whose steps go on, and gives up on one whose steps have stopped.
// While the output waits for the store (a record being appended), it counts
// as going on: one append may wait out a write lock held elsewhere.
class ShutdownProgress {
 public:
  void step() { steps_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t steps() const { return steps_.load(std::memory_order_relaxed); }
  bool storing() const { return storing_.load(std::memory_order_relaxed) > 0; }

  // Marks the output as waiting for the store while it lives.
  class Storing {
   public:
    explicit Storing(ShutdownProgress* p) : p_(p) {
      if (p_) p_->storing_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Storing() {
      if (p_) {
        p_->storing_.fetch_sub(1, std::memory_order_relaxed);
        p_->step();
      }
    }
    Storing(const Storing&) = delete;
    Storing& operator=(const Storing&) = delete;

   private:
    ShutdownProgress* p_;
  };

 private:
  std::atomic<std::uint64_t> steps_{0};
  std::atomic<int> storing_{0};
};

// Said for each inbound message whose rows the store refused: the
// connector's name, the store's error.
inline constexpr std::string_view kInboundNotStoredLine = "connector '{}': a message was not stored: {}\n";

// How long an output tries again to store a delivery record the store refused,
// from the first refusal.
inline constexpr std::chrono::milliseconds kRecordRetryBound{3000};
// Said for a delivery record the store still refused past that: the output's
// name, the kind of the record, the store's error.
inline constexpr std::string_view kRecordNotStoredLine = "output '{}': its {} record was not stored: {}\n";

// One inbound message on its way into the store: what is left of it to
// publish once the store refused a row (`message_stored`: its
// UserMessageReceived is in and only the PipelineRequested is left).
struct InboundMessage {
  std::string content;
  core::Uuid correlation = core::Uuid::new_v4();
  bool message_stored = false;
};

// Handed to each start. Copies share the bus and the cursor store.
struct ConnectorContext {
  std::filesystem::path project_root;
  events::EventBusPtr bus;
  std::shared_ptr<CursorStore> cursor_store;
  // Where a connector says what goes wrong while it runs (whole lines, each
  // flushed); none or stderr: standard error, written only when it takes the
  // line at once.
  std::FILE* err = nullptr;
  // An output's progress at shut-down (set by the output's start): its
  // records count as store waits. None for a connector.
  std::shared_ptr<ShutdownProgress> progress;

  // Says one whole line (ending in "\n") where `err` leads; on standard error
  // only when it takes the line at once (a connector never waits for a
  // descriptor that nobody reads: the line is dropped then).
  void say(std::string_view line) const;

  // A configured path: used as it stands when it begins with "/", otherwise
  // appended to the project root with one "/" between the two.
  std::filesystem::path resolve(std::string_view configured) const;

  // Publishes one inbound message: `UserMessageReceived` (the user message
  // `content`, `connector` = name) and, when `pipeline` is set and the first
  // publish succeeded, `PipelineRequested {pipeline, {pipeline_input: content}}`.
  // Both go to `stream_id` (else `name`) with source `name` and one new
  // correlation id. A message whose rows the store refused is said on `err`
  // (kInboundNotStoredLine) and the store's error returned; the connector
  // goes on with its next message.
  events::StoreResult<void> publish_inbound(const std::string& name, const std::string& content,
                                            const std::optional<std::string>& stream_id,
                                            const std::optional<std::string>& pipeline,
                                            const std::string& pipeline_input) const;

  // Publishes what is left of `message` by the rule of publish_inbound (its
  // correlation id kept), saying nothing; the store's error when it refused
  // a row, `message` then telling what is left.
  events::StoreResult<void> publish_inbound_rest(const std::string& name, InboundMessage& message,
                                                 const std::optional<std::string>& stream_id,
                                                 const std::optional<std::string>& pipeline,
                                                 const std::string& pipeline_input) const;

  // Publishes one delivery event of an output: the given kind on `stream_id`,
  // with `correlation_id` and `source`, no causation id. A record the store
  // refuses is tried again for a while (kRecordRetryBound: the store may take
  // rows again); one still refused then is said on `err`
  // (kRecordNotStoredLine) and its error returned.
  events::StoreResult<void> emit(events::EventKind kind, const std::string& source, const std::string& stream_id,
                                 const std::optional<core::Uuid>& correlation_id) const;
};

// A started connector or output. `cancel` is the task's own token: cancelling
// it ends that task alone, at its next wait.
struct PluginHandle {
  std::string name;
  std::string_view plugin_type;
  std::stop_source cancel;
  core::Task task;
  // What a person is told of the started entry besides its name and type
  // (a webhook: "listening on <address><path>"); may be empty.
  std::string detail;
  bool is_output = false;  // an entry of `outputs:` (set by the runtime build)
  // An output's progress after its grace; none for a connector.
  std::shared_ptr<ShutdownProgress> progress;
  // What keeps the entry this process's alone on its store while the
  // handle lives (see runtime/connector_claim); may be none.
  std::shared_ptr<void> claim;
};

using StartResult = std::expected<PluginHandle, ConnectorError>;

// An inbound connector: its decoded configuration. Needed only until start
// has returned; the task holds copies of everything it uses.
class Connector {
 public:
  virtual ~Connector() = default;
  // The type string ("cron", "stdin", "file_read", ...).
  virtual std::string_view name() const = 0;
  virtual StartResult start(std::string name, ConnectorContext ctx) = 0;
};

// An output: receives the bus's events through its own subscription, which
// carries only the events the output admits and never misses one of them (it
// reads back from the store what its queue could not take).
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual std::string_view name() const = 0;
  // Starts the task on the subscription taken by subscribe_early, else on a
  // new one taken here. A refused start leaves no subscription behind once
  // the object is gone.
  virtual StartResult start(std::string name, ConnectorContext ctx) = 0;
  // Takes the subscription before start, so that what the bus carries in
  // between is handled once it has started. The bus must be held by a
  // shared pointer.
  void subscribe_early(events::EventBus& bus);
  // How long the output goes on delivering what was queued for it once its
  // token is cancelled; set before start.
  void set_shutdown_grace(std::chrono::milliseconds grace) { grace_ = grace; }

 protected:
  // The subscription taken early, else a new one on `bus`.
  events::CatchUpSubscription take_subscription(events::EventBus& bus);
  // Which events the subscription carries (the output's `on:` kinds). It is
  // called before start and what it returns outlives the object; it runs on
  // publishing threads, so it must be quick.
  virtual std::function<bool(const events::Event&)> admission() const = 0;
  std::chrono::milliseconds shutdown_grace() const { return grace_; }

 private:
  std::optional<events::CatchUpSubscription> early_;
  std::chrono::milliseconds grace_ = kOutputShutdownGrace;
};

// Spawns `body` as a task with a token of its own and wraps it in a handle.
PluginHandle spawn_plugin(std::string name, std::string_view type, std::function<void(std::stop_token)> body);

}  // namespace velk::connectors
