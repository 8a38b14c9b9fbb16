// What the outputs share: the kind set built from an `on` list, the flat
// record made of each admitted event, and rendering that record through a
// template.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// The text of a chat message: System/User text, the Text parts of a
// multimodal message joined by " ", an assistant's content (empty when
// none), a tool result's content.
std::string message_text(const llm::Message& m);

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
};

// The template context of a record: one variable, `event`.
nlohmann::json template_context(const OutboundEvent& record);

// Adds each (name, source) to a fresh environment and renders `name` with
// the record's context. The error is the engine's text. `sources` are added
// in order; a compile failure yields (index of the failing source, text).
struct RenderFailure {
  std::optional<std::size_t> compile_index;  // set when a source did not compile
  std::string text;
};
std::expected<std::vector<std::string>, RenderFailure> render_all(
    const std::vector<std::pair<std::string, std::string>>& sources, const OutboundEvent& record);

}  // namespace velk::connectors
