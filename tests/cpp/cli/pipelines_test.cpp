/*
 * Runs `velk pipelines` on a temporary project and checks its exit status, the listing on stdout
 * and the skip notes on stderr. One test walks through the states in order, from no pipelines
 * folder to an empty one to a mix of good and bad files, and each stage builds on the directory
 * the one before left.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "cli_test_util.hpp"


namespace velk::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_cli;
using testing::strip_styles;

class PipelinesCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velk_cli_pipelines_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // command runs.
    std::ofstream(root_ / rel) << text;
  }
  fs::path root_;
};

TEST_F(PipelinesCommand, ListsLoadableFilesAndSkipsTheOthers) {
  auto none = run_cli({"velk", "pipelines", "-d", root_.string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "error: no pipelines/ directory in " + root_.string() + ". Run `velk init` first.\n");

  fs::create_directories(root_ / "pipelines");
  EXPECT_EQ(run_cli({"velk", "pipelines", "-d", root_.string()}).out,
            "No pipelines found in " + (root_ / "pipelines").string() + ".\n");

  // Both .yml and .yaml files count. The header says 4 because it includes the two files that fail
  // to load; notes.txt is ignored without a skip line.
  write("pipelines/b.yml",
        "name: research\ndescription: Find things\ninputs:\n  - name: topic\n  - name: depth\n"
        "steps:\n  - id: plan\n    agent: planner\n    task: plan it\n"
        "  - id: write\n    tool: web_search\n    depends_on: [plan]\noutput:\n  step: write\n");
  write("pipelines/a.yaml", "name: alpha\nsteps:\n  - id: only\n    agent: solo\n    task: go\n");
  write("pipelines/c.yml", "name: [unclosed\n");
  write("pipelines/d.yml", "name: vars\nsteps:\n  - id: s\n    agent: a\n    task: \"${project.name}\"\n");
  write("pipelines/notes.txt", "not yaml");
  auto r = run_cli({"velk", "pipelines", "-d", root_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(strip_styles(r.out), "Pipelines: 4 found in " + (root_ / "pipelines").string() +
                                     "\n\n"
                                     "alpha\n  inputs: [none]\n  steps: 1\n    · only (solo)\n\n"
                                     "research\n  description: Find things\n  inputs: [topic, depth]\n  steps: 2\n"
                                     "    · plan (planner)\n    · write (tool:web_search) ← [plan]\n"
                                     "  output: write\n\n");
  // The comparison above removed the styles, so the escape codes are checked separately on the raw
  // output: the bullet and the parenthesis are dimmed, the step name is not.
  EXPECT_NE(r.out.find("    \x1b[2m·\x1b[0m write \x1b[2m(tool:web_search)\x1b[0m ← [plan]\n"), std::string::npos);
  // Two skip lines on stderr: the YAML error and the unresolvable project variable.
  const std::string err = strip_styles(r.err);
  EXPECT_NE(err.find("[skip] " + (root_ / "pipelines/c.yml").string() + ": failed to parse ("), std::string::npos) << err;
  EXPECT_NE(err.find("[skip] " + (root_ / "pipelines/d.yml").string() + ": failed to parse ("), std::string::npos) << err;
  EXPECT_NE(r.err.find("\x1b[2m[skip]\x1b[0m "), std::string::npos);
}

}  // namespace
}  // namespace velk::cli
