#include <thread>

#include "llm/openai.hpp"
#include "provider_test_util.hpp"

using namespace std::chrono_literals;
using velk::core::HttpErrorKind;
using velk::llm::ChatRequest;
using velk::events::ContentPart;
using velk::llm::LlmError;
using velk::events::Message;
using velk::llm::OpenAiProvider;
using velk::events::ToolCallInfo;
using velk::llm::testing::image_part_message;
using velk::llm::testing::kKeySecret;
using velk::llm::testing::ProviderTest;
using velk::llm::testing::read_file_tool;
using velk::testing::ScriptedReply;

namespace {

constexpr const char* kPlainReply =
    R"({"id":"c1","model":"gpt-4o-2024","choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})";

class OpenAiTest : public ProviderTest {
 protected:
  // Points at the fixture's server under /v1. The default key holds the marker that
  // expect_no_secrets searches for, so a leak of it into an error text fails the test; pass
  // nullopt for a call without a key.
  OpenAiProvider provider(std::string model, std::optional<std::string> key = kKeySecret) {
    return OpenAiProvider(base_url(), std::move(key), std::move(model));
  }
};

// Compares whole bodies as strings, so member order, escapes and number forms count, not just the
// JSON value. Unset parts are left out: with no tools, temperature or limit, just model and
// messages remain. An assistant turn without content has no content member, while an empty string
// is sent as one.
TEST_F(OpenAiTest, RequestBodiesAreSentByteForByte) {
  struct Case {
    const char* name;
    std::string model;
    ChatRequest request;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"system and user with sampling settings",
       "gpt-4o",
       {{Message::system("Be brief."), Message::user("hi \"you\"\\\x01\xc3\xa9/")}, {}, 0.7f, 4096},
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be brief."},)"
       R"({"role":"user","content":"hi \"you\"\\\u0001)"
       "\xc3\xa9"
       R"(/"}],"temperature":0.7,"max_tokens":4096})"},
      {"multimodal user: texts joined, images left out; nothing optional",
       "gpt-4o",
       {{image_part_message({"a", "b"}),
         Message::user_multimodal({ContentPart::image_base64("image/jpeg", "AAAA")}),
         Message::user_multimodal({})},
        {},
        std::nullopt,
        std::nullopt},
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"a\nb"},)"
       R"({"role":"user","content":""},{"role":"user","content":""}]})"},
      {"assistant turns, tool results and tools",
       "gpt-4o-mini",
       {{Message::user("go"),
         Message::assistant("Looking.", {ToolCallInfo{"call_1", "read_file", R"({"path":"a"})"}}),
         Message::assistant(std::nullopt, {ToolCallInfo{"c2", "read_file", "{}"},
                                           ToolCallInfo{"c3", "shell", "not json"}}),
         Message::tool_result("c2", "file text"), Message::tool_result("c3", ""),
         Message::assistant(std::nullopt, {}), Message::assistant("", {})},
        {read_file_tool()},
        0.3f,
        1024},
       R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"go"},)"
       R"({"role":"assistant","content":"Looking.","tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}]},)"
       R"({"role":"assistant","tool_calls":[{"id":"c2","type":"function","function":{"name":"read_file","arguments":"{}"}},)"
       R"({"id":"c3","type":"function","function":{"name":"shell","arguments":"not json"}}]},)"
       R"({"role":"tool","content":"file text","tool_call_id":"c2"},{"role":"tool","content":"","tool_call_id":"c3"},)"
       R"({"role":"assistant"},{"role":"assistant","content":""}],)"
       R"("tools":[{"type":"function","function":{"name":"read_file","description":"Read a file",)"
       R"("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}}}],)"
       R"("temperature":0.3,"max_tokens":1024})"},
      {"reasoning model: no temperature, the limit as max_completion_tokens",
       "O3-mini",
       {{Message::user("x")}, {}, 0.7f, 4096},
       R"({"model":"O3-mini","messages":[{"role":"user","content":"x"}],"max_completion_tokens":4096})"},
      {"reasoning model without a limit sends neither limit",
       "gpt-5",
       {{Message::user("x")}, {}, 0.7f, std::nullopt},
       R"({"model":"gpt-5","messages":[{"role":"user","content":"x"}]})"},
      {"one-letter model o is no reasoning model",
       "o",
       {{Message::user("x")}, {}, 0.7f, 4096},
       R"({"model":"o","messages":[{"role":"user","content":"x"}],"temperature":0.7,"max_tokens":4096})"},
      {"empty conversation",
       "m",
       {{}, {}, std::nullopt, std::nullopt},
       R"({"model":"m","messages":[]})"},
  };
  server_.set_default({200, kPlainReply});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = provider(c.model);
    EXPECT_EQ(p.request_body(c.request), c.body);
    // The server keeps the requests of earlier cases, so the count before the call is the index of
    // this case's request.
    std::size_t before = server_.request_count();
    ASSERT_TRUE(p.chat(c.request));
    auto got = server_.received().at(before);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/v1/chat/completions");
    EXPECT_EQ(got.header("content-type"), "application/json");
  }
}

