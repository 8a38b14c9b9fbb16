/*
 * Holds the process-wide template engine behind a mutex and compiles sources with it, so an engine
 * must be installed before the first compile.
 */
#include "connectors/renderer.hpp"

#include <mutex>

namespace velk::connectors {
namespace {

std::mutex g_mu;  // guards g_renderer
std::shared_ptr<const TemplateRenderer> g_renderer;

}  // namespace

void install_template_renderer(std::shared_ptr<const TemplateRenderer> renderer) {
  std::lock_guard lock(g_mu);
  g_renderer = std::move(renderer);
}

std::shared_ptr<const TemplateRenderer> template_renderer() {
  std::lock_guard lock(g_mu);
  return g_renderer;
}

std::expected<std::shared_ptr<const CompiledTemplate>, std::string> compile_template(std::string_view source) {
  // This local share keeps the engine alive while it compiles outside the lock, even if another is
  // installed meanwhile.
  auto renderer = template_renderer();
  if (!renderer) return std::unexpected(std::string(kNoRenderer));
  return renderer->compile(source);
}

}  // namespace velk::connectors
