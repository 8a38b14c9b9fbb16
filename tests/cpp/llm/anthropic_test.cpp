/*
 * Drives AnthropicProvider against a scripted HTTP server and compares exact text in both
 * directions: the JSON body it sends, and the message, usage or error it makes of a reply. A test
 * first queues replies or sets a default one, then calls chat, then inspects the result or the
 * request the server recorded. Queued replies are used up in order, so pushes and chat calls must
 * line up. The check of the debug description needs no server and stands outside the fixture.
 */
#include <thread>

#include "llm/anthropic.hpp"
#include "provider_test_util.hpp"

using namespace std::chrono_literals;
using velk::core::HttpErrorKind;
using velk::llm::AnthropicProvider;
using velk::llm::ChatRequest;
using velk::events::ContentPart;
using velk::llm::LlmError;
using velk::events::Message;
using velk::events::ToolCallInfo;
using velk::llm::testing::image_part_message;
using velk::llm::testing::kKeySecret;
using velk::llm::testing::ProviderTest;
using velk::llm::testing::read_file_tool;
using velk::testing::ScriptedReply;

namespace {

// Used where only the request matters, so it just has to parse. The reader needs `content`,
// `model` and `usage`; replies further down succeed without `id`, `type`, `role` or `stop_reason`.
constexpr const char* kPlainReply =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"ok"}],)"
    R"("stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";

class AnthropicTest : public ProviderTest {
 protected:
  // base_url() already ends in /v1, since a request made through here arrives at /v1/messages.
  // server_.base_url() lacks that part, so a test that builds its provider by hand has to add it.
  AnthropicProvider provider(std::string model = "claude-x", std::string key = kKeySecret) {
    return AnthropicProvider(base_url(), std::move(key), std::move(model));
  }
};

// The expected literal is held against both request_body and the bytes that reached the server, so
// key order, spacing, escapes and number format all count. System text moves to the top-level
// `system` field wherever it stood in the list. Text parts of a multimodal user message are joined
// with a newline, and a message holding only an image becomes an empty string.
TEST_F(AnthropicTest, RequestBodiesAreSentByteForByte) {
  struct Case {
    const char* name;
    std::string model;
    // Filled by position: messages, tools, temperature, token limit. An unset temperature is left
    // out of the body, while an unset limit is written as 4096.
    ChatRequest request;
    std::string body;
  };
  // Tool arguments come in as text and go out as JSON under `input`. Text that is not exactly one
  // JSON value becomes {}: `not-json`, the empty string, and `{} {}` with its second value. Valid
  // text is rewritten, so t4 loses its spaces and gets `a` before `z`, while t3 stays an array. An
  // assistant message with no text gets no text block, but one with empty text gets a block
  // holding "". The float 0.7f must print as 0.7, not as the 0.699999988 that widening to double
  // would show.
  const std::vector<Case> cases = {
      {"only the last system text is sent; default token limit",
       "claude-x",
       {{Message::system("A"), Message::user("hi"), Message::system("B")}, {}, std::nullopt, std::nullopt},
       R"({"model":"claude-x","max_tokens":4096,"system":"B","messages":[{"role":"user","content":"hi"}]})"},
      {"no system message, multimodal user, escapes",
       "claude-x",
       {{image_part_message({"a", "b"}),
         Message::user_multimodal({ContentPart::image_base64("image/png", "AAAA")}),
         Message::user("tab\there \"q\" \x1f")},
        {},
        std::nullopt,
        1024},
       R"({"model":"claude-x","max_tokens":1024,"messages":[{"role":"user","content":"a\nb"},)"
       R"({"role":"user","content":""},{"role":"user","content":"tab\there \"q\" \u001f"}]})"},
      {"assistant blocks, arguments as input, one message per tool result, tools and temperature",
       "claude-x",
       {{Message::user("go"),
         Message::assistant("Looking.", {ToolCallInfo{"t1", "read_file", R"({"path":"x"})"}}),
         Message::assistant(std::nullopt, {ToolCallInfo{"t2", "a", "not-json"},
                                           ToolCallInfo{"t3", "b", "[1,2]"},
                                           ToolCallInfo{"t4", "c", R"( {"z":1,"a":[true,null]} )"},
                                           ToolCallInfo{"t5", "d", ""},
                                           ToolCallInfo{"t6", "e", "{} {}"}}),
         Message::tool_result("t2", "r2"), Message::tool_result("t3", "r3"),
         Message::assistant(std::nullopt, {}), Message::assistant("", {})},
        {read_file_tool()},
        0.7f,
        std::nullopt},
       R"({"model":"claude-x","max_tokens":4096,"messages":[{"role":"user","content":"go"},)"
       R"({"role":"assistant","content":[{"type":"text","text":"Looking."},)"
       R"({"type":"tool_use","id":"t1","name":"read_file","input":{"path":"x"}}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"a","input":{}},)"
       R"({"type":"tool_use","id":"t3","name":"b","input":[1,2]},)"
       R"({"type":"tool_use","id":"t4","name":"c","input":{"a":[true,null],"z":1}},)"
       R"({"type":"tool_use","id":"t5","name":"d","input":{}},{"type":"tool_use","id":"t6","name":"e","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"r2"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t3","content":"r3"}]},)"
       R"({"role":"assistant","content":[]},{"role":"assistant","content":[{"type":"text","text":""}]}],)"
       R"("tools":[{"name":"read_file","description":"Read a file",)"
       R"("input_schema":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}}],)"
       R"("temperature":0.7})"},
      {"no reasoning-model rule here",
       "o1-preview",
       {{Message::user("x")}, {}, 0.5f, 64},
       R"({"model":"o1-preview","max_tokens":64,"messages":[{"role":"user","content":"x"}],"temperature":0.5})"},
  };
  server_.set_default({200, kPlainReply});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = provider(c.model);
    EXPECT_EQ(p.request_body(c.request), c.body);
    // The server keeps its record across the loop, so the count taken before the call is the index
    // of the request this case is about to send: 0 for the first case, 2 for the third.
    std::size_t before = server_.request_count();
    ASSERT_TRUE(p.chat(c.request));
    auto got = server_.received().at(before);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/v1/messages");
    EXPECT_EQ(got.header("content-type"), "application/json");
    EXPECT_EQ(got.header("x-api-key"), kKeySecret);
    EXPECT_EQ(got.header("anthropic-version"), "2023-06-01");
    // The key travels in x-api-key alone; a bearer header beside it would fail here.
    EXPECT_FALSE(got.header("authorization"));
  }
}