// An absent key and an empty one differ: nullopt sends no authorization header, while an empty
// string still sends one with the bare scheme.
TEST_F(OpenAiTest, AuthorizationHeaderFollowsTheKey) {
  server_.set_default({200, kPlainReply});
  ChatRequest req{{Message::user("x")}, {}, {}, {}};
  ASSERT_TRUE(provider("m", "sk-1").chat(req));
  ASSERT_TRUE(provider("m", std::nullopt).chat(req));
  ASSERT_TRUE(provider("m", "").chat(req));
  auto got = server_.received();
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-1");
  EXPECT_FALSE(got[1].header("authorization"));
  // The stand-in trims the trailing blank of "Bearer ".
  ASSERT_TRUE(got[2].header("authorization"));
  EXPECT_EQ(got[2].header("authorization")->rfind("Bearer", 0), 0u);
}

TEST_F(OpenAiTest, BaseUrlIsUsedVerbatim) {
  server_.set_default({200, kPlainReply});
  OpenAiProvider p(server_.base_url() + "/v1/", std::nullopt, "m");
  ASSERT_TRUE(p.chat({{Message::user("x")}, {}, {}, {}}));
  // The provider appends /chat/completions to the base URL as it stands, so /v1/ gives a double
  // slash; trimming it would change the path that is called.
  EXPECT_EQ(server_.received().at(0).path, "/v1//chat/completions");
}

TEST_F(OpenAiTest, RepliesBecomeAssistantMessagesWithUsage) {
  server_.push({200, R"({"model":"gpt-4o-2024","object":"chat.completion","choices":[
      {"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":"Let me look.",
       "tool_calls":[{"id":"call_a","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"x\"}"}},
                     {"id":"call_b","type":"function","function":{"name":"shell","arguments":"{\"cmd\": \"ls\"}"}}]}},
      {"index":1,"message":{"role":"assistant","content":"second choice"}}],
      "usage":{"prompt_tokens":120,"completion_tokens":30,"total_tokens":150}})"});
  server_.push({200, R"({"model":"m","choices":[{"message":{"role":"user","content":null,"tool_calls":null}}],"usage":null})"});
  server_.push({200, R"({"model":"m","choices":[{"message":{"role":"assistant","content":"hi"}}]})"});

  auto p = provider("gpt-4o");
  ChatRequest req{{Message::user("x")}, {}, 0.7f, 4096};

  auto first = p.chat(req);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->model, "gpt-4o-2024");
  // The first of the two choices is taken. Arguments are the JSON string decoded once and not
  // parsed further: the blank in {"cmd": "ls"} survives, which a parse and compact rewrite would
  // lose.
  EXPECT_EQ(first->message,
            Message::assistant("Let me look.",
                               {ToolCallInfo{"call_a", "read_file", R"({"path":"x"})"},
                                ToolCallInfo{"call_b", "shell", R"({"cmd": "ls"})"}}));
  EXPECT_EQ(first->usage.input_tokens, 120u);
  EXPECT_EQ(first->usage.output_tokens, 30u);

  // Whatever the role says, the reply is an assistant message; null members are absent.
  auto second = p.chat(req);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->message, Message::assistant(std::nullopt, {}));
  // A null usage counts as zero for both numbers, as does the absent usage of the third reply.
  EXPECT_EQ(second->usage.input_tokens, 0u);
  EXPECT_EQ(second->usage.output_tokens, 0u);

  auto third = p.chat(req);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->message, Message::assistant("hi", {}));
  EXPECT_EQ(third->usage.output_tokens, 0u);
}

