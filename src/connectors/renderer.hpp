// How outputs render their templates: Jinja syntax with its built-in filters,
// no automatic escaping, lenient undefined values (a missing member, also one
// with a filter or a further member behind it, renders as empty text), a
// single line feed at the very end of a source not part of the output, and
// `tojson`. The engine itself lives outside the core: the Python module
// installs one when it initialises; tests install a stand-in.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velk::connectors {

inline constexpr std::string_view kNoRenderer = "no template engine is installed";

// One compiled template; rendered from any thread, also from several at once.
class CompiledTemplate {
 public:
  virtual ~CompiledTemplate() = default;
  // Renders with `context`, a JSON object whose members are the variables.
  // The error is the engine's text, which quotes at most a token.
  virtual std::expected<std::string, std::string> render(const nlohmann::json& context) const = 0;
  // The same, free to let `context` go once the engine holds what it needs
  // (a long text is then not held twice while it renders). The generic form
  // renders from it as it stands.
  virtual std::expected<std::string, std::string> render_taking(nlohmann::json&& context) const {
    return render(context);
  }
  // Renders as render_taking does and hands the output to `use` as the
  // engine made it, in pieces that together are the text, without joining
  // them (a long value is then not copied once more into one output text).
  // The pieces are valid until `use` returns; `use` is not called when the
  // rendering fails. The generic form hands the rendered text as one piece.
  using PieceUse = std::function<void(std::span<const std::string_view>)>;
  virtual std::expected<void, std::string> render_pieces_taking(nlohmann::json&& context,
                                                                const PieceUse& use) const {
    auto text = render_taking(std::move(context));
    if (!text) return std::unexpected(std::move(text.error()));
    const std::string_view piece = *text;
    use(std::span<const std::string_view>(&piece, 1));
    return {};
  }
};

class TemplateRenderer {
 public:
  virtual ~TemplateRenderer() = default;
  // Compiles `source`; a syntax error yields the engine's text, which quotes
  // at most a token of the source, never the source.
  virtual std::expected<std::shared_ptr<const CompiledTemplate>, std::string> compile(
      std::string_view source) const = 0;
};

// Installs the process's engine (replacing any earlier one).
void install_template_renderer(std::shared_ptr<const TemplateRenderer> renderer);
// The installed engine, or null.
std::shared_ptr<const TemplateRenderer> template_renderer();

// Compiles with the installed engine; fails with kNoRenderer without one.
std::expected<std::shared_ptr<const CompiledTemplate>, std::string> compile_template(std::string_view source);

}  // namespace velk::connectors