TEST_F(AnthropicTest, EmptyKeyIsStillSent) {
  server_.set_default({200, kPlainReply});
  ASSERT_TRUE(provider("claude-x", "").chat({{Message::user("x")}, {}, {}, {}}));
  // The stand-in drops empty header values; the exchange itself is the check
  // that an empty key makes a valid request.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(AnthropicTest, RepliesBecomeAssistantMessagesWithUsage) {
  // This reply mixes what is kept with what is dropped. The text blocks join without a separator,
  // "ab" and "cd" giving "abcd", even though a tool call stands between them. The tool_result
  // block and the cache count leave no trace. Inputs are written back as text with keys sorted at
  // each depth, so `z` holding b, a comes after `path` and holds a, b. A null input becomes the
  // text "null", not "{}".
  server_.push({200, R"({"model":"claude-x-1","content":[
      {"type":"text","text":"ab"},
      {"input":{"z":{"b":2,"a":1},"path":"x"},"type":"tool_use","id":"tu_1","name":"read_file"},
      {"type":"tool_result","tool_use_id":"old","content":"ignored"},
      {"type":"text","text":"cd"},
      {"type":"tool_use","id":"tu_2","name":"noop","input":null}],
      "usage":{"input_tokens":11,"output_tokens":7,"cache_read_input_tokens":0}})"});
  server_.push({200, R"({"model":"m","content":[],"usage":{"input_tokens":1,"output_tokens":0}})"});
  server_.push({200, R"({"model":"m","content":[{"type":"tool_use","id":"i","name":"n","input":{}}],"usage":{"input_tokens":1,"output_tokens":2}})"});
  server_.push({200, R"({"model":"m","content":[{"type":"text","text":""}],"usage":{"input_tokens":1,"output_tokens":2}})"});

  auto p = provider();
  ChatRequest req{{Message::user("x")}, {}, {}, {}};
  auto first = p.chat(req);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->model, "claude-x-1");
  EXPECT_EQ(first->message,
            Message::assistant("abcd", {ToolCallInfo{"tu_1", "read_file", R"({"path":"x","z":{"a":1,"b":2}})"},
                                        ToolCallInfo{"tu_2", "noop", "null"}}));
  EXPECT_EQ(first->usage.input_tokens, 11u);
  EXPECT_EQ(first->usage.output_tokens, 7u);

  auto empty = p.chat(req);
  ASSERT_TRUE(empty);
  // Without a text block the message has no text at all. The last reply does have one, though
  // empty, and must give "" instead; the request writer treats the two differently, so they must
  // not be merged.
  EXPECT_EQ(empty->message, Message::assistant(std::nullopt, {}));

  auto only_call = p.chat(req);
  ASSERT_TRUE(only_call);
  EXPECT_EQ(only_call->message, Message::assistant(std::nullopt, {ToolCallInfo{"i", "n", "{}"}}));

  auto empty_text = p.chat(req);
  ASSERT_TRUE(empty_text);
  EXPECT_EQ(empty_text->message, Message::assistant("", {}));
}

