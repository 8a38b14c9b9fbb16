#include "llm/anthropic.hpp"

#include <fmt/format.h>

#include "core/read_error.hpp"
#include "events/json_write.hpp"
#include "llm/exchange.hpp"
#include "llm/wire_json.hpp"

namespace velk::llm {
namespace {

constexpr std::string_view kPath = "/messages";
constexpr std::string_view kKeyPlaceholder = "[redacted]";
constexpr std::string_view kBlockTypes[] = {"text", "tool_use", "tool_result"};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The arguments text as a JSON value; anything that is not exactly one JSON
// document is sent as an empty object.
std::string arguments_as_input(std::string_view arguments) {
  auto doc = wire::Document::parse(arguments);
  if (!doc) return "{}";
  return wire::write_value(doc->root());
}

std::string joined_texts(const Message::UserMultimodal& m) {
  std::string out;
  bool first = true;
  for (const auto& part : m.parts) {
    if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
      if (!first) out += '\n';
      out += text->text;
      first = false;
    }
  }
  return out;
}

void write_text_message(events::JsonWriter& w, std::string_view role, std::string_view text) {
  w.begin_object();
  w.key("role");
  w.string(role);
  w.key("content");
  w.string(text);
  w.end_object();
}

void write_message(events::JsonWriter& w, const Message& message) {
  std::visit(Overloaded{
                 [&](const Message::System&) {},
                 [&](const Message::User& m) { write_text_message(w, "user", m.text); },
                 [&](const Message::UserMultimodal& m) {
                   write_text_message(w, "user", joined_texts(m));
                 },
                 [&](const Message::Assistant& m) {
                   w.begin_object();
                   w.key("role");
                   w.string("assistant");
                   w.key("content");
                   w.begin_array();
                   if (m.content) {
                     w.begin_object();
                     w.key("type");
                     w.string("text");
                     w.key("text");
                     w.string(*m.content);
                     w.end_object();
                   }
                   for (const auto& call : m.tool_calls) {
                     w.begin_object();
                     w.key("type");
                     w.string("tool_use");
                     w.key("id");
                     w.string(call.id);
                     w.key("name");
                     w.string(call.name);
                     w.key("input");
                     w.raw(arguments_as_input(call.arguments));
                     w.end_object();
                   }
                   w.end_array();
                   w.end_object();
                 },
                 [&](const Message::ToolResult& m) {
                   w.begin_object();
                   w.key("role");
                   w.string("user");
                   w.key("content");
                   w.begin_array();
                   w.begin_object();
                   w.key("type");
                   w.string("tool_result");
                   w.key("tool_use_id");
                   w.string(m.tool_call_id);
                   w.key("content");
                   w.string(m.content);
                   w.end_object();
                   w.end_array();
                   w.end_object();
                 },
             },
             message.value);
}

template <class T>
std::unexpected<LlmError> bad_reply(T&& text) {
  return std::unexpected(LlmError::serialization(std::string(std::forward<T>(text))));
}

// What one reply content block contributes.
struct Block {
  std::optional<std::string> text;
  std::optional<ToolCallInfo> call;
};

std::expected<Block, wire::ReadFailure> read_block(const wire::Document& doc,
                                                   const nlohmann::json& v) {
  auto rec = wire::Record::open(doc, v, "ContentBlock", {"type"});
  if (!rec) return std::unexpected(rec.error());
  auto type_value = rec->required("type");
  if (!type_value) return std::unexpected(type_value.error());
  if (!(*type_value)->is_string()) {
    return std::unexpected(
        core::ReadError::invalid_type(wire::describe(**type_value), core::kExpectVariantIdentifier)
            .message());
  }
  const auto& type = (*type_value)->get_ref<const std::string&>();
  if (type == "text") {
    auto block = wire::Record::open(doc, v, "ContentBlock", {"text"});
    if (!block) return std::unexpected(block.error());
    auto text = block->required_string("text");
    if (!text) return std::unexpected(text.error());
    return Block{std::move(*text), std::nullopt};
  }
  if (type == "tool_use") {
    auto block = wire::Record::open(doc, v, "ContentBlock", {"id", "name", "input"});
    if (!block) return std::unexpected(block.error());
    auto id = block->required_string("id");
    if (!id) return std::unexpected(id.error());
    auto name = block->required_string("name");
    if (!name) return std::unexpected(name.error());
    auto input = block->required("input");
    if (!input) return std::unexpected(input.error());
    return Block{std::nullopt,
                 ToolCallInfo{std::move(*id), std::move(*name), wire::write_value(**input)}};
  }
  if (type == "tool_result") {
    auto block = wire::Record::open(doc, v, "ContentBlock", {"tool_use_id", "content"});
    if (!block) return std::unexpected(block.error());
    auto id = block->required_string("tool_use_id");
    if (!id) return std::unexpected(id.error());
    auto content = block->required_string("content");
    if (!content) return std::unexpected(content.error());
    return Block{};
  }
  return std::unexpected(core::ReadError::unknown_variant(type, kBlockTypes).message());
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::shared_ptr<core::HttpClient> client,
                                     std::string base_url, std::string api_key, std::string model)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)) {}

