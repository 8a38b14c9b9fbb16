#include "llm/openai.hpp"

#include <fmt/format.h>

#include "events/json_write.hpp"
#include "llm/exchange.hpp"
#include "llm/wire_json.hpp"

namespace velk::llm {
namespace {

constexpr std::string_view kPath = "/chat/completions";
constexpr std::string_view kEmptyChoices = "empty choices array";
constexpr std::string_view kKeyPlaceholder = "[redacted]";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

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

void write_message(events::JsonWriter& w, const Message& message) {
  w.begin_object();
  w.key("role");
  std::visit(Overloaded{
                 [&](const Message::System& m) {
                   w.string("system");
                   w.key("content");
                   w.string(m.text);
                 },
                 [&](const Message::User& m) {
                   w.string("user");
                   w.key("content");
                   w.string(m.text);
                 },
                 [&](const Message::UserMultimodal& m) {
                   w.string("user");
                   w.key("content");
                   w.string(joined_texts(m));
                 },
                 [&](const Message::Assistant& m) {
                   w.string("assistant");
                   if (m.content) {
                     w.key("content");
                     w.string(*m.content);
                   }
                   if (!m.tool_calls.empty()) {
                     w.key("tool_calls");
                     w.begin_array();
                     for (const auto& call : m.tool_calls) {
                       w.begin_object();
                       w.key("id");
                       w.string(call.id);
                       w.key("type");
                       w.string("function");
                       w.key("function");
                       w.begin_object();
                       w.key("name");
                       w.string(call.name);
                       w.key("arguments");
                       w.string(call.arguments);
                       w.end_object();
                       w.end_object();
                     }
                     w.end_array();
                   }
                 },
                 [&](const Message::ToolResult& m) {
                   w.string("tool");
                   w.key("content");
                   w.string(m.content);
                   w.key("tool_call_id");
                   w.string(m.tool_call_id);
                 },
             },
             message.value);
  w.end_object();
}

template <class T>
std::unexpected<LlmError> bad_reply(T&& text) {
  return std::unexpected(LlmError::serialization(std::string(std::forward<T>(text))));
}

// Reads one returned tool call: {"id", "type", "function": {"name", "arguments"}}.
std::expected<ToolCallInfo, wire::ReadFailure> read_tool_call(const wire::Document& doc,
                                                               const nlohmann::json& v) {
  auto rec = wire::Record::open(doc, v, "OaiToolCall", {"id", "type", "function"});
  if (!rec) return std::unexpected(rec.error());
  auto id = rec->required_string("id");
  if (!id) return std::unexpected(id.error());
  auto type = rec->required_string("type");
  if (!type) return std::unexpected(type.error());
  auto function = rec->required("function");
  if (!function) return std::unexpected(function.error());
  auto fn = wire::Record::open(doc, **function, "OaiFunction", {"name", "arguments"});
  if (!fn) return std::unexpected(fn.error());
  auto name = fn->required_string("name");
  if (!name) return std::unexpected(name.error());
  auto arguments = fn->required_string("arguments");
  if (!arguments) return std::unexpected(arguments.error());
  return ToolCallInfo{std::move(*id), std::move(*name), std::move(*arguments)};
}

// Reads one choice; its message becomes an assistant message whatever its role.
std::expected<Message, wire::ReadFailure> read_choice(const wire::Document& doc,
                                                      const nlohmann::json& v) {
  auto choice = wire::Record::open(doc, v, "OaiChoice", {"message"});
  if (!choice) return std::unexpected(choice.error());
  auto message_value = choice->required("message");
  if (!message_value) return std::unexpected(message_value.error());
  auto m = wire::Record::open(doc, **message_value, "OaiMessage",
                              {"role", "content", "tool_calls", "tool_call_id"});
  if (!m) return std::unexpected(m.error());
  auto role = m->required_string("role");
  if (!role) return std::unexpected(role.error());
  auto content = m->optional_string("content");
  if (!content) return std::unexpected(content.error());
  std::vector<ToolCallInfo> calls;
  if (const auto* list = m->optional("tool_calls")) {
    auto items = wire::as_array(*list);
    if (!items) return std::unexpected(items.error());
    for (const auto& item : **items) {
      auto call = read_tool_call(doc, item);
      if (!call) return std::unexpected(call.error());
      calls.push_back(std::move(*call));
    }
  }
  auto tool_call_id = m->optional_string("tool_call_id");
  if (!tool_call_id) return std::unexpected(tool_call_id.error());
  return Message::assistant(std::move(*content), std::move(calls));
}

}  // namespace

OpenAiProvider::OpenAiProvider(std::shared_ptr<core::HttpClient> client, std::string base_url,
                               std::optional<std::string> api_key, std::string model)
    : client_(std::move(client)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)) {}

