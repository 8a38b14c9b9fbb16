/*
 * Builds new events and turns them into their JSON text. The members are written by hand in a
 * fixed order onto the caller's string, and the kind writes itself into that same string through a
 * JsonWriter. Event::to_json only wraps Event::append_json with a string of its own.
 */
#include "events/event.hpp"

#include "core/json/writer.hpp"

namespace velk::events {

using core::json::append_json_string;
using core::json::JsonWriter;

namespace {

void write_uuid(std::string& out, const core::Uuid& id) {
  out += '"';
  id.append_to(out);
  out += '"';
}

// An absent id still yields a value, so the member stays in the text.
void write_opt_uuid(std::string& out, const std::optional<core::Uuid>& id) {
  if (id)
    write_uuid(out, *id);
  else
    out += "null";
}

}  // namespace

Event Event::create(std::string stream_id, EventKind kind, std::string source) {
  Event e;
  e.id = core::Uuid::new_v4();
  e.stream_id = std::move(stream_id);
  e.sequence = 0;
  e.timestamp = core::Timestamp::now();
  e.kind = std::move(kind);
  e.source = std::move(source);
  return e;
}

void Event::append_json(std::string& out) const {
  out += "{\"id\":";
  write_uuid(out, id);
  out += ",\"stream_id\":";
  append_json_string(out, stream_id);
  out += ",\"sequence\":";
  out += std::to_string(sequence);
  out += ",\"timestamp\":\"";
  core::append_rfc3339(out, timestamp, core::UtcSuffix::Z);
  out += "\",\"kind\":";
  // The writer appends straight to `out`, so the kind lands right after its key without a
  // temporary string.
  JsonWriter w(out);
  kind.serialize(w);
  out += ",\"correlation_id\":";
  write_opt_uuid(out, correlation_id);
  out += ",\"causation_id\":";
  write_opt_uuid(out, causation_id);
  out += ",\"source\":";
  append_json_string(out, source);
  out += '}';
}

std::string Event::to_json() const {
  std::string out;
  out.reserve(256);
  append_json(out);
  return out;
}

}  // namespace velk::events
