// `velk pipelines`: the pipeline files of a project, each with its inputs,
// steps and output.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "cli/commands.hpp"
#include "cli/text.hpp"
#include "config/workspace.hpp"

namespace velk::cli {
namespace {
// The length goes to fwrite explicitly because a string_view need not end in a null byte.
void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void err(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }
}  // namespace

Outcome run_pipelines(const std::filesystem::path& root) {
  using namespace style;
  namespace fs = std::filesystem;
  const fs::path dir = root / "pipelines";
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as no directory
  // and takes the same refusal.
  if (!fs::is_directory(dir, ec)) {
    if (auto above = enclosing_project(root)) return std::unexpected(not_in_project_root(root, *above));
    return std::unexpected(fmt::format("no pipelines/ directory in {}. Run `velk init` first.", root.string()));
  }
  auto listed = list_yaml_files(dir);
  if (!listed) return std::unexpected(fmt::format("failed to read pipelines/: {}", listed.error().message()));
  std::vector<fs::path> files = std::move(*listed);
  // Sorting by path fixes the order of the listing, whatever order the directory was read in.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    out(fmt::format("No pipelines found in {}.\n", printable(dir.string())));
    return {};
  }
  // The count is of files found, taken before parsing: with three files of which one fails to
  // parse, it says 3 and two blocks follow.
  out(fmt::format("{}Pipelines{}: {} found in {}\n\n", kBold, kReset, files.size(), printable(dir.string())));
  for (const auto& path : files) {
    auto loaded = config::load_pipeline_file(path, config::TemplateVars{});
    if (!loaded) {
      // Stdout is flushed first so that the skip line, sent to stderr, lands after the blocks
      // already written when both share a terminal. One bad file does not fail the command.
      std::fflush(stdout);
      err(fmt::format("{}[skip]{} {}: failed to parse ({})\n", kDim, kReset, printable(path.string()),
                      printable(loaded.error().message())));
      continue;
    }
    const config::PipelineConfig& p = *loaded;
    std::string text = fmt::format("{}{}{}\n", kBold, printable(p.name), kReset);
    if (p.description) text += fmt::format("  {}description{}: {}\n", kDim, kReset, printable(*p.description));
    std::string inputs;
    for (const auto& in : p.inputs) inputs += (inputs.empty() ? "" : ", ") + in.name;
    text += fmt::format("  {}inputs{}: [{}]\n", kDim, kReset, inputs.empty() ? "none" : printable(inputs));
    text += fmt::format("  {}steps{}: {}\n", kDim, kReset, p.steps.size());
    for (const auto& step : p.steps) {
      // A step that is not an agent step is taken to be a tool step, so tool() is dereferenced
      // unchecked. A tool named search is labelled "tool:search".
      const std::string label = step.agent() ? step.agent()->agent : fmt::format("tool:{}", step.tool()->tool);
      std::string deps;
      // With dependencies a and b this gives " ← [a, b]"; without any it stays empty and the line
      // ends after the label.
      if (!step.depends_on.empty()) deps = fmt::format(" ← [{}]", fmt::join(step.depends_on, ", "));
      text += fmt::format("    {}·{} {} {}({}){}{}\n", kDim, kReset, printable(step.id), kDim, printable(label),
                          kReset, printable(deps));
    }
    if (p.output) text += fmt::format("  {}output{}: {}\n", kDim, kReset, printable(p.output->step));
    text += "\n";
    out(text);
  }
  return {};
}

}  // namespace velk::cli
