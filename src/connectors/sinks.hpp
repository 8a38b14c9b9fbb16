// The standard-output and file-append outputs: each admitted event rendered
// through the entry's template and written out.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/yaml.hpp"
#include "connectors/connector.hpp"
#include "connectors/outbound.hpp"

namespace velk::connectors {

inline constexpr std::string_view kStdoutType = "stdout";
inline constexpr std::string_view kFileAppendType = "file_append";
inline constexpr std::string_view kTemplateBuildFormat = "template: {}";
inline constexpr std::string_view kOpenFailedFormat = "open {}: {}";
inline constexpr std::string_view kWriteFailedFormat = "write: {}";
// A record of which only a part went out: why it ended, the bytes out and
// the record's bytes.
inline constexpr std::string_view kPartlyDeliveredFormat =
    "write: {} after {} of {} bytes: the record is partly delivered";
inline constexpr std::string_view kCutAtShutdown = "cut at shut-down";
inline constexpr std::uint16_t kFileAppendStatus = 200;
// The reason recorded for an admitted event that shut-down left undelivered.
inline constexpr std::string_view kCancelledAtShutdown = "cancelled at shut-down";
// Said once, at the first line a `stdout` output cannot write (a reader that
// left, a full disk): the output's name and the system's error. Later lines
// that fail are dropped without a word.
inline constexpr std::string_view kStdoutWriteFailedLine =
    "output '{}' (stdout): cannot write to standard output: {}; its lines are dropped\n";

struct StdoutConfig {
  std::optional<std::string> name;
  std::vector<std::string> on;
  std::string template_source;
  bool newline = true;
};

// Prints each admitted event's rendered text; publishes nothing. An event
// that fails to render is skipped; the first write that fails is said on
// standard error (kStdoutWriteFailedLine), later ones are ignored.
class StdoutSink final : public OutputSink {
 public:
  StdoutSink(StdoutConfig config, KindSet kinds, CompiledTemplates templates, int fd = STDOUT_FILENO)
      : config_(std::move(config)), kinds_(std::move(kinds)), templates_(std::move(templates)), fd_(fd) {}
  std::string_view name() const override { return kStdoutType; }
  StartResult start(std::string name, ConnectorContext ctx) override;

 protected:
  std::function<bool(const events::Event&)> admission() const override { return kind_filter(kinds_); }

 private:
  StdoutConfig config_;
  KindSet kinds_;
  CompiledTemplates templates_;
  int fd_;
};

std::expected<std::unique_ptr<OutputSink>, std::string> build_stdout(const config::YamlValue& entry,
                                                                     int fd = STDOUT_FILENO);

struct FileAppendConfig {
  std::optional<std::string> name;
  std::string path;
  std::vector<std::string> on;
  std::string template_source;
  bool newline = true;
};

// Appends each admitted event's rendered text to its file (opened anew for
// every event, never blocking: a named pipe without a reader fails at once,
// a target that takes none of a record within a second fails that delivery;
// once part of a record is out the rest is waited for until the shut-down's
// grace ends, and a record cut short is recorded as partly delivered, the
// next one starting on a line of its own) and
// records the outcome as OutboundDispatched (status 200) or OutboundFailed
// on the event's stream.
class FileAppendSink final : public OutputSink {
 public:
  FileAppendSink(FileAppendConfig config, KindSet kinds, CompiledTemplates templates)
      : config_(std::move(config)), kinds_(std::move(kinds)), templates_(std::move(templates)) {}
  std::string_view name() const override { return kFileAppendType; }
  StartResult start(std::string name, ConnectorContext ctx) override;

 protected:
  std::function<bool(const events::Event&)> admission() const override { return kind_filter(kinds_); }

 private:
  FileAppendConfig config_;
  KindSet kinds_;
  CompiledTemplates templates_;
};

std::expected<std::unique_ptr<OutputSink>, std::string> build_file_append(const config::YamlValue& entry);

namespace detail {
// Whether an output that records its deliveries leaves `e` out: its own
// delivery events, and delivery events that answer a delivery event, so that
// outputs cannot feed each other without end.
bool is_delivery_echo(const events::Event& e, std::string_view sink, std::string_view sink_type);

// The shut-down grace of one output task: `cut()` fires once `grace` has
// passed since `stop` fired, and never before `stop` fired.
class ShutdownGrace {
 public:
  ShutdownGrace(std::stop_token stop, std::chrono::milliseconds grace,
                std::shared_ptr<ShutdownProgress> progress = nullptr);
  ShutdownGrace(const ShutdownGrace&) = delete;
  ShutdownGrace& operator=(const ShutdownGrace&) = delete;
  std::stop_token cut() const { return cut_.get_token(); }
  // Whether the grace has passed (true from the deadline on, also before
  // the watcher has fired `cut`).
  bool over() const;
  // When the grace ends: fixed once `stop` fired, else `grace` from now.
  std::chrono::steady_clock::time_point deadline() const;
  // Counts one step of progress (shut-down reads the steps made after the stop).
  void step() const;
  // The progress shut-down reads (none when not given).
  ShutdownProgress* progress() const { return progress_.get(); }

 private:
  void begin();
  const std::chrono::milliseconds grace_;
  const std::shared_ptr<ShutdownProgress> progress_;
  std::stop_source cut_;
  mutable std::mutex mu_;  // guards deadline_ and watcher_
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  core::Task watcher_;
  // Last, so that it is gone before the watcher is stopped.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Runs `handle` for every event the subscription yields until cancelled or
// the bus is gone; the cancellation is looked at only between events. Once
// cancelled, every event offered until that moment (queued, or missed and
// read back from the store) is still handed to `handle`, which delivers it
// while the grace lasts and records the rest as not delivered; later events
// are not taken. A read-back of that backlog that fails is tried again until
// the grace is over (for one second at least). Once `grace` is over, what is
// left goes to `cancel_all` (when
// given) in batches, so that its records are written together; each event
// handled and each batch after the grace is a step of `grace`.
void receive_loop(events::CatchUpSubscription& sub, std::stop_token stop,
                  const std::function<void(events::SharedEvent)>& handle, const ShutdownGrace* grace = nullptr,
                  const std::function<void(const std::vector<events::SharedEvent>&)>& cancel_all = {});

// Said when the store refuses an output's "cancelled at shut-down" records:
// the output's name, how many, the store's error.
inline constexpr std::string_view kCancelledNotStoredLine =
    "output '{}': {} record(s) of events not delivered at shut-down were not stored: {}\n";

// Records each event of `batch` that the output `name` of `type` admits as
// not delivered ("cancelled at shut-down"), all in one publish; records the
// store refuses are said with kCancelledNotStoredLine.
void record_cancelled(const ConnectorContext& ctx, const std::string& name, std::string_view type,
                      const KindSet& kinds, const std::vector<events::SharedEvent>& batch);
}  // namespace detail

}  // namespace velk::connectors
