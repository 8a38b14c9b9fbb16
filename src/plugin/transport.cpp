#include "plugin/transport.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json/reader.hpp"
#include "core/oneshot.hpp"
#include "core/utf8.hpp"

namespace velk::plugin {

using nlohmann::json;

std::string TransportError::display() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format(fmt::runtime(kTransportIoFormat), detail);
    case Kind::Serialize:
      return fmt::format(fmt::runtime(kTransportSerializeFormat), detail);
    case Kind::Closed:
      return std::string(kTransportClosed);
    case Kind::Timeout:
      return std::string(kTransportTimeout);
    case Kind::Rpc:
      return fmt::format(fmt::runtime(kTransportRpcFormat), code, message);
  }
  return {};
}

json ResultText::to_json() const {
  json out;
  core::json::JsonReader r(text());
  // Checked when the line was read: this read does not fail.
  if (!r.read_json(out)) return json();
  return out;
}

using Reply = TransportResult<ResultText>;
using Slot = core::OneShot<Reply>;

struct JsonRpcTransport::Shared {
  std::mutex pending_mu;  // guards pending and reader_stopped
  std::unordered_map<std::uint64_t, Slot::Sender> pending;
  bool reader_stopped = false;  // under pending_mu
  std::mutex writer_mu;  // guards the child's input: held for one whole frame

  std::optional<Slot::Sender> take(std::uint64_t id) {
    std::lock_guard lock(pending_mu);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    Slot::Sender s = std::move(it->second);
    pending.erase(it);
    return s;
  }

  // Completes every waiting request with Closed, and every later one too.
  void fail_pending() {
    std::unordered_map<std::uint64_t, Slot::Sender> taken;
    {
      std::lock_guard lock(pending_mu);
      reader_stopped = true;
      taken.swap(pending);
    }
    for (auto& [id, sender] : taken) sender.send(std::unexpected(TransportError::closed()));
  }
};

