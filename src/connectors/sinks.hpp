// The standard-output and file-append outputs: each admitted event rendered
// through the entry's template and written out.
#pragma once

#include <expected>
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
inline constexpr std::uint16_t kFileAppendStatus = 200;

struct StdoutConfig {
  std::optional<std::string> name;
  std::vector<std::string> on;
  std::string template_source;
  bool newline = true;
};

// Prints each admitted event's rendered text; publishes nothing. An event
// that fails to render is skipped; write failures are ignored.
class StdoutSink final : public OutputSink {
 public:
  StdoutSink(StdoutConfig config, KindSet kinds, CompiledTemplates templates, int fd = STDOUT_FILENO)
      : config_(std::move(config)), kinds_(std::move(kinds)), templates_(std::move(templates)), fd_(fd) {}
  std::string_view name() const override { return kStdoutType; }
  StartResult start(std::string name, ConnectorContext ctx) override;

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
// every event) and records the outcome as OutboundDispatched (status 200) or
// OutboundFailed on the event's stream.
class FileAppendSink final : public OutputSink {
 public:
  FileAppendSink(FileAppendConfig config, KindSet kinds, CompiledTemplates templates)
      : config_(std::move(config)), kinds_(std::move(kinds)), templates_(std::move(templates)) {}
  std::string_view name() const override { return kFileAppendType; }
  StartResult start(std::string name, ConnectorContext ctx) override;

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
// Runs `handle` for every event the subscription yields until cancelled or
// the bus is gone; the cancellation is looked at only between events.
void receive_loop(events::Subscription& sub, std::stop_token stop,
                  const std::function<void(const events::Event&)>& handle);
}  // namespace detail

}  // namespace velk::connectors
