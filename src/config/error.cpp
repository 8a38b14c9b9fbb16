#include "config/error.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/redact.hpp"
#include "core/utf8.hpp"

namespace velk::config {

std::string path_text(const std::filesystem::path& path) { return core::to_utf8_lossy(path.native()); }

ConfigError ConfigError::read(const std::filesystem::path& path, std::error_code error) {
  return ConfigError(Read{path, error});
}

ConfigError ConfigError::yaml(const std::filesystem::path& path, std::string_view text,
                              const core::ReadError& error) {
  Yaml y;
  y.path = path;
  y.message = error.message();
  y.source = std::make_shared<const NamedSource>(NamedSource{path_text(path), std::string(text)});
  if (const auto& pos = error.position()) {
    // Start of the reported (1-based) line, then the column; a line past the
    // end of the text gives the text's length.
    std::size_t offset = 0;
    std::size_t line = pos->line > 0 ? pos->line - 1 : 0;
    for (std::size_t l = 0; l < line && offset < text.size(); ++l) {
      auto nl = text.find('\n', offset);
      offset = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    offset += pos->column;
    y.span = SourceSpan{std::min(offset, text.size()), 1};
  } else {
    y.span = SourceSpan{0, text.empty() ? std::size_t{0} : std::size_t{1}};
  }
  return ConfigError(std::move(y));
}

std::string ConfigError::message() const {
  struct Visitor {
    std::string operator()(const Read& e) const {
      return fmt::format(fmt::runtime(kReadMessage), path_text(e.path));
    }
    std::string operator()(const Yaml& e) const {
      if (!e.cause.empty()) return fmt::format(fmt::runtime(kYamlCauseMessage), path_text(e.path), e.cause);
      return fmt::format(fmt::runtime(kYamlMessage), path_text(e.path));
    }
    std::string operator()(const Validation& e) const {
      return fmt::format(fmt::runtime(kValidationMessage), path_text(e.file), e.message);
    }
    std::string operator()(const UnresolvedTemplate& e) const {
      return fmt::format(fmt::runtime(kUnresolvedTemplateMessage), e.name, path_text(e.file));
    }
    std::string operator()(const Cycle& e) const {
      return fmt::format(fmt::runtime(kCycleMessage), e.pipeline, fmt::join(e.steps, " -> "));
    }
    std::string operator()(const Duplicate& e) const {
      return fmt::format(fmt::runtime(kDuplicateMessage), e.kind, e.name, path_text(e.first_file),
                         path_text(e.second_file));
    }
    std::string operator()(const UnsupportedStore& e) const {
      if (!e.cause.empty()) return e.cause;
      return fmt::format(fmt::runtime(kUnsupportedStoreMessage), core::redact_url_password(e.url));
    }
  };
  return std::visit(Visitor{}, data_);
}

}  // namespace velk::config