OpenAiProvider::OpenAiProvider(std::string base_url, std::optional<std::string> api_key,
                               std::string model)
    : OpenAiProvider(std::make_shared<core::HttpClient>(), std::move(base_url), std::move(api_key),
                     std::move(model)) {}

std::string OpenAiProvider::debug_description() const {
  std::string model;
  events::append_json_string(model, model_);
  std::string base;
  events::append_json_string(base, core::url_for_display(base_url_));
  return fmt::format("OpenAiProvider {{ client: HttpClient, base_url: {}, api_key: {}, model: {} }}",
                     base, api_key_ ? fmt::format("Some({})", kKeyPlaceholder) : "None", model);
}

bool OpenAiProvider::is_reasoning_model(std::string_view model) {
  // Only the ASCII letters of the prefixes matter; no other character lowers
  // to one of them, so ASCII lowering decides the test as full lowering would.
  std::string lowered(model);
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto starts = [&](std::string_view p) { return lowered.starts_with(p); };
  return (lowered.size() >= 2 && (starts("o1") || starts("o3"))) || starts("gpt-5") ||
         starts("gpt-4.5");
}

std::string OpenAiProvider::request_body(const ChatRequest& request) const {
  const bool reasoning = is_reasoning_model(model_);
  std::string out;
  events::JsonWriter w(out);
  w.begin_object();
  w.key("model");
  w.string(model_);
  w.key("messages");
  w.begin_array();
  for (const auto& m : request.messages) write_message(w, m);
  w.end_array();
  if (!request.tools.empty()) {
    w.key("tools");
    w.begin_array();
    for (const auto& tool : request.tools) {
      w.begin_object();
      w.key("type");
      w.string("function");
      w.key("function");
      w.begin_object();
      w.key("name");
      w.string(tool.name);
      w.key("description");
      w.string(tool.description);
      w.key("parameters");
      w.raw(wire::write_value(tool.parameters));
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  if (request.temperature && !reasoning) {
    w.key("temperature");
    w.raw(wire::format_f32(*request.temperature));
  }
  if (request.max_tokens) {
    w.key(reasoning ? "max_completion_tokens" : "max_tokens");
    w.u64(*request.max_tokens);
  }
  w.end_object();
  return out;
}

std::expected<ChatResponse, LlmError> OpenAiProvider::read_reply(std::string_view body) {
  auto doc = wire::Document::parse(body);
  if (!doc) return bad_reply(doc.error());
  auto top = wire::Record::open(*doc, doc->root(), "OaiResponse", {"model", "choices", "usage"});
  if (!top) return bad_reply(top.error());
  auto model = top->required_string("model");
  if (!model) return bad_reply(model.error());
  auto choices_value = top->required("choices");
  if (!choices_value) return bad_reply(choices_value.error());
  auto choices = wire::as_array(**choices_value);
  if (!choices) return bad_reply(choices.error());
  std::vector<Message> messages;
  for (const auto& item : **choices) {
    auto m = read_choice(*doc, item);
    if (!m) return bad_reply(m.error());
    messages.push_back(std::move(*m));
  }
  events::TokenUsage usage;
  if (const auto* u = top->optional("usage")) {
    auto rec = wire::Record::open(*doc, *u, "OaiUsage", {"prompt_tokens", "completion_tokens"});
    if (!rec) return bad_reply(rec.error());
    auto prompt = rec->required_u32("prompt_tokens");
    if (!prompt) return bad_reply(prompt.error());
    auto completion = rec->required_u32("completion_tokens");
    if (!completion) return bad_reply(completion.error());
    usage = events::TokenUsage{*prompt, *completion};
  }
  if (messages.empty()) return bad_reply(kEmptyChoices);
  return ChatResponse{std::move(messages.front()), std::move(*model), usage};
}

std::expected<ChatResponse, LlmError> OpenAiProvider::chat(const ChatRequest& request,
                                                           std::stop_token stop) const {
  std::vector<core::HttpHeader> headers;
  if (api_key_) headers.push_back({"Authorization", "Bearer " + *api_key_});
  auto body = detail::post_for_body(*client_, base_url_ + std::string(kPath), request_body(request),
                                    std::move(headers), std::move(stop));
  if (!body) return std::unexpected(std::move(body.error()));
  return read_reply(*body);
}

}  // namespace velk::llm
