/*
 * Implements the connectors' template interface with a tiny engine. Compiling cuts a source into
 * literal text and expressions and rejects malformed ones; rendering walks these pieces over a
 * JSON context, follows each path and applies the filters from left to right. Both report failures
 * as error text in the result. A global test environment installs the engine before the first test
 * runs.
 */
#include "stub_renderer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "connectors/renderer.hpp"

namespace velk::testing {
namespace {

std::string trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

struct Expr {
  // `event.a.b` gives {"a", "b"}; plain `event` leaves it empty and means the whole object.
  std::vector<std::string> path;  // after `event`
  std::vector<std::string> filters;
};
using Piece = std::variant<std::string, Expr>;

// Null and booleans are spelled as Python prints them, strings lose their quotes, and the rest is
// written as JSON.
std::string as_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

class StubTemplate final : public connectors::CompiledTemplate {
 public:
  explicit StubTemplate(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}
  std::expected<std::string, std::string> render(const nlohmann::json& context) const override {
    std::string out;
    for (const Piece& p : pieces_) {
      if (const auto* text = std::get_if<std::string>(&p)) {
        out += *text;
        continue;
      }
      const Expr& e = std::get<Expr>(p);
      const nlohmann::json* v = context.contains("event") ? &context.at("event") : nullptr;
      for (const auto& key : e.path) {
        // A missing key, or a value on the way that is no object, turns `v` null, and it stays
        // null for the rest of the path.
        v = (v && v->is_object() && v->contains(key)) ? &v->at(key) : nullptr;
      }
      std::string text = v ? as_text(*v) : "";
      for (const auto& f : e.filters) {
        if (f == "fail") return std::unexpected(std::string("the fail filter failed"));
        // Only a missing value fails; a JSON null that is present passes.
        if (f == "required" && !v) return std::unexpected(std::string("a required value is missing"));
        // Starts again from the value, not from the text so far: `upper | tojson` loses the upper
        // case, `tojson | upper` keeps it.
        if (f == "tojson") text = v ? v->dump() : "null";
        if (f == "upper") {
          for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
      }
      out += text;
    }
    return out;
  }

 private:
  std::vector<Piece> pieces_;
};

class StubRenderer final : public connectors::TemplateRenderer {
 public:
  std::expected<std::shared_ptr<const connectors::CompiledTemplate>, std::string> compile(
      std::string_view source) const override {
    std::string src(source);
    if (!src.empty() && src.back() == '\n') src.pop_back();
    std::vector<Piece> pieces;
    std::size_t at = 0;
    while (at < src.size()) {
      std::size_t open = src.find("{{", at);
      if (open == std::string::npos) {
        pieces.emplace_back(src.substr(at));
        break;
      }
      pieces.emplace_back(src.substr(at, open - at));
      std::size_t close = src.find("}}", open);
      if (close == std::string::npos) return std::unexpected(std::string("unexpected end of template"));
      std::string inner = src.substr(open + 2, close - open - 2);
      Expr e;
      std::size_t bar = inner.find('|');
      // Without a filter `bar` is npos, and substr then takes the whole expression.
      std::string head = trim(inner.substr(0, bar));
      while (bar != std::string::npos) {
        std::size_t next = inner.find('|', bar + 1);
        // For `event.id | upper | tojson` the head is `event.id` and the loop adds `upper`, then
        // `tojson`.
        std::string f = trim(inner.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1));
        if (f != "tojson" && f != "upper" && f != "fail" && f != "required") {
          return std::unexpected("no filter named '" + f + "'");
        }
        e.filters.push_back(f);
        bar = next;
      }
      if (head.rfind("event", 0) != 0) return std::unexpected("unexpected '" + head + "'");
      // 5 is the length of "event". With `event.a.b` the dot at 5 gives "a" and the one at 7 gives
      // "b", after which `dot` is the head's size and the loop ends.
      std::size_t dot = 5;
      while (dot < head.size() && head[dot] == '.') {
        std::size_t end = head.find('.', dot + 1);
        e.path.push_back(head.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1));
        dot = end == std::string::npos ? head.size() : end;
      }
      pieces.emplace_back(std::move(e));
      at = close + 2;
    }
    return std::make_shared<const StubTemplate>(std::move(pieces));
  }
};

class StubEnvironment : public ::testing::Environment {
 public:
  // Runs after static initialization, so installing does not depend on the order in which globals
  // of different source files are built.
  void SetUp() override { install_stub_renderer(); }
};

// Every test program that links the support files has the stand-in engine.
const auto* const kInstalled = ::testing::AddGlobalTestEnvironment(new StubEnvironment());

}  // namespace

void install_stub_renderer() { connectors::install_template_renderer(std::make_shared<const StubRenderer>()); }

}  // namespace velk::testing
