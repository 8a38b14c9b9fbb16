#include "llm/wire_json.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace velk::llm::wire {

using json = nlohmann::json;

std::string write_value(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Counts what a serializer writes, keeping nothing.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  std::size_t count = 0;
};

std::size_t written_size(const nlohmann::json& v) {
  auto counter = std::make_shared<CountingOutput>();
  nlohmann::detail::serializer<json> s(counter, ' ', json::error_handler_t::replace);
  s.dump(v, false, false, 0);
  return counter->count;
}

}  // namespace

std::size_t estimated_body_bytes(const ChatRequest& request) {
  // Texts are counted as they are (escapes add little); each message, call
  // and tool gets room for its member names and punctuation.
  constexpr std::size_t kPerItem = 96;
  std::size_t total = 256 + events::message_chars(request.messages) + kPerItem * request.messages.size();
  for (const auto& m : request.messages) {
    if (const auto* a = std::get_if<events::Message::Assistant>(&m.value)) {
      for (const auto& call : a->tool_calls) total += kPerItem + call.id.size() + call.name.size() + call.arguments.size();
    } else if (const auto* t = std::get_if<events::Message::ToolResult>(&m.value)) {
      total += t->tool_call_id.size();
    }
  }
  for (const auto& tool : request.tools)
    total += kPerItem + tool.name.size() + tool.description.size() + written_size(tool.parameters);
  return total + total / 16;
}

void write_value(core::json::JsonWriter& w, const nlohmann::json& v) {
  w.raw({});  // what stands before a value (a comma, or nothing)
  // Written straight into the writer's buffer: a large value is not first
  // made into a text of its own.
  nlohmann::detail::serializer<json> s(nlohmann::detail::output_adapter<char>(w.buffer()), ' ',
                                       json::error_handler_t::replace);
  s.dump(v, false, false, 0);
}

}  // namespace velk::llm::wire
