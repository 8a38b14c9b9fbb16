// JSON-RPC 2.0 client over a pair of byte streams (a child's standard input
// and output): one compact JSON object per line, many requests in flight,
// replies matched by numeric id in any order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/process.hpp"
#include "core/task.hpp"

namespace velk::plugin {

inline constexpr std::string_view kTransportIoFormat = "io error: {}";
inline constexpr std::string_view kTransportSerializeFormat = "serialize error: {}";
inline constexpr std::string_view kTransportClosed = "transport closed";
inline constexpr std::string_view kTransportTimeout = "request timed out";
inline constexpr std::string_view kTransportRpcFormat = "rpc error {}: {}";

struct TransportError {
  enum class Kind { Io, Serialize, Closed, Timeout, Rpc };
  Kind kind = Kind::Closed;
  std::string detail;     // Io: the operating-system error text; Serialize: the writer's error
  std::int64_t code = 0;  // Rpc
  std::string message;    // Rpc

  static TransportError io(const core::OsError& e) { return {Kind::Io, e.message(), 0, {}}; }
  static TransportError serialize(std::string text) { return {Kind::Serialize, std::move(text), 0, {}}; }
  static TransportError closed() { return {Kind::Closed, {}, 0, {}}; }
  static TransportError timeout() { return {Kind::Timeout, {}, 0, {}}; }
  static TransportError rpc(std::int64_t c, std::string m) { return {Kind::Rpc, {}, c, std::move(m)}; }

  std::string display() const;
  bool operator==(const TransportError&) const = default;
};

template <class T> using TransportResult = std::expected<T, TransportError>;

// The result of a reply as the server wrote it: its JSON text, left in the
// reply line it came in (so a large result is not copied), and already
// checked to read as JSON (`core::json::JsonReader::read_json`) without fail.
class ResultText {
 public:
  // No result: the text "null".
  ResultText() = default;
  ResultText(std::string line, std::size_t offset, std::size_t size)
      : line_(std::move(line)), offset_(offset), size_(size) {}

  std::string_view text() const {
    return size_ == 0 ? std::string_view("null") : std::string_view(line_).substr(offset_, size_);
  }
  // The result as a JSON value: members in sorted order, the last of
  // repeated names.
  nlohmann::json to_json() const;

 private:
  std::string line_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// The longest inbound line the reader accepts; a longer one fails the
// transport as a read error does.
inline constexpr std::size_t kMaxInboundLine = 64 * 1024 * 1024;

class JsonRpcTransport {
 public:
  // Takes the sink (child's standard input) and the source (child's standard
  // output) and starts the reader task. The first request id is 1.
  JsonRpcTransport(std::shared_ptr<core::PipeWriter> writer, std::unique_ptr<core::LineReader> reader);
  // Stops the reader task (no reply is delivered any more) and releases the
  // writer; the child's standard input closes when its last holder goes.
  ~JsonRpcTransport();
  JsonRpcTransport(const JsonRpcTransport&) = delete;
  JsonRpcTransport& operator=(const JsonRpcTransport&) = delete;

  // Sends one request and waits at most `timeout` (counted from the end of
  // the write) for its reply: the result value (null when the reply carries
  // none), or Rpc for an error reply, Closed when the reader has stopped
  // (before or while the request waits; nothing is written then), Timeout,
  // Io when the write failed, Serialize when the frame cannot be written.
  // `params` null: the frame has no params member. Callable from many
  // threads at once.
  TransportResult<nlohmann::json> request(std::string_view method, const nlohmann::json* params,
                                          std::chrono::milliseconds timeout);
  // `request` giving the result as its text, for results that are read
  // straight from it (a large tools/list) rather than as a JSON value.
  TransportResult<ResultText> request_text(std::string_view method, const nlohmann::json* params,
                                           std::chrono::milliseconds timeout);
  // Writes one notification frame.
  TransportResult<void> notify(std::string_view method, const nlohmann::json* params);

  // Closes the sink (the child's standard input), so that a server that
  // stops at end of input can leave by itself; later writes fail with Io.
  void close_writer();
  // Whether the reader has stopped (end of source, read error, a line over
  // the limit). From then on every request fails at once with Closed.
  bool reader_stopped() const;

 private:
  struct Shared;
  static void read_loop(const std::shared_ptr<Shared>& shared, core::LineReader& reader, std::stop_token stop);
  TransportResult<void> write_frame(const std::string& frame);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<core::PipeWriter> writer_;
  std::atomic<std::uint64_t> next_id_{1};
  std::unique_ptr<core::LineReader> reader_;
  core::Task reader_task_;  // last: stopped and joined first
};

}  // namespace velk::plugin
