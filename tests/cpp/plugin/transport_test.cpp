// The transport against a peer played by the test over two pipes.
#include "plugin/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>

#include <fmt/format.h>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/signals.hpp"

namespace velk::plugin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Members are destroyed in reverse order, so the sending end closes first and the transport's
// reader meets the end of its source before the transport itself goes.
struct Peer {
  std::unique_ptr<JsonRpcTransport> transport;
  std::unique_ptr<core::LineReader> frames;  // what the transport wrote
  core::UniqueFd to_transport;               // what the transport reads
  core::UniqueFd frames_fd_keep;

  // `out` carries frames from the transport to the test, and `in` carries replies the other way.
  // SIGPIPE is ignored so that a write to a closed pipe comes back as an error instead of ending
  // the process.
  Peer() {
    core::ignore_sigpipe();
    int out[2], in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    frames = std::make_unique<core::LineReader>(core::UniqueFd(out[0]));
    to_transport.reset(in[1]);
    transport = std::make_unique<JsonRpcTransport>(std::make_shared<core::PipeWriter>(core::UniqueFd(out[1])),
                                                   std::make_unique<core::LineReader>(core::UniqueFd(in[0])));
  }

  // Blocks until a whole line has arrived. Tests also use it to wait until a request is on the
  // wire before they answer it.
  std::string next_frame() { return frames->read_line().line; }
  // Whether the transport wrote anything within `wait`.
  bool frame_pending(std::chrono::milliseconds wait) {
    pollfd p{frames->fd(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // One write must take everything. For a reply larger than the pipe's buffer it blocks until the
  // transport's reader has made room.
  void send(std::string_view raw) { ASSERT_EQ(::write(to_transport.get(), raw.data(), raw.size()), (ssize_t)raw.size()); }

  // A request blocks its caller until the reply or the deadline, so it runs on a thread of its own
  // while the test plays the server. Method and params are captured by copy because the caller's
  // arguments may be gone by then.
  std::future<TransportResult<json>> request_async(std::string method, std::optional<json> params,
                                                   std::chrono::milliseconds timeout = 10s) {
    return std::async(std::launch::async, [this, method, params, timeout] {
      return transport->request(method, params ? &*params : nullptr, timeout);
    });
  }
};

TEST(JsonRpcTransport, FramesCarryCountingIdsAndParamsOnlyWhenGiven) {
  Peer p;
  auto first = p.request_async("tools/list", std::nullopt);
  EXPECT_EQ(p.next_frame(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // Spaces before the object and a carriage return before the newline are accepted.
  p.send("  {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":[1,2]}}\r\n");
  EXPECT_EQ(first.get().value(), json::parse(R"({"a":[1,2]})"));

  auto second = p.request_async("m", json{{"z", 1}, {"a", nullptr}});
  // Object keys are written in sorted order, whatever order they were given in, and a null member
  // is still sent.
  EXPECT_EQ(p.next_frame(), R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":null,"z":1}})");
  p.send("{\"id\":2,\"result\":true}\n");
  EXPECT_EQ(second.get().value(), json(true));

  // The result as the server wrote it, for readers of the text.
  auto text = std::async(std::launch::async, [&] { return p.transport->request_text("t", nullptr, 10s); });
  p.next_frame();
  p.send("{\"id\":3,\"result\": { \"b\" : [1, 2],\"a\":0 } }\n");
  // The text keeps the server's spacing and member order, which parsing and writing it again would
  // lose.
  EXPECT_EQ(text.get().value().text(), R"({ "b" : [1, 2],"a":0 })");

  // A notification has no id and waits for no reply, so the call can run on this thread.
  ASSERT_TRUE(p.transport->notify("notifications/initialized", nullptr));
  EXPECT_EQ(p.next_frame(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// A dropped line is not reported to the caller; it shows only as the request running into its
// deadline. Each case has its own peer, so the request's id is 1 in all of them.
TEST(JsonRpcTransport, ReplyLinesAreMatchedOrDropped) {
  struct Case {
    const char* name;
    std::string lines;  // sent before the request's deadline (300 ms)
    // A JSON null is a value here, unlike an empty optional, which means that the case expects an
    // error.
    std::optional<json> value;
    std::optional<TransportError> error;
  } cases[] = {
      {"blank and space lines skipped", "\n   \n\t\r\n{\"id\":1,\"result\":7}\n", json(7), {}},
      {"result null", "{\"id\":1,\"result\":null}\n", json(nullptr), {}},
      {"neither result nor error", "{\"jsonrpc\":\"2.0\",\"id\":1}\n", json(nullptr), {}},
      {"null id and error count as absent", "{\"id\":null,\"result\":1}\n{\"id\":1,\"error\":null,\"result\":2}\n",
       json(2), {}},
      {"error wins over result", "{\"id\":1,\"result\":5,\"error\":{\"code\":-32001,\"message\":\"boom\",\"data\":[1]}}\n",
       {}, TransportError::rpc(-32001, "boom")},
      {"garbage passed over", "not json\n[1,2]\n{\"id\":1,\"result\":}\n\"x\"\n{\"id\":1,\"result\":3}\n", json(3), {}},
      {"string id dropped", "{\"id\":\"1\",\"result\":1}\n", {}, TransportError::timeout()},
      {"negative id dropped", "{\"id\":-1,\"result\":1}\n", {}, TransportError::timeout()},
      {"fractional id dropped", "{\"id\":1.5,\"result\":1}\n", {}, TransportError::timeout()},
      {"repeated member dropped", "{\"id\":1,\"id\":1,\"result\":1}\n", {}, TransportError::timeout()},
      {"unknown id dropped", "{\"id\":99,\"result\":1}\n", {}, TransportError::timeout()},
      {"error without code dropped", "{\"id\":1,\"error\":{\"message\":\"m\"}}\n", {}, TransportError::timeout()},
      {"trailing text dropped", "{\"id\":1,\"result\":1} x\n", {}, TransportError::timeout()},
      // A result is checked as a JSON value reads, where it lies in the line.
      {"lone surrogate dropped", "{\"id\":1,\"result\":[\"\\udc00\"]}\n", {}, TransportError::timeout()},
      {"number out of range dropped", "{\"id\":1,\"result\":{\"n\":1e400}}\n", {}, TransportError::timeout()},
      {"nesting over the limit dropped",
       "{\"id\":1,\"result\":" + std::string(200, '[') + std::string(200, ']') + "}\n", {}, TransportError::timeout()},
      {"long result with a repeated member",
       "{\"id\":1,\"result\":{\"k\":1, \"k\" : \"" + std::string(300000, 'v') + "\"}}\n",
       json{{"k", std::string(300000, 'v')}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    auto f = p.request_async("m", std::nullopt, 300ms);
    // The request must be written before the reply goes out, or id 1 might not be waiting yet.
    p.next_frame();
    p.send(c.lines);
    auto r = f.get();
    if (c.value) {
      ASSERT_TRUE(r) << r.error().display();
      // A repeated member is treated by its place: a second top-level "id" drops the line, while
      // inside the result the last "k" wins.
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  EXPECT_EQ(TransportError::rpc(-32001, "boom").display(), "rpc error -32001: boom");
  EXPECT_EQ(TransportError::timeout().display(), "request timed out");
}

TEST(JsonRpcTransport, ServerRequestsGetNoAnswerAndLateRepliesAreDropped) {
  Peer p;
  auto f = p.request_async("slow", std::nullopt, 200ms);
  p.next_frame();
  // The id equals that of the waiting request, but the "method" member makes this a request, so it
  // must not settle the wait.
  p.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");  // a request of the server's own
  EXPECT_EQ(f.get().error(), TransportError::timeout());
  EXPECT_FALSE(p.frame_pending(50ms)) << "nothing was written back";

  p.send("{\"id\":1,\"result\":\"late\"}\n");  // after the deadline
  // Ids are not reused after a time-out: this request gets 2, so the late reply to 1 cannot be
  // taken for its answer.
  auto g = p.request_async("next", std::nullopt);
  EXPECT_EQ(p.next_frame(), R"({"jsonrpc":"2.0","id":2,"method":"next"})");
  p.send("{\"id\":2,\"result\":\"mine\"}\n");
  EXPECT_EQ(g.get().value(), json("mine"));
}

// The eight calls run on separate threads, so their frames may arrive in any order. Each frame's
// id is therefore mapped to the `i` it carries.
TEST(JsonRpcTransport, ConcurrentRequestsReceiveTheirOwnRepliesInAnyOrder) {
  Peer p;
  std::vector<std::future<TransportResult<json>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(p.request_async("m", json{{"i", i}}));
  std::map<std::uint64_t, int> by_id;
  for (int i = 0; i < 8; ++i) {
    auto frame = json::parse(p.next_frame());
    by_id[frame["id"].get<std::uint64_t>()] = frame["params"]["i"].get<int>();
  }
  ASSERT_EQ(by_id.size(), 8u) << "distinct ids";
  for (auto it = by_id.rbegin(); it != by_id.rend(); ++it)  // reverse order
    p.send(fmt::format("{{\"id\":{},\"result\":{}}}\n", it->first, it->second * 10));
  // The server replied with ten times each frame's own `i`, so a reply handed to the wrong caller
  // would show as a wrong number.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[i].get().value(), json(i * 10));
}

TEST(JsonRpcTransport, EndOfSourceOrBadUtf8FailsWaitingRequestsAtOnce) {
  for (bool bad_utf8 : {false, true}) {
    Peer p;
    auto a = p.request_async("a", std::nullopt, 60s);
    auto b = p.request_async("b", std::nullopt, 60s);
    // Both frames are read first, so both requests are surely waiting when the source fails.
    p.next_frame();
    p.next_frame();
    const auto start = std::chrono::steady_clock::now();
    if (bad_utf8)
      p.send("{\"id\":1,\"result\":\"\xff\"}\n");
    else
      p.to_transport.reset();
    // One bad byte ends the whole connection, not just the reply it stands in, so both requests
    // fail.
    EXPECT_EQ(a.get().error(), TransportError::closed());
    EXPECT_EQ(b.get().error(), TransportError::closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "not at the deadline";
    EXPECT_EQ(TransportError::closed().display(), "transport closed");
  }
}

TEST(JsonRpcTransport, RequestsAfterTheReaderStoppedFailAtOnceWithoutAWrite) {
  Peer p;
  p.to_transport.reset();
  // The reader notices the closed pipe on its own time, so this waits up to two seconds (200 x 10
  // ms) for it to stop.
  for (int i = 0; i < 200 && !p.transport->reader_stopped(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(p.transport->reader_stopped());
  // A deadline of an hour: waiting for it would fail the test by time-out.
  EXPECT_EQ(p.transport->request("late", nullptr, 3600s).error(), TransportError::closed());
  EXPECT_EQ(p.transport->notify("n", nullptr).error(), TransportError::closed());
  EXPECT_FALSE(p.frame_pending(100ms));
}

TEST(JsonRpcTransport, ALineOverTheLimitStopsTheReader) {
  core::ignore_sigpipe();
  int out[2], in[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  core::LineReader frames{core::UniqueFd(out[0])};
  core::UniqueFd to_transport(in[1]);
  // Built by hand instead of through Peer, to give the line reader a limit of 64 bytes.
  JsonRpcTransport t(std::make_shared<core::PipeWriter>(core::UniqueFd(out[1])),
                     std::make_unique<core::LineReader>(core::UniqueFd(in[0]), 64));
  auto waiting = std::async(std::launch::async, [&] { return t.request("a", nullptr, 3600s); });
  frames.read_line();
  // The line is 120 bytes without its newline, well over the limit, though it would otherwise be a
  // valid reply to the waiting request.
  const std::string line = R"({"id":1,"result":")" + std::string(100, 'x') + "\"}\n";
  ASSERT_EQ(::write(to_transport.get(), line.data(), line.size()), (ssize_t)line.size());
  EXPECT_EQ(waiting.get().error(), TransportError::closed());
  EXPECT_TRUE(t.reader_stopped());
  EXPECT_EQ(kMaxInboundLine, 64u * 1024 * 1024);
}

TEST(JsonRpcTransport, WriteAndSerializeFailures) {
  Peer p;
  // Closing the only read end makes the next write fail with EPIPE, which is error 32.
  p.frames.reset();  // nobody reads the sink any more
  auto r = p.transport->request("m", nullptr, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io error: Broken pipe (os error 32)");
  EXPECT_EQ(p.transport->notify("n", nullptr).error().kind, TransportError::Kind::Io);

  Peer q;
  // These bytes are not UTF-8, so the JSON library refuses to write the string out. The failure
  // must come back as an error value instead of an exception.
  json bad = std::string("\xff\xfe");
  auto s = q.transport->request("m", &bad, 1s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, TransportError::Kind::Serialize);
  EXPECT_TRUE(s.error().display().starts_with("serialize error: ")) << s.error().display();
}

}  // namespace
}  // namespace velk::plugin
