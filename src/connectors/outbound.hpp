// What the outputs share: the kind set built from an `on` list, the flat
// record made of each admitted event, and rendering that record through a
// template.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/renderer.hpp"
#include "events/event.hpp"

namespace velk::connectors {

// Kind tags an output admits; empty admits every kind.
using KindSet = std::set<std::string, std::less<>>;

// Turns `on` entries into kind tags: an entry holding "_" is taken as it
// stands; otherwise a "_" goes before every uppercase letter past the first
// character and ASCII letters are lowered. Nothing is refused: a text that is
// no kind tag simply never matches.
KindSet kind_set_from_on(const std::vector<std::string>& on);

inline bool admits(const KindSet& set, std::string_view kind_tag) {
  return set.empty() || set.contains(kind_tag);
}

// The filter of an output's subscription: the events whose kind `set` admits.
std::function<bool(const events::Event&)> kind_filter(KindSet set);

// The text of a chat message: System/User text, the Text parts of a
// multimodal message joined by " ", an assistant's content (empty when
// none), a tool result's content.
std::string message_text(const events::Message& m);

// The payload object of a kind: for UserMessageReceived {connector, content
// (the message text)}, for every other kind the "data" of its value form.
nlohmann::json event_kind_data(const events::EventKind& kind);

struct OutboundEvent {
  std::string kind;  // the kind tag
  std::string stream_id;
  std::optional<std::string> correlation_id;
  std::string source;
  std::string timestamp;  // RFC 3339 with "+00:00"
  nlohmann::json data;    // the payload object (event_kind_data)

  static OutboundEvent from_event(const events::Event& e);

  // One flat object ordered by key: kind, stream_id, correlation_id (null
  // when absent), source, timestamp, then every payload member at the top
  // level (a payload member of the same name replaces the record's).
  nlohmann::json to_template_value() const;
  // The same, its texts moved into it.
  nlohmann::json into_template_value() &&;
};

// The template context of a record: one variable, `event`.
nlohmann::json template_context(const OutboundEvent& record);
// The same, the record's texts moved into it.
nlohmann::json template_context(OutboundEvent&& record);

// The compiled templates of one output entry, by name, in the order they
// were added. Compiled once when the entry is built; copies share them.
using CompiledTemplates = std::vector<std::pair<std::string, std::shared_ptr<const CompiledTemplate>>>;

// A source that did not compile: its index and the engine's text.
struct CompileFailure {
  std::size_t index = 0;
  std::string text;
};
std::expected<CompiledTemplates, CompileFailure> compile_all(
    const std::vector<std::pair<std::string, std::string>>& sources);

// Renders every template, in order, with the record's context; the first
// failure yields the engine's text.
std::expected<std::vector<std::string>, std::string> render_all(const CompiledTemplates& templates,
                                                                const OutboundEvent& record);
// The same, the record's texts moved into the context, which the last
// template's rendering may let go early: a long text is held once less.
std::expected<std::vector<std::string>, std::string> render_all(const CompiledTemplates& templates,
                                                                OutboundEvent&& record);

}  // namespace velk::connectors
