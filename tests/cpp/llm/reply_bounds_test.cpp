// One model reply's tool calls are bounded, whatever the wire format; calls
// beyond the bound are read (a bad one still fails the reply) and counted.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"

namespace velk::llm {
namespace {

std::string openai_reply(std::size_t calls, std::string_view last_type = "function") {
  std::string list;
  for (std::size_t i = 0; i < calls; ++i) {
    list += fmt::format(R"({}{{"id":"c{}","type":"{}","function":{{"name":"f","arguments":"{{}}"}}}})", i ? "," : "", i,
                        i + 1 == calls ? last_type : "function");
  }
  return fmt::format(R"({{"model":"m","choices":[{{"message":{{"role":"assistant","tool_calls":[{}]}}}}]}})", list);
}

std::string anthropic_reply(std::size_t calls) {
  std::string blocks;
  for (std::size_t i = 0; i < calls; ++i)
    blocks += fmt::format(R"({}{{"type":"tool_use","id":"c{}","name":"f","input":{{}}}})", i ? "," : "", i);
  return fmt::format(R"({{"model":"m","content":[{}],"usage":{{"input_tokens":1,"output_tokens":1}}}})", blocks);
}

void expect_bounded(const std::expected<ChatResponse, LlmError>& reply, std::size_t made) {
  ASSERT_TRUE(reply) << reply.error().display();
  const auto& calls = std::get<events::Message::Assistant>(reply->message.value).tool_calls;
  const std::size_t kept = std::min(made, kKeptToolCallsPerReply);
  ASSERT_EQ(calls.size(), kept);
  EXPECT_EQ(calls.back().id, fmt::format("c{}", kept - 1));
  EXPECT_EQ(reply->tool_calls_dropped, made - kept);
}

TEST(ReplyToolCalls, KeptUpToTheBoundAndOneMore) {
  for (std::size_t made : {std::size_t{1}, kMaxToolCallsPerReply, kKeptToolCallsPerReply, std::size_t{5000}}) {
    SCOPED_TRACE(made);
    expect_bounded(OpenAiProvider::read_reply(openai_reply(made)), made);
    expect_bounded(AnthropicProvider::read_reply(anthropic_reply(made)), made);
  }
  // A call beyond the bound is still read: a bad one fails the reply.
  EXPECT_FALSE(OpenAiProvider::read_reply(openai_reply(200, R"(function","type":"x)")));
  const std::string bad_input = anthropic_reply(200).replace(anthropic_reply(200).rfind("{}"), 2, "{");
  EXPECT_FALSE(AnthropicProvider::read_reply(bad_input));
}

TEST(ReplyToolCalls, TheErrorSaysWhichCallsWereNotRun) {
  EXPECT_EQ(tool_calls_over_bound_text(65),
            "not run: the reply made 65 tool calls and at most 64 of one reply are run; call 65 was not run (make "
            "them again in a later reply if they are still needed)");
  EXPECT_EQ(tool_calls_over_bound_text(70),
            "not run: the reply made 70 tool calls and at most 64 of one reply are run; calls 65 to 70 were not "
            "run (make them again in a later reply if they are still needed)");
}

// Inputs and texts are read where they lie, and come out as when they were
// read whole: escapes decoded, members sorted, the last of repeated names.
TEST(AnthropicReplyBlocks, InputsAndTextsReadInPlace) {
  auto reply = AnthropicProvider::read_reply(
      R"({"model":"m","usage":{"input_tokens":1,"output_tokens":1},"content":[)"
      R"({"text":"a\u0062\n","type":"text"},)"
      R"({"type":"tool_use","input":{"b":1,"a":{"y":"\u00e9","x":[1e2]},"b":2},"id":"i","name":"n"}]})");
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->message, events::Message::assistant(
                                "ab\n", {events::ToolCallInfo{"i", "n", "{\"a\":{\"x\":[100.0],\"y\":\"\xC3\xA9\"},\"b\":2}"}}));
  // Checked as strictly as a value read whole.
  EXPECT_FALSE(AnthropicProvider::read_reply(
      R"({"model":"m","usage":{"input_tokens":1,"output_tokens":1},"content":[{"type":"tool_use","id":"i","name":"n","input":"\ud800"}]})"));
  EXPECT_FALSE(AnthropicProvider::read_reply(
      R"({"model":"m","usage":{"input_tokens":1,"output_tokens":1},"content":[{"type":"text","text":"a","text":"b"}]})"));
}

}  // namespace
}  // namespace velk::llm
