/*
 * Turns an event into the text an output sends, in steps that callers chain. Kind tags derived
 * from the configured names decide which events pass. An admitted event becomes an OutboundEvent
 * of plain texts plus a JSON payload, which is flattened into a single object and placed under the
 * variable "event". Templates compiled beforehand by compile_all are then rendered against that
 * context. Where a function has both a copying and a moving form, the moving one uses up the
 * record.
 */
#include "connectors/outbound.hpp"

#include <nlohmann/json.hpp>

#include "core/timefmt.hpp"
#include "core/utf8.hpp"
#include "events/message.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace velk::connectors {
namespace {

// Whether one UTF-8 character is an uppercase letter, by the C.UTF-8 locale's
// character classes (false when that locale is unavailable).
bool is_non_ascii_upper(std::string_view ch) {
  // Created on the first call and kept for the life of the process, so later calls pay only for
  // the lookup.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(ch.data());
  char32_t cp = 0;
  // Joins the payload bits of the lead and continuation bytes: C3 89 gives (3 << 6) | 9 = 0xC9, an
  // uppercase letter.
  if (ch.size() == 2) cp = ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu);
  else if (ch.size() == 3) cp = ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu);
  else if (ch.size() == 4) cp = ((b[0] & 0x07u) << 18) | ((b[1] & 0x3Fu) << 12) | ((b[2] & 0x3Fu) << 6) | (b[3] & 0x3Fu);
  else return false;
  return iswupper_l(static_cast<wint_t>(cp), utf8) != 0;
}


}  // namespace

std::function<bool(const events::Event&)> kind_filter(KindSet set) {
  // The closure owns its set, so the filter stays valid after the caller's set is gone.
  return [set = std::move(set)](const events::Event& e) { return admits(set, e.kind.kind_tag()); };
}

// Walks each entry character by character, so "ResponseReady" becomes "response_ready" and a run
// of capitals is split at each letter: "HTTPError" gives "h_t_t_p_error". Entries that end up as
// the same tag collapse in the set, and an empty list leaves it empty, which admits every kind.
KindSet kind_set_from_on(const std::vector<std::string>& on) {
  KindSet out;
  for (const auto& entry : on) {
    if (entry.find('_') != std::string::npos) {
      out.insert(entry);
      continue;
    }
    std::string tag;
    bool first = true;
    for (std::size_t i = 0; i < entry.size();) {
      const unsigned char c = static_cast<unsigned char>(entry[i]);
      // Capped at the bytes left, so a character cut short at the end of the entry brings i
      // exactly to its size.
      std::size_t len = std::min(core::utf8_char_len(c), entry.size() - i);
      if (c < 0x80) {
        if (c >= 'A' && c <= 'Z') {
          if (!first) tag += '_';
          tag += static_cast<char>(c - 'A' + 'a');
        } else {
          tag += static_cast<char>(c);
        }
      } else {
        // Non-ASCII: an uppercase letter still gets its "_" but keeps its case.
        std::string ch = entry.substr(i, len);
        if (!first && is_non_ascii_upper(ch)) tag += '_';
        tag += ch;
      }
      first = false;
      i += len;
    }
    out.insert(std::move(tag));
  }
  return out;
}

}  // namespace velk::connectors

namespace velk::connectors {

std::string message_text(const events::Message& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, events::Message::System> || std::is_same_v<T, events::Message::User>) {
          return v.text;
        } else if constexpr (std::is_same_v<T, events::Message::UserMultimodal>) {
          std::string out;
          bool first = true;
          for (const auto& part : v.parts) {
            const auto* t = std::get_if<events::ContentPart::Text>(&part.value);
            if (!t) continue;
            // The space is added only once a further text part is found: text "a", a part of
            // another type, then "b" give "a b", with no doubled or trailing space.
            if (!first) out += ' ';
            first = false;
            out += t->text;
          }
          return out;
        } else if constexpr (std::is_same_v<T, events::Message::Assistant>) {
          return v.content.value_or(std::string());
        } else {
          // Catches every remaining alternative, so a new message type without a content member
          // that converts to a string fails to compile here.
          return v.content;
        }
      },
      m.value);
}