TEST_F(OpenAiTest, FailuresGiveTheirTextsWithoutKey) {
  struct Case {
    ScriptedReply reply;
    std::string display;
  };
  // 58 bytes long, which fixes columns in the cases below. Wrapped in braces it ends at column 60,
  // where the missing model is reported. After {"model":"m", which takes 13, it ends at 71, so the
  // closing brace is at 72 and the first stray letter at 74.
  const std::string ok_choices = R"("choices":[{"message":{"role":"assistant","content":"x"}}])";
  // Ends at column 80 (13 + 58 + 9), right before the usage value. With {"prompt_tokens": taking
  // 17 more, -1 ends at column 99, 1.5 at 100, and 4294967296, one above the largest u32, at 107.
  // The cases that use it add the closing brace of the reply themselves.
  const std::string usage_prefix = R"({"model":"m",)" + ok_choices + R"(,"usage":)";
  // In the case written on three lines the column starts again after a newline: on the third line
  // the brace that closes usage is at column 27. Its choices array is empty too, yet the usage
  // error is the one reported, so the check for an empty array comes after the body has been read.
  const std::vector<Case> cases = {
      {{500, "overloaded", "text/plain"}, "API error (status 500): overloaded"},
      {{401, R"({"error":{"message":"bad key"}})"}, R"(API error (status 401): {"error":{"message":"bad key"}})"},
      {{404, ""}, "API error (status 404): "},
      {{200, R"({"model":"m","choices":[]})"}, "serialization error: empty choices array"},
      // Malformed JSON and trailing text.
      {{200, "not json"}, "serialization error: expected ident at line 1 column 2"},
      {{200, ""}, "serialization error: EOF while parsing a value at line 1 column 0"},
      {{200, R"({"model":"m","choices":[)"}, "serialization error: EOF while parsing a list at line 1 column 24"},
      {{200, R"({"model":"m",)" + ok_choices + "} trailing"},
       "serialization error: trailing characters at line 1 column 74"},
      // Missing, repeated and mistyped members.
      {{200, "{" + ok_choices + "}"}, "serialization error: missing field `model` at line 1 column 60"},
      {{200, R"({"model":"m"})"}, "serialization error: missing field `choices` at line 1 column 13"},
      {{200, R"({"model":"m","model":"n",)" + ok_choices + "}"},
       "serialization error: duplicate field `model` at line 1 column 20"},
      {{200, R"({"model":7,)" + ok_choices + "}"},
       "serialization error: invalid type: integer `7`, expected a string at line 1 column 10"},
      {{200, R"({"model":"m","choices":{}})"},
       "serialization error: invalid type: map, expected a sequence at line 1 column 23"},
      {{200, R"({"model":"m","choices":[{"message":{"content":"x"}}]})"},
       "serialization error: missing field `role` at line 1 column 50"},
      {{200, R"({"model":"m","choices":[{"message":{"role":"assistant","content":5}}]})"},
       "serialization error: invalid type: integer `5`, expected a string at line 1 column 66"},
      {{200, R"({"model":"m","choices":[{"message":{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})"},
       "serialization error: missing field `type` at line 1 column 120"},
      {{200, R"({"model":"m","choices":[{"message":{"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":{}}}]}}]})"},
       "serialization error: invalid type: map, expected a string at line 1 column 132"},
      // A later choice must be well formed too, although only the first is used.
      {{200, R"({"model":"m","choices":[{"message":{"role":"assistant"}},{}]})"},
       "serialization error: missing field `message` at line 1 column 59"},
      // Token counts: both required inside "usage", each a u32.
      {{200, "{\"model\":\"m\",\n\"choices\":[],\n\"usage\":{\"prompt_tokens\":1}}"},
       "serialization error: missing field `completion_tokens` at line 3 column 27"},
      {{200, usage_prefix + R"({"prompt_tokens":-1,"completion_tokens":1}})"},
       "serialization error: invalid value: integer `-1`, expected u32 at line 1 column 99"},
      {{200, usage_prefix + R"({"prompt_tokens":1.5,"completion_tokens":1}})"},
       "serialization error: invalid type: floating point `1.5`, expected u32 at line 1 column 100"},
      {{200, usage_prefix + R"({"prompt_tokens":4294967296,"completion_tokens":1}})"},
       "serialization error: invalid value: integer `4294967296`, expected u32 at line 1 column 107"},
      {{200, usage_prefix + R"({"prompt_tokens":1,"completion_tokens":2,"prompt_tokens":3}})"},
       "serialization error: duplicate field `prompt_tokens` at line 1 column 136"},
      {{200, usage_prefix + "[1]}"},
       "serialization error: invalid length 1, expected struct OaiUsage with 2 elements at line 1 column 83"},
      // The record forms given as arrays of their members in order.
      {{200, R"(["m"])"}, "serialization error: invalid length 1, expected struct OaiResponse with 3 elements at line 1 column 5"},
  };
  auto p = provider("gpt-4o");
  ChatRequest req{{Message::user("x")}, {}, {}, {}};
  for (const auto& c : cases) {
    server_.push(c.reply);
    auto r = p.chat(req);
    ASSERT_FALSE(r) << c.display;
    // text() is the bare error; display() can add where the call went and what came back, so the
    // search for secrets uses the longer one.
    EXPECT_EQ(r.error().text(), c.display) << c.reply.body;
    expect_no_secrets(r.error().display());
  }
}

