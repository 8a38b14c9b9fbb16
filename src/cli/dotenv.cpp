/*
 * Reads .env files and puts their variables into the process environment. dotenv_candidates lists
 * the files in order of precedence, load_dotenv_files reads each one, and a Reader parses its text
 * into key and value pairs, which are set only where no usable value exists yet. Files already
 * read are remembered in a process-wide list under a mutex.
 */
#include "cli/dotenv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <stdlib.h>

#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace velk::cli {
namespace {

// Line breaks are left out on purpose: skipping blanks must never carry the reader into the next
// line.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return key_start(c) || (c >= '0' && c <= '9'); }
// A dot is allowed inside a key but not in a reference, so "$a.b" expands a and keeps ".b" as
// text.
bool key_char(char c) { return name_char(c) || c == '.'; }

// A single-use cursor over the text. Its methods share pos_ and line_, and each leaves pos_ just
// after what it consumed, so their order of calls matters.
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  DotenvParse run() {
    DotenvParse out;
    while (pos_ < t_.size()) {
      const std::size_t line_start = pos_;
      const std::size_t start_line = line_;
      std::string err;
      if (!pair_line(out.pairs, err)) {
        // Parsing stops at the first fault, but the pairs read before it stay in the result.
        out.fault = fmt::format("line {}: {}", start_line, err);
        (void)line_start;
        return out;
      }
    }
    return out;
  }

 private:
  // The end of the text and a real NUL character look the same here, so loops test at_end instead.
  char peek() const { return pos_ < t_.size() ? t_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= t_.size(); }
  void skip_blanks() {
    while (!at_end() && is_blank(t_[pos_])) ++pos_;
  }
  // Consumes the rest of the line including its line break.
  void next_line() {
    while (!at_end() && t_[pos_] != '\n') ++pos_;
    if (!at_end()) ++pos_;
    ++line_;
  }
  // A carriage return ends the line only before a line feed or as the very last character;
  // elsewhere it is part of the value.
  bool at_line_end() const { return at_end() || peek() == '\n' || (peek() == '\r' && pos_ + 1 < t_.size() && t_[pos_ + 1] == '\n') || (peek() == '\r' && pos_ + 1 == t_.size()); }

  std::string lookup(std::string_view name, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Searches backwards so that the latest assignment in the file wins; the environment comes
    // next, and an unknown name gives empty text.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
      if (it->first == name) return it->second;
    std::string n(name);
    if (const char* v = std::getenv(n.c_str())) return v;
    return {};
  }

  // `$NAME` or `${NAME}` at pos_ (pointing at '$'). Appends the value.
  bool expand(std::string& value, const std::vector<std::pair<std::string, std::string>>& pairs,
              std::string& err) {
    ++pos_;
    if (peek() == '{') {
      ++pos_;
      std::size_t s = pos_;
      while (!at_end() && name_char(t_[pos_])) ++pos_;
      // Rejects "${}", an unclosed brace and any character outside a name, such as the dash in
      // "${a-b}".
      if (peek() != '}' || s == pos_) {
        err = "malformed ${...} reference";
        return false;
      }
      // The looked-up text goes straight into the value and is not scanned again, so a '$' inside
      // it stays as it is.
      value += lookup(t_.substr(s, pos_ - s), pairs);
      ++pos_;
      return true;
    }
    // A '$' that starts no name is literal: "$5" keeps the sign here, and the caller then reads
    // the 5 as ordinary text.
    if (!key_start(peek())) {
      value += '$';
      return true;
    }
    std::size_t s = pos_;
    while (!at_end() && name_char(t_[pos_])) ++pos_;
    value += lookup(t_.substr(s, pos_ - s), pairs);
    return true;
  }

  // After a closing quote: blanks, an optional comment, the line end.
  bool finish_line(std::string& err) {
    skip_blanks();
    if (peek() == '#') {
      next_line();
      return true;
    }
    if (!at_line_end()) {
      err = "unexpected text after the closing quote";
      return false;
    }
    next_line();
    return true;
  }

