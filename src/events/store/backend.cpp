/*
 * Builds a store backend's debug text in one of two shapes: a quoted SQLite path, or a Postgres
 * URL passed through password redaction before quoting.
 */
#include "events/store/backend.hpp"

#include <fmt/format.h>

#include "core/read_error.hpp"
#include "core/redact.hpp"

namespace velk::events {

std::string debug_quote(std::string_view text) { return core::debug_quoted(text); }

std::string StoreBackend::debug_string() const {
  if (is_sqlite()) return fmt::format("Sqlite {{ path: {} }}", debug_quote(path().native()));
  return fmt::format("Postgres {{ url: {} }}", debug_quote(core::redact_url_password(url())));
}

}  // namespace velk::events