TEST_F(OpenAiTest, RepliesGivenAsArraysAndDeepUnknownMembers) {
  // Members that are not read are passed over whatever their depth; the
  // records may also be given as arrays of their members in order.
  server_.push({200, R"({"model":"m","extra":)" + std::string(300, '[') + std::string(300, ']') +
                         R"(,"choices":[[["assistant","hi",null,null]]],"usage":[5,6]})"});
  // Read by position: model, choices, usage; within the message role, content, tool_calls and a
  // fourth value that the result doesn't show; within a call id, type and function, itself name
  // then arguments. The choice is an object here and an array in the first reply, so the two forms
  // may be mixed.
  server_.push({200, R"(["m",[{"message":["user",null,[["c","function",["f","{}"]]],"x"]}],null])"});
  auto p = provider("gpt-4o");
  ChatRequest req{{Message::user("x")}, {}, {}, {}};
  auto first = p.chat(req);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->message, Message::assistant("hi", {}));
  EXPECT_EQ(first->usage.input_tokens, 5u);
  EXPECT_EQ(first->usage.output_tokens, 6u);
  auto second = p.chat(req);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->model, "m");
  EXPECT_EQ(second->message, Message::assistant(std::nullopt, {ToolCallInfo{"c", "f", "{}"}}));
}

// `url` ("http://127.0.0.1:PORT") with user info holding a secret.
std::string with_user_info(const std::string& url) { return "http://tok:URLSECRET@" + url.substr(7); }