TEST_F(AnthropicTest, AFailedCallSaysWhereItWentAndWhatCameBack) {
  server_.push({404, R"({"type":"error"})"});
  // Built by hand because the trailing slash is the point: "/v1/" plus "/messages" gives
  // "/v1//messages", which is sent unchanged and explained in the error.
  auto r = AnthropicProvider(server_.base_url() + "/v1/", std::string(kKeySecret), "m")
               .chat({{Message::user("x")}, {}, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), R"(API error (status 404): {"type":"error"}; POST )" + server_.base_url() +
                                     R"(/v1//messages answered 404 (application/json); the base_url ends in "/", )"
                                     R"(which is kept, so the path has "//": write the base_url without it)");
  // A success status with a body that is not JSON. The parse error alone would not show what came
  // back, so the display adds the content type and the body; the 404 above already has its body in
  // the message and does not repeat it.
  server_.push({200, "<html>hi</html>", "text/html"});
  r = provider().chat({{Message::user("x")}, {}, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "serialization error: expected value at line 1 column 1; POST " + base_url() +
                                     "/messages answered 200 (text/html): <html>hi</html>");
}

TEST_F(AnthropicTest, FailuresGiveTheirTextsWithoutKey) {
  struct Case {
    ScriptedReply reply;
    std::string display;
  };
  // The columns expected below depend on the length of this text, 44 characters. With
  // `{"model":"m",` (13) before it and the closing brace after it, the missing `content` is
  // reported at column 58.
  const std::string usage = R"("usage":{"input_tokens":1,"output_tokens":1})";
  // The content list holding `block`, then model and usage.
  auto with_block = [&](const std::string& block) {
    // The prefix is 12 characters, so a block starts at column 13. Changing it shifts the column
    // in every case built here: `{"text":"x"}` is 12 long, and its missing `type` is reported at
    // 24.
    return R"({"content":[)" + block + R"(],"model":"m",)" + usage + "}";
  };
  // A bad or repeated `type` is reported where it stands, but faults in a block's other members
  // are reported at the block's end: the 5 in `{"text":5,"type":"text"}` gives column 36, its
  // closing brace. The token count 4294967296 is one more than 32 bits hold. In the deep input the
  // first bracket is at column 60, with the reply, the list and the block already open; the 125th
  // bracket, at column 184, would be level 128 and is refused.
  const std::vector<Case> cases = {
      {{529, R"({"type":"error","error":{"type":"overloaded_error"}})"},
       R"(API error (status 529): {"type":"error","error":{"type":"overloaded_error"}})"},
      {{400, "bad \xff request", "text/plain"}, "API error (status 400): bad \xef\xbf\xbd request"},
      // Malformed JSON and trailing text.
      {{200, "{\"model\":\"m\",\"content\":[]," + usage + "}{}"},
       "serialization error: trailing characters at line 1 column 72"},
      {{200, R"({"model":"m","content":[{"type":"text","text":"a"})"},
       "serialization error: EOF while parsing a list at line 1 column 50"},
      {{200, "{\"model\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"a\x01\"}]}"},
       "serialization error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 49"},
      // The reply record.
      {{200, R"({"model":"m","content":[]})"}, "serialization error: missing field `usage` at line 1 column 26"},
      {{200, R"({"model":"m","content":[],"usage":null})"},
       "serialization error: invalid type: null, expected struct AnthUsage at line 1 column 38"},
      {{200, R"({"model":"m",)" + usage + "}"}, "serialization error: missing field `content` at line 1 column 58"},
      {{200, R"({"content":[],)" + usage + "}"}, "serialization error: missing field `model` at line 1 column 59"},
      {{200, R"({"content":[],"content":[],"model":"m",)" + usage + "}"},
       "serialization error: duplicate field `content` at line 1 column 23"},
      {{200, R"({"model":"m","content":[],"usage":{"input_tokens":1}})"},
       "serialization error: missing field `output_tokens` at line 1 column 52"},
      {{200, R"({"model":"m","content":[],"usage":{"input_tokens":1,"output_tokens":"2"}})"},
       "serialization error: invalid type: string \"2\", expected u32 at line 1 column 71"},
      {{200, R"({"model":"m","content":[],"usage":{"input_tokens":4294967296,"output_tokens":1}})"},
       "serialization error: invalid value: integer `4294967296`, expected u32 at line 1 column 60"},
      // Content blocks.
      {{200, with_block(R"({"type":"image","source":{}})")},
       "serialization error: unknown variant `image`, expected one of `text`, `tool_use`, `tool_result` at line 1 column 27"},
      {{200, with_block(R"({"type":1,"text":"x"})")},
       "serialization error: invalid type: integer `1`, expected variant identifier at line 1 column 21"},
      {{200, with_block(R"({"text":"x"})")}, "serialization error: missing field `type` at line 1 column 24"},
      {{200, with_block(R"({"type":"text","text":"a","type":"text"})")},
       "serialization error: duplicate field `type` at line 1 column 44"},
      {{200, with_block(R"({"type":"text","text":"a","text":"b"})")},
       "serialization error: duplicate field `text` at line 1 column 49"},
      {{200, with_block(R"({"text":5,"type":"text"})")},
       "serialization error: invalid type: integer `5`, expected a string at line 1 column 36"},
      {{200, with_block(R"({"type":"tool_use","id":"a","name":"b"})")},
       "serialization error: missing field `input` at line 1 column 51"},
      {{200, with_block(R"({"type":"tool_result","tool_use_id":"a","content":[]})")},
       "serialization error: invalid type: sequence, expected a string at line 1 column 65"},
      {{200, with_block(R"("hi")")},
       "serialization error: invalid type: string \"hi\", expected internally tagged enum ContentBlock at line 1 column 16"},
      {{200, with_block("[]")}, "serialization error: missing field `type` at line 1 column 14"},
      {{200, with_block(R"(["text"])")},
       "serialization error: invalid length 0, expected struct variant ContentBlock::Text with 1 element at line 1 column 20"},
      {{200, with_block(R"(["text","a","b"])")},
       "serialization error: invalid length 2, expected 1 element in sequence at line 1 column 28"},
      // A tool's input may be any value, but no deeper than the reader allows.
      {{200, with_block(R"({"type":"tool_use","id":"a","name":"b","input":)" + std::string(200, '[') +
                        std::string(200, ']') + "}")},
       "serialization error: recursion limit exceeded at line 1 column 184"},
  };
  auto p = provider();
  ChatRequest req{{Message::user("x")}, {}, {}, {}};
  for (const auto& c : cases) {
    server_.push(c.reply);
    auto r = p.chat(req);
    ASSERT_FALSE(r) << c.display;
    // text() is the bare message, while display() may add the address and the body. The exact
    // comparison uses the first, and the search for secrets uses the longer one.
    EXPECT_EQ(r.error().text(), c.display) << c.reply.body;
    expect_no_secrets(r.error().display());
  }
}

TEST_F(AnthropicTest, RepliesGivenAsArraysAndDeepUnknownMembers) {
  // Members that are not read are passed over whatever their depth; records
  // and blocks may also be given as arrays of their members in order.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // The outer array stands for content, model and usage in that order, and a block's array starts
  // with its type. `skip` nests 300 deep, beyond the limit that stops a tool's input, yet passes
  // because it is not read. Its block also puts `text` before `type`, and still adds the "b" of
  // "ab".
  server_.push({200, R"([[["text","a"],{"skip":)" + deep + R"(,"text":"b","type":"text"},)" +
                         R"(["tool_use","i","n",{"k":1}],["tool_result","t","c"]],"m",[2,3]])"});
  auto r = provider().chat({{Message::user("x")}, {}, {}, {}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->message, Message::assistant("ab", {ToolCallInfo{"i", "n", R"({"k":1})"}}));
  EXPECT_EQ(r->usage.input_tokens, 2u);
  EXPECT_EQ(r->usage.output_tokens, 3u);
}

TEST_F(AnthropicTest, StopTokenEndsACallThatGetsNoAnswer) {
  server_.push({.hang = true});
  auto p = provider();
  std::stop_source stop;
  // Waiting until the request has arrived makes the stop hit a call in progress, not one that has
  // yet to start. The stop is requested even if the wait runs out, so the hanging call still gets
  // its signal.
  std::thread canceller([&] {
    server_.wait_for_requests(1, 10s);
    stop.request_stop();
  });
  auto r = p.chat({{Message::user("x")}, {}, {}, {}}, stop.get_token());
  // Must come before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<LlmError::Http>());
  EXPECT_EQ(r.error().as<LlmError::Http>().error.kind, HttpErrorKind::Cancelled);
}

TEST(AnthropicProviderRules, DebugDescriptionHidesKey) {
  AnthropicProvider p("https://api.example.test/v1", "sk-KEYSECRET", "claude-x");
  // The path of the address is hidden as well as the key: "/v1" is shown as "/...", while the host
  // and the model stay readable.
  EXPECT_EQ(p.debug_description(),
            R"(AnthropicProvider { client: HttpClient, base_url: "https://api.example.test/...", api_key: [redacted], model: "claude-x" })");
}

}  // namespace
