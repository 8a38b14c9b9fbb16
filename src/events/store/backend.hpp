// Where the event store lives.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace velk::events {

// The event store's location: a SQLite database file, or a Postgres URL that
// this build recognises but never opens.
class StoreBackend {
 public:
  struct Sqlite {
    std::filesystem::path path;
  };
  struct Postgres {
    std::string url;
  };

  StoreBackend(Sqlite s) : v_(std::move(s)) {}
  StoreBackend(Postgres p) : v_(std::move(p)) {}
  static StoreBackend sqlite(std::filesystem::path path) { return Sqlite{std::move(path)}; }
  static StoreBackend postgres(std::string url) { return Postgres{std::move(url)}; }

  bool is_sqlite() const { return std::holds_alternative<Sqlite>(v_); }
  bool is_postgres() const { return std::holds_alternative<Postgres>(v_); }
  // Precondition: the matching variant.
  const std::filesystem::path& path() const { return std::get<Sqlite>(v_).path; }
  const std::string& url() const { return std::get<Postgres>(v_).url; }
  const std::variant<Sqlite, Postgres>& value() const { return v_; }

  // Debug text for messages: `Sqlite { path: "..." }` or `Postgres { url: "..." }`,
  // the value double-quoted with backslash escapes. A Postgres URL is shown
  // without its password.
  std::string debug_string() const;

  friend bool operator==(const StoreBackend& a, const StoreBackend& b) {
    if (a.v_.index() != b.v_.index()) return false;
    return a.is_sqlite() ? a.path() == b.path() : a.url() == b.url();
  }

 private:
  std::variant<Sqlite, Postgres> v_;
};

// `text` as a double-quoted literal with backslash escapes (quotation mark,
// backslash, tab, line feed, carriage return, NUL, other control characters as
// \u{hex}); bytes that are not UTF-8 become U+FFFD.
std::string debug_quote(std::string_view text);

}  // namespace velk::events