  bool pair_line(std::vector<std::pair<std::string, std::string>>& pairs, std::string& err) {
    // The current line must be valid UTF-8 before anything in it is used.
    const std::size_t eol = t_.find('\n', pos_);
    if (!core::is_valid_utf8(t_.substr(pos_, eol == std::string_view::npos ? std::string_view::npos : eol - pos_))) {
      err = "not valid UTF-8";
      return false;
    }
    skip_blanks();
    if (at_line_end() || peek() == '#') {
      next_line();
      return true;
    }
    // The word is a prefix only when a blank follows: "export A=1" sets A, while "exported=1" sets
    // a key called exported.
    if (t_.substr(pos_).starts_with("export") && pos_ + 6 < t_.size() && is_blank(t_[pos_ + 6])) {
      pos_ += 6;
      skip_blanks();
    }
    std::size_t ks = pos_;
    if (!key_start(peek())) {
      err = "expected a variable name";
      return false;
    }
    while (!at_end() && key_char(t_[pos_])) ++pos_;
    std::string key(t_.substr(ks, pos_ - ks));
    skip_blanks();
    if (peek() != '=') {
      err = fmt::format("expected '=' after '{}'", key);
      return false;
    }
    ++pos_;
    skip_blanks();
    std::string value;
    const char q = peek();
    if (q == '\'' || q == '"') {
      ++pos_;
      for (;;) {
        if (at_end()) {
          err = "unterminated quoted value";
          return false;
        }
        char c = t_[pos_];
        if (c == q) {
          ++pos_;
          break;
        }
        // A quoted value may span lines. The line check at the top covered only the first one, so
        // each further line is checked on entry; the line break itself is then added to the value.
        if (c == '\n') {
          ++line_;
          const std::size_t next_eol = t_.find('\n', pos_ + 1);
          if (!core::is_valid_utf8(t_.substr(pos_ + 1, next_eol == std::string_view::npos ? std::string_view::npos : next_eol - pos_ - 1))) {
            err = "not valid UTF-8";
            return false;
          }
        }
        // Escapes work only in double quotes. "\$" gives a plain dollar that is not expanded, and
        // an unknown escape keeps its backslash.
        if (q == '"' && c == '\\' && pos_ + 1 < t_.size()) {
          char e = t_[pos_ + 1];
          switch (e) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case '"': value += '"'; break;
            case '\\': value += '\\'; break;
            case '$': value += '$'; break;
            default: value += '\\'; value += e; break;
          }
          pos_ += 2;
          continue;
        }
        if (q == '"' && c == '$') {
          if (!expand(value, pairs, err)) return false;
          continue;
        }
        value += c;
        ++pos_;
      }
      if (!finish_line(err)) return false;
    } else {
      while (!at_line_end()) {
        char c = t_[pos_];
        // A '#' opens a comment only at the start of the value or after a blank: "a#b" stays
        // whole, "a #b" gives "a".
        if (c == '#' && (value.empty() || is_blank(value.back()))) break;
        if (c == '$') {
          if (!expand(value, pairs, err)) return false;
          continue;
        }
        value += c;
        ++pos_;
      }
      while (!value.empty() && is_blank(value.back())) value.pop_back();
      next_line();
    }
    pairs.emplace_back(std::move(key), std::move(value));
    return true;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

// Components of a path for comparison: empty parts and inner "." parts do not count.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty()) continue;
    // A leading "." is kept, so "a/./.env" equals "a/.env" but "./a/.env" does not. The comparison
    // never touches the disk.
    if (s == "." && !out.empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool variable_is_set(const std::string& key) {
  // An empty value counts as set. One that is not valid UTF-8 counts as unset, so a file may
  // replace it.
  const char* v = std::getenv(key.c_str());
  return v != nullptr && core::is_valid_utf8(v);
}

}  // namespace

DotenvParse parse_dotenv(std::string_view text) { return Reader(text).run(); }

std::vector<std::filesystem::path> dotenv_candidates(const std::optional<std::filesystem::path>& dir,
                                                     const std::optional<std::filesystem::path>& cwd) {
  std::vector<std::filesystem::path> out;
  if (dir) out.push_back(*dir / ".env");
  if (cwd) {
    std::filesystem::path p = *cwd / ".env";
    bool dup = false;
    // Compared by components, so "/p/." and "/p" yield one candidate, not two.
    for (const auto& c : out) dup = dup || components(c) == components(p);
    if (!dup) out.push_back(std::move(p));
  }
  return out;
}

namespace {

std::mutex loaded_mu;
std::vector<std::filesystem::path> loaded;  // guarded by loaded_mu

}  // namespace

std::vector<std::filesystem::path> loaded_dotenv_files() {
  std::lock_guard lock(loaded_mu);
  // Returns a copy, so the caller can use the list without holding the lock.
  return loaded;
}

std::vector<std::filesystem::path> load_dotenv_files(const std::vector<std::filesystem::path>& candidates) {
  std::vector<std::filesystem::path> read;
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // An unreadable file (or a directory) is passed over.
    auto text = core::read_file(path);
    if (!text) continue;
    // Absolute, normalised paths let the same file be recognised across calls; the lock ends with
    // this block, before parsing.
    if (auto absolute = std::filesystem::absolute(path, ec); !ec) {
      read.push_back(absolute.lexically_normal());
      std::lock_guard lock(loaded_mu);
      if (std::find(loaded.begin(), loaded.end(), read.back()) == loaded.end()) loaded.push_back(read.back());
    }
    DotenvParse parsed = parse_dotenv(*text);
    for (const auto& [key, value] : parsed.pairs) {
      // Drops this pair and the rest of the file; later files are still read.
      if (value.find('\0') != std::string::npos) break;  // the environment cannot hold it
      // The existing environment wins over every file, and an earlier file over a later one,
      // because its variables are already set by then.
      if (variable_is_set(key)) continue;
      ::setenv(key.c_str(), value.c_str(), 1);
    }
  }
  return read;
}

}  // namespace velk::cli