AnthropicProvider::AnthropicProvider(std::string base_url, std::string api_key, std::string model)
    : AnthropicProvider(std::make_shared<core::HttpClient>(), std::move(base_url),
                        std::move(api_key), std::move(model)) {}

std::string AnthropicProvider::debug_description() const {
  std::string model;
  events::append_json_string(model, model_);
  std::string base;
  events::append_json_string(base, core::url_for_display(base_url_));
  return fmt::format(
      "AnthropicProvider {{ client: HttpClient, base_url: {}, api_key: {}, model: {} }}", base,
      kKeyPlaceholder, model);
}

std::string AnthropicProvider::request_body(const ChatRequest& request) const {
  const Message::System* system = nullptr;
  for (const auto& m : request.messages) {
    if (const auto* s = std::get_if<Message::System>(&m.value)) system = s;  // the last one wins
  }
  std::string out;
  events::JsonWriter w(out);
  w.begin_object();
  w.key("model");
  w.string(model_);
  w.key("max_tokens");
  w.u64(request.max_tokens.value_or(kAnthropicDefaultMaxTokens));
  if (system != nullptr) {
    w.key("system");
    w.string(system->text);
  }
  w.key("messages");
  w.begin_array();
  for (const auto& m : request.messages) write_message(w, m);
  w.end_array();
  if (!request.tools.empty()) {
    w.key("tools");
    w.begin_array();
    for (const auto& tool : request.tools) {
      w.begin_object();
      w.key("name");
      w.string(tool.name);
      w.key("description");
      w.string(tool.description);
      w.key("input_schema");
      w.raw(wire::write_value(tool.parameters));
      w.end_object();
    }
    w.end_array();
  }
  if (request.temperature) {
    w.key("temperature");
    w.raw(wire::format_f32(*request.temperature));
  }
  w.end_object();
  return out;
}

std::expected<ChatResponse, LlmError> AnthropicProvider::read_reply(std::string_view body) {
  auto doc = wire::Document::parse(body);
  if (!doc) return bad_reply(doc.error());
  auto top = wire::Record::open(*doc, doc->root(), "AnthResponse", {"content", "model", "usage"});
  if (!top) return bad_reply(top.error());
  auto content_value = top->required("content");
  if (!content_value) return bad_reply(content_value.error());
  auto blocks = wire::as_array(**content_value);
  if (!blocks) return bad_reply(blocks.error());
  std::optional<std::string> text;
  std::vector<ToolCallInfo> calls;
  for (const auto& item : **blocks) {
    auto block = read_block(*doc, item);
    if (!block) return bad_reply(block.error());
    if (block->text) text = text.value_or("") + *block->text;
    if (block->call) calls.push_back(std::move(*block->call));
  }
  auto model = top->required_string("model");
  if (!model) return bad_reply(model.error());
  auto usage_value = top->required("usage");
  if (!usage_value) return bad_reply(usage_value.error());
  auto usage = wire::Record::open(*doc, **usage_value, "AnthUsage", {"input_tokens", "output_tokens"});
  if (!usage) return bad_reply(usage.error());
  auto input = usage->required_u32("input_tokens");
  if (!input) return bad_reply(input.error());
  auto output = usage->required_u32("output_tokens");
  if (!output) return bad_reply(output.error());
  return ChatResponse{Message::assistant(std::move(text), std::move(calls)), std::move(*model),
                      events::TokenUsage{*input, *output}};
}

std::expected<ChatResponse, LlmError> AnthropicProvider::chat(const ChatRequest& request,
                                                              std::stop_token stop) const {
  std::vector<core::HttpHeader> headers = {
      {"x-api-key", api_key_},
      {"anthropic-version", std::string(kAnthropicVersion)},
  };
  auto body = detail::post_for_body(*client_, base_url_ + std::string(kPath), request_body(request),
                                    std::move(headers), std::move(stop));
  if (!body) return std::unexpected(std::move(body.error()));
  return read_reply(*body);
}

}  // namespace velk::llm