nlohmann::json event_kind_data(const events::EventKind& kind) {
  if (const auto* u = kind.get_if<events::UserMessageReceived>()) {
    return nlohmann::json{{"connector", u->connector}, {"content", message_text(u->content)}};
  }
  if (const auto* r = kind.get_if<events::ResponseReady>()) {
    return nlohmann::json{{"content", r->content}, {"conversation_id", r->conversation_id}};
  }
  return events::payload_to_value(kind);
}

OutboundEvent OutboundEvent::from_event(const events::Event& e) {
  OutboundEvent r;
  r.kind = std::string(e.kind.kind_tag());
  r.stream_id = e.stream_id;
  // Stays unset when the event has none; the template value then carries an explicit null.
  if (e.correlation_id) r.correlation_id = e.correlation_id->to_string();
  r.source = e.source;
  r.timestamp = core::format_rfc3339(e.timestamp, core::UtcSuffix::PlusZero);
  r.data = event_kind_data(e.kind);
  return r;
}

nlohmann::json OutboundEvent::to_template_value() const {
  nlohmann::json v = nlohmann::json::object();
  v["kind"] = kind;
  v["stream_id"] = stream_id;
  v["correlation_id"] = correlation_id ? nlohmann::json(*correlation_id) : nlohmann::json(nullptr);
  v["source"] = source;
  v["timestamp"] = timestamp;
  if (data.is_object()) {
    // Runs after the record's own fields are set, since a later assignment wins: a payload member
    // "source" replaces the event's source. A payload that is not an object adds nothing.
    for (const auto& [key, value] : data.items()) v[key] = value;
  }
  return v;
}

// Must give the same object as to_template_value, so a field added to one belongs in both. The
// record's texts are unspecified afterwards.
nlohmann::json OutboundEvent::into_template_value() && {
  nlohmann::json v = nlohmann::json::object();
  v["kind"] = std::move(kind);
  v["stream_id"] = std::move(stream_id);
  v["correlation_id"] = correlation_id ? nlohmann::json(std::move(*correlation_id)) : nlohmann::json(nullptr);
  v["source"] = std::move(source);
  v["timestamp"] = std::move(timestamp);
  if (data.is_object()) {
    for (auto& [key, value] : data.items()) v[key] = std::move(value);
  }
  return v;
}

nlohmann::json template_context(const OutboundEvent& record) {
  return nlohmann::json{{"event", record.to_template_value()}};
}

nlohmann::json template_context(OutboundEvent&& record) {
  nlohmann::json ctx = nlohmann::json::object();
  ctx["event"] = std::move(record).into_template_value();
  return ctx;
}

std::expected<CompiledTemplates, CompileFailure> compile_all(
    const std::vector<std::pair<std::string, std::string>>& sources) {
  CompiledTemplates out;
  out.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto compiled = compile_template(sources[i].second);
    // Stops at the first source that fails and drops the templates compiled before it, so a caller
    // gets the full list or none.
    if (!compiled) return std::unexpected(CompileFailure{i, std::move(compiled.error())});
    out.emplace_back(sources[i].first, std::move(*compiled));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> render_all(const CompiledTemplates& templates,
                                                                OutboundEvent&& record) {
  nlohmann::json ctx = template_context(std::move(record));
  std::vector<std::string> out;
  out.reserve(templates.size());
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const auto& compiled = templates[i].second;
    // Only the last rendering may use up the context. With three templates, indexes 0 and 1 read
    // it and index 2 takes it; giving it away sooner would leave later templates with a moved-from
    // object.
    auto r = i + 1 == templates.size() ? compiled->render_taking(std::move(ctx)) : compiled->render(ctx);
    // One failure discards the texts already rendered.
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> render_all(const CompiledTemplates& templates,
                                                                const OutboundEvent& record) {
  // Built once and read by each rendering, leaving the caller's record untouched.
  const nlohmann::json ctx = template_context(record);
  std::vector<std::string> out;
  out.reserve(templates.size());
  for (const auto& [name, compiled] : templates) {
    auto r = compiled->render(ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace velk::connectors