// Secrets are put in the user info, path, query and fragment of the URL. The full display text is
// compared, which fixes both what must be hidden and what must stay readable to someone tracing a
// wrong base_url.
TEST_F(OpenAiTest, FailedCallsSayWhereTheyWentAndWhatCameBack) {
  struct Case {
    const char* name;
    std::string base;  // after the server's origin
    ScriptedReply reply;
    std::string display;
  };
  const std::string origin = server_.base_url().substr(7);  // 127.0.0.1:PORT
  const std::string called = "http://***@" + origin;
  // Longer than the part an error quotes. The text before the run of x is 63 characters and 137 of
  // the 300 x are expected, so the quote stops after 200 characters of the body. The newline
  // counts as one although it is shown as a two-character escape, and an ellipsis marks the cut.
  const std::string page = "<!DOCTYPE html>\n<html><head><title>Welcome</title></head><body>" + std::string(300, 'x');
  const std::vector<Case> cases = {
      {"a base_url ending in a slash", "/v1/", {404, R"({"detail":"Not Found"})"},
       R"(API error (status 404): {"detail":"Not Found"}; POST )" + called +
           R"(/v1//chat/completions answered 404 (application/json); the base_url ends in "/", which is kept, so )"
           R"(the path has "//": write the base_url without it)"},
      {"a 404 without the slash", "/v2", {404, "nope", "text/plain"},
       "API error (status 404): nope; POST " + called + "/v2/chat/completions answered 404 (text/plain)"},
      {"no content type", "/v1", {500, "", ""},
       "API error (status 500): ; POST " + called + "/v1/chat/completions answered 500 (no content type)"},
      {"a web page", "/v1", {200, page, "text/html; charset=utf-8"},
       "serialization error: expected value at line 1 column 1; POST " + called +
           "/v1/chat/completions answered 200 (text/html; charset=utf-8): <!DOCTYPE html>\\n<html><head><title>"
           "Welcome</title></head><body>" + std::string(137, 'x') + "\u2026"},
      {"a query secret", "/v1?api_key=URLSECRET&v=2", {401, "who?", "text/plain"},
       "API error (status 401): who?; POST " + called +
           "/v1/chat/completions?api_key=***&v=*** answered 401 (text/plain)"},
      // The path goes before the query; every value is hidden whatever its name or spelling.
      {"secrets under any name", "/v1;token=URLSECRET?pass=URLSECRET&%74oken=URLSECRET&URLSECRET#jwt=URLSECRET",
       {401, "who?", "text/plain"},
       "API error (status 401): who?; POST " + called +
           "/v1;token=***/chat/completions?pass=***&%74oken=***&***#jwt=*** answered 401 (text/plain)"},
  };
  ChatRequest req{{Message::user("x")}, {}, {}, {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(c.reply);
    auto r = OpenAiProvider(with_user_info(server_.base_url()) + c.base, kKeySecret, "m").chat(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
    expect_no_secrets(r.error().display());
  }

  // A redirect: the request that was answered is said too, its URL hidden as the first one.
  server_.push({302, "", "text/plain", {{"Location", "/moved/v1/chat/completions?token=URLSECRET"}}});
  // Answers the request that follows the redirect. The 302 turns the POST into a GET, so the error
  // has to name both methods and both URLs, with the token in the Location hidden.
  server_.push({404, "nope", "text/plain"});
  auto moved = OpenAiProvider(server_.base_url() + "/v1", kKeySecret, "m").chat(req);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(), "API error (status 404): nope; POST " + server_.base_url() +
                                         "/v1/chat/completions was redirected to GET " + server_.base_url() +
                                         "/moved/v1/chat/completions?token=***, which answered 404 (text/plain)");
  expect_no_secrets(moved.error().display());

  // Nothing listening: the URL that was called.
  std::string gone_url;
  {
    // Gives up its port when the block ends; the copied URL then points at a port where nothing
    // listens, so the connection is refused.
    velk::testing::StandInServer gone;
    gone_url = gone.base_url();
  }
  auto refused = OpenAiProvider(with_user_info(gone_url) + "/v1", kKeySecret, "m").chat(req);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<LlmError::Http>());
  EXPECT_EQ(refused.error().display(),
            "HTTP request failed: connection failed: couldn't connect to server (connection refused); calling POST "
            "http://***@" + gone_url.substr(7) + "/v1/chat/completions");
}

TEST_F(OpenAiTest, TransportFailuresAreHttpErrorsWithoutKey) {
  // A key that cannot be a header value fails before anything is sent.
  ChatRequest req{{Message::user("x")}, {}, {}, {}};
  // A newline would end the header line, so this key can't be sent. The error text must not quote
  // the key it rejects.
  auto bad_key = provider("m", std::string(kKeySecret) + "\n").chat(req);
  ASSERT_FALSE(bad_key);
  ASSERT_TRUE(bad_key.error().is<LlmError::Http>());
  expect_no_secrets(bad_key.error().display());
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(OpenAiTest, StopTokenEndsACallThatGetsNoAnswer) {
  // The server takes the request and doesn't answer, so the stop token is what ends the call.
  server_.push({.hang = true});
  auto p = provider("m");
  std::stop_source stop;
  std::thread canceller([&] {
    // Waiting until the request has arrived makes the stop hit a call in progress; a stop before
    // the call began would test another path. The 10 s bound keeps the thread from waiting without
    // end if no request comes.
    server_.wait_for_requests(1, 10s);
    stop.request_stop();
  });
  auto r = p.chat({{Message::user("x")}, {}, {}, {}}, stop.get_token());
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<LlmError::Http>());
  EXPECT_EQ(r.error().as<LlmError::Http>().error.kind, HttpErrorKind::Cancelled);
  // Unlike a refused connection, a cancelled call is shown without the URL.
  EXPECT_EQ(r.error().display(), "HTTP request failed: request cancelled");
}

// The match is on the start of the name and ignores case: gpt-5o counts, while openai/o1 and the
// o1 after a blank don't, because the prefix isn't at the front. A name that counts loses its
// temperature and sends its limit as max_completion_tokens, so a changed answer here changes the
// request body.
TEST(OpenAiProviderRules, ReasoningModels) {
  for (const char* m : {"o1", "O1-mini", "o3", "o3-mini", "gpt-5", "gpt-5o", "GPT-4.5-preview"}) {
    EXPECT_TRUE(OpenAiProvider::is_reasoning_model(m)) << m;
  }
  // o4-mini doesn't count although o1 and o3 do, so the rule is not simply an o and a digit.
  for (const char* m : {"o", "", "o4-mini", "gpt-4o", "openai/o1", "gpt-4", " o1"}) {
    EXPECT_FALSE(OpenAiProvider::is_reasoning_model(m)) << m;
  }
}

// A path may hold a token, so it is cut to /... while scheme and host stay; a URL without a path
// is shown whole. The key is shown just as present or absent.
TEST(OpenAiProviderRules, DebugDescriptionHidesKeyAndUrlPath) {
  OpenAiProvider with_key("https://api.example.test/v1/tok-URLSECRET", "sk-KEYSECRET", "gpt-4o");
  auto text = with_key.debug_description();
  EXPECT_EQ(text,
            R"(OpenAiProvider { client: HttpClient, base_url: "https://api.example.test/...", api_key: Some([redacted]), model: "gpt-4o" })");
  OpenAiProvider without_key("http://localhost:11434", std::nullopt, "llama3");
  EXPECT_EQ(without_key.debug_description(),
            R"(OpenAiProvider { client: HttpClient, base_url: "http://localhost:11434", api_key: None, model: "llama3" })");
}

// Errors built directly carry no call details, so display() ends after the message.
TEST(LlmErrorDisplay, TextsOfEveryVariant) {
  EXPECT_EQ(LlmError::api(429, "B").display(), "API error (status 429): B");
  EXPECT_EQ(LlmError::invalid_config("Anthropic provider requires an api_key").display(),
            "invalid LLM config: Anthropic provider requires an api_key");
  EXPECT_EQ(LlmError::serialization("empty choices array").display(),
            "serialization error: empty choices array");
  EXPECT_EQ(LlmError::http({HttpErrorKind::Timeout, "request timed out"}).display(),
            "HTTP request failed: request timed out");
}

}  // namespace