namespace {

constexpr std::size_t kFrameCapacity = 128;

// Unicode White_Space characters (both ends are trimmed of them).
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character starting at byte `i` of valid UTF-8 `s`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = core::utf8_char_len(static_cast<unsigned char>(s[0]));
    if (!is_unicode_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(decode_at(s, start, s.size() - start))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

struct RpcErrorObject {
  std::int64_t code = 0;
  std::string message;
};

struct Frame {
  std::optional<std::uint64_t> id;
  // Where the result's text lies in the line; size 0 when absent or null.
  std::size_t result_offset = 0;
  std::size_t result_size = 0;
  std::optional<RpcErrorObject> error;
  bool has_method = false;
};

constexpr std::string_view kFrameFields[] = {"id", "result", "error", "method"};
constexpr std::string_view kErrorFields[] = {"code", "message", "data"};

bool may_be_absent_all(std::size_t, const void*) { return true; }
bool error_data_optional(std::size_t i, const void*) { return i == 2; }

core::json::ReadResult<void> read_error_object(core::json::JsonReader& r, RpcErrorObject& out) {
  core::json::RecordShape shape{kErrorFields, "struct InboundRpcError", false, error_data_optional, nullptr};
  return core::json::read_record(r, shape, [&](std::size_t i) -> core::json::ReadResult<void> {
    if (i == 0) {
      auto v = r.read_i64();
      if (!v) return std::unexpected(v.error());
      out.code = *v;
      return {};
    }
    if (i == 1) {
      auto v = r.read_string();
      if (!v) return std::unexpected(v.error());
      out.message = std::move(*v);
      return {};
    }
    // Checked as it would be read, but not kept: "data" may be any size.
    return r.check_value();
  });
}

// One trimmed inbound line as a frame; none when it is not one. The result
// is checked where it lies, not read: its place is given relative to `text`.
std::optional<Frame> parse_frame(std::string_view text) {
  core::json::JsonReader r(text);
  Frame f;
  core::json::RecordShape shape{kFrameFields, "struct InboundFrame", false, may_be_absent_all, nullptr};
  if (r.peek() != '{') return std::nullopt;
  auto ok = core::json::read_record(r, shape, [&](std::size_t i) -> core::json::ReadResult<void> {
    auto null = r.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return {};
    switch (i) {
      case 0: {
        auto v = r.read_unsigned(core::kExpectU64, UINT64_MAX);
        if (!v) return std::unexpected(v.error());
        f.id = *v;
        return {};
      }
      case 1: {
        r.peek();
        const std::size_t start = r.offset();
        if (auto okk = r.check_value(); !okk) return okk;
        f.result_offset = start;
        f.result_size = r.offset() - start;
        return {};
      }
      case 2: {
        RpcErrorObject e;
        if (auto okk = read_error_object(r, e); !okk) return okk;
        f.error = std::move(e);
        return {};
      }
      default: {
        // Only its presence matters: a string, checked but not kept.
        if (r.peek() != '"') return std::unexpected(r.invalid_type_here(core::kExpectString));
        if (auto okk = r.check_value(); !okk) return okk;
        f.has_method = true;
        return {};
      }
    }
  });
  if (!ok || !r.finish()) return std::nullopt;
  return f;
}

std::string build_frame(const std::uint64_t* id, std::string_view method, const json* params) {
  std::string out;
  out.reserve(kFrameCapacity);
  out += R"({"jsonrpc":"2.0")";
  if (id) out += fmt::format(R"(,"id":{})", *id);
  out += R"(,"method":)";
  out += json(std::string(method)).dump();
  if (params) {
    out += R"(,"params":)";
    out += params->dump();
  }
  out += "}\n";
  return out;
}

}  // namespace

JsonRpcTransport::JsonRpcTransport(std::shared_ptr<core::PipeWriter> writer, std::unique_ptr<core::LineReader> reader)
    : shared_(std::make_shared<Shared>()), writer_(std::move(writer)), reader_(std::move(reader)) {
  reader_task_ = core::Task([shared = shared_, reader = reader_.get()](std::stop_token stop) {
    read_loop(shared, *reader, stop);
  });
}

JsonRpcTransport::~JsonRpcTransport() {
  reader_task_.request_stop();
  reader_task_.join();
}

void JsonRpcTransport::read_loop(const std::shared_ptr<Shared>& shared, core::LineReader& reader,
                                 std::stop_token stop) {
  for (;;) {
    auto line = reader.read_line(stop);
    if (line.status == core::ReadStatus::Stopped) return;  // dropped: nothing more is delivered
    // End of source, a read error, a line over the limit or one that is not
    // UTF-8: the reader stops and takes every waiting request with it.
    if (line.status != core::ReadStatus::Line || !core::is_valid_utf8(line.line)) {
      shared->fail_pending();
      return;
    }
    std::string_view text = trim_unicode(line.line);
    if (text.empty()) continue;
    auto frame = parse_frame(text);
    if (!frame || frame->has_method || !frame->id) continue;
    auto slot = shared->take(*frame->id);
    if (!slot) continue;
    if (frame->error) {
      slot->send(std::unexpected(TransportError::rpc(frame->error->code, std::move(frame->error->message))));
    } else if (frame->result_size == 0) {
      slot->send(ResultText());
    } else {
      // The line itself goes to the requester, with the result's place in it.
      const std::size_t offset = static_cast<std::size_t>(text.data() - line.line.data()) + frame->result_offset;
      slot->send(ResultText(std::move(line.line), offset, frame->result_size));
    }
  }
}

TransportResult<void> JsonRpcTransport::write_frame(const std::string& frame) {
  std::lock_guard lock(shared_->writer_mu);
  if (auto ok = writer_->write_all(frame); !ok) return std::unexpected(TransportError::io(ok.error()));
  return {};
}

TransportResult<json> JsonRpcTransport::request(std::string_view method, const json* params,
                                                std::chrono::milliseconds timeout) {
  auto reply = request_text(method, params, timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->to_json();
}

TransportResult<ResultText> JsonRpcTransport::request_text(std::string_view method, const json* params,
                                                           std::chrono::milliseconds timeout) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto [sender, receiver] = Slot::make();
  {
    std::lock_guard lock(shared_->pending_mu);
    // Nobody would ever read the reply: fail now rather than at the deadline.
    if (shared_->reader_stopped) return std::unexpected(TransportError::closed());
    shared_->pending.insert_or_assign(id, std::move(sender));
  }
  std::string frame;
  try {
    frame = build_frame(&id, method, params);
  } catch (const json::exception& e) {
    shared_->take(id);
    return std::unexpected(TransportError::serialize(e.what()));
  }
  if (auto ok = write_frame(frame); !ok) {
    shared_->take(id);
    return std::unexpected(ok.error());
  }
  if (auto reply = receiver.recv({}, timeout)) return std::move(*reply);
  // No reply in time, or the sending end went away. When the entry is still
  // pending this was the deadline; otherwise the reader or fail_pending took
  // it and is about to deliver (or drop) it.
  if (shared_->take(id)) return std::unexpected(TransportError::timeout());
  if (auto reply = receiver.recv()) return std::move(*reply);
  return std::unexpected(TransportError::closed());
}

TransportResult<void> JsonRpcTransport::notify(std::string_view method, const json* params) {
  if (reader_stopped()) return std::unexpected(TransportError::closed());
  std::string frame;
  try {
    frame = build_frame(nullptr, method, params);
  } catch (const json::exception& e) {
    return std::unexpected(TransportError::serialize(e.what()));
  }
  return write_frame(frame);
}

void JsonRpcTransport::close_writer() {
  std::lock_guard lock(shared_->writer_mu);
  writer_->close();
}

bool JsonRpcTransport::reader_stopped() const {
  std::lock_guard lock(shared_->pending_mu);
  return shared_->reader_stopped;
}

}  // namespace velk::plugin
