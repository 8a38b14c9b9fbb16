// The standard-input and file-read connectors: lines (or a whole file)
// published as inbound messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "config/yaml.hpp"
#include "connectors/connector.hpp"

namespace velk::connectors {

inline constexpr std::string_view kStdinType = "stdin";
inline constexpr std::string_view kFileReadType = "file_read";
inline constexpr std::string_view kFileReadFailedFormat = "file_read '{}': cannot read {}: {}";
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNotARegularFile = "not a regular file";
// Lines longer than this are dropped unless an entry's `max_line_bytes` says
// otherwise; generous, so that a file's long lines (tens of megabytes) still
// pass, while a source without line feeds holds no more than this.
inline constexpr std::uint64_t kDefaultMaxLineBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kMaxLineBytesZero = "max_line_bytes must be at least 1";
// On standard error (the connector's name, its type, the line's number from 1).
inline constexpr std::string_view kLineNotUtf8 = "connector '{}' ({}): line {} is not valid UTF-8: skipped\n";
inline constexpr std::string_view kLineTooLong = "connector '{}' ({}): line {} is longer than {} bytes: dropped\n";
inline constexpr std::string_view kReadingStopped = "connector '{}' ({}): reading stopped: {}\n";
// A line whose rows the store refuses is held: nothing more is read (or
// published) until the store takes it, tried again with waits growing to
// kHeldLineRetryMax. Said once when a line is held and once when the store
// takes it; a stop while one is held says how many lines read are left.
inline constexpr std::string_view kLineNotStored =
    "connector '{}' ({}): line {} was not stored, kept to publish again: {}\n";
inline constexpr std::string_view kLineStoredAgain =
    "connector '{}' ({}): the event store takes rows again: line {} published\n";
inline constexpr std::string_view kLinesLeftAtStop =
    "connector '{}' ({}): {} line(s) read are not published (stopped while the event store refused them)\n";
inline constexpr std::chrono::milliseconds kHeldLineRetryMax{2000};

struct StdinConfig {
  std::optional<std::string> name;
  std::optional<std::string> stream_id;
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
  std::uint64_t max_line_bytes = kDefaultMaxLineBytes;
};

// Reads `fd` (standard input unless told otherwise) line by line. A line
// that is not UTF-8, or longer than `max_line_bytes`, is skipped and said;
// the lines after it are read on. A line the store refuses is held (see
// kLineNotStored). The task ends at end of input, on a read
// error (said), or on cancellation, which wakes a waiting read at once. The
// descriptor is not closed.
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
  std::uint64_t max_line_bytes = kDefaultMaxLineBytes;  // mode lines
};

// Opens its file at start; a source that cannot be opened or is not a
// regular file (a directory, a named pipe, a device) refuses the start.
// Mode whole reads the file at start (content that is not UTF-8 refuses the
// start) and publishes it as one message. Mode lines reads it in the task,
// line by line as stdin does, one message per non-empty line: a line that is
// not UTF-8 or is longer than `max_line_bytes` is skipped and said.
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

// Cuts bytes into lines as they arrive. The search for a line feed goes on
// from where the last one stopped, so a line costs time in proportion to its
// length; a line past `max_bytes` is given up as soon as it passes the bound
// (the rest of it up to its line feed is skipped unread), so no more than
// the bound and the last piece fed are held.
class LineReader {
 public:
  struct Line {
    enum class Kind { Text, NotUtf8, TooLong };
    Kind kind = Kind::Text;
    std::uint64_t number = 0;  // from 1; every line counts, the empty ones too
    std::string text;          // Text: without "\n" and every "\r" before it
  };

  explicit LineReader(std::uint64_t max_bytes) : max_(max_bytes) {}
  void feed(std::string_view bytes);
  // The next line of what was fed, or none until more is fed; call until
  // none after each feed.
  std::optional<Line> next();
  // At the end of the input: the last line, when it has no line feed.
  std::optional<Line> finish();

 private:
  Line make(std::string_view raw);

  std::uint64_t max_;
  std::string buf_;
  std::size_t begin_ = 0;  // where the current line begins in buf_
  std::size_t scan_ = 0;   // where the search for its line feed goes on
  bool skipping_ = false;  // inside a line given up as too long
  std::uint64_t number_ = 0;
};

}  // namespace velk::connectors
