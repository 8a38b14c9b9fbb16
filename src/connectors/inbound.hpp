// The standard-input and file-read connectors: lines (or a whole file)
// published as inbound messages.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "config/yaml.hpp"
#include "connectors/connector.hpp"

namespace velk::connectors {

inline constexpr std::string_view kStdinType = "stdin";
inline constexpr std::string_view kFileReadType = "file_read";
inline constexpr std::string_view kFileReadFailedFormat = "file_read '{}': cannot read {}: {}";
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

struct StdinConfig {
  std::optional<std::string> name;
  std::optional<std::string> stream_id;
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
};

// Reads `fd` (standard input unless told otherwise) line by line. The task
// ends at end of input, on a read error or a line that is not UTF-8, or on
// cancellation, which wakes a waiting read at once. The descriptor is not
// closed.
class StdinConnector final : public Connector {
 public:
  explicit StdinConnector(StdinConfig config, int fd = STDIN_FILENO) : config_(std::move(config)), fd_(fd) {}
  std::string_view name() const override { return kStdinType; }
  StartResult start(std::string name, ConnectorContext ctx) override;
  const StdinConfig& config() const { return config_; }

 private:
  StdinConfig config_;
  int fd_;
};

std::expected<std::unique_ptr<Connector>, std::string> build_stdin(const config::YamlValue& entry, int fd = STDIN_FILENO);

enum class FileReadMode { Lines, Whole };

struct FileReadConfig {
  std::optional<std::string> name;
  std::string path;
  FileReadMode mode = FileReadMode::Lines;
  std::optional<std::string> stream_id;
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
};

// Reads its file once, at start (a failure refuses the start), then
// publishes one message per non-empty line, or the whole text as one.
class FileReadConnector final : public Connector {
 public:
  explicit FileReadConnector(FileReadConfig config) : config_(std::move(config)) {}
  std::string_view name() const override { return kFileReadType; }
  StartResult start(std::string name, ConnectorContext ctx) override;
  const FileReadConfig& config() const { return config_; }

 private:
  FileReadConfig config_;
};

std::expected<std::unique_ptr<Connector>, std::string> build_file_read(const config::YamlValue& entry);

// The lines of a text: split at "\n", every trailing "\r" removed, empty
// lines dropped; a final piece without "\n" counts when not empty.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace velk::connectors
