/*
 * Checks which directory entries list_yaml_files returns and which event store resolve_store
 * picks: the default file, the one set in the project, or an error. Each test builds a scratch
 * directory named after the process id and clears it before and after use.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "cli/commands.hpp"

namespace velk::cli {
namespace {

namespace fs = std::filesystem;

TEST(CliDispatch, YamlFilesAndDefaultStore) {
  const fs::path dir = fs::temp_directory_path() / ("velk_cli_yaml_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A directory with a matching name is listed too: the extension decides, not the file type.
  fs::create_directories(dir / "d.yml");
  // b.YAML fails on case, .yml counts as a name without extension in std::filesystem, and
  // e.yml.bak ends in .bak.
  for (const char* f : {"a.yml", "b.YAML", ".yml", "c.yaml", "notes.txt", "e.yml.bak"}) std::ofstream(dir / f) << "x";
  auto files = list_yaml_files(dir);
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto& p : *files) {
    EXPECT_EQ(p.parent_path(), dir);
    names.push_back(p.filename().string());
  }
  // Sorting keeps the comparison independent of the order in which the entries were returned.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.yml", "c.yaml", "d.yml"}));
  EXPECT_FALSE(list_yaml_files(dir / "missing"));

  // Without project.yml the store is the default file, whether or not it exists.
  auto store = resolve_store(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(*store, events::StoreBackend::sqlite(dir / ".velk" / "events.db"));
  fs::remove_all(dir);
}

TEST(CliDispatch, StoreFromTheProjectSetting) {
  const fs::path root = fs::temp_directory_path() / ("velk_cli_store_setting_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "agents");
  auto project = [&](const std::string& text) { std::ofstream(root / "project.yml") << text; };

  project("name: p\nstore: \"sqlite:data/other.db\"\n");
  auto other = resolve_store(root);
  ASSERT_TRUE(other) << other.error();
  // A relative path after "sqlite:" is taken from the project root, not from the working
  // directory.
  EXPECT_EQ(*other, events::StoreBackend::sqlite(root / "data/other.db"));

  project("name: p\nstore: \"mysql://x\"\n");
  auto bad = resolve_store(root);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("project.store: ")) << bad.error();

  // The whole workspace is loaded to find the store: a broken agent file fails it.
  project("name: p\n");
  // The unclosed bracket makes this invalid YAML.
  std::ofstream(root / "agents/bad.yml") << "name: [\n";
  auto broken = resolve_store(root);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("failed to load project: ")) << broken.error();
  fs::remove_all(root);
}

}  // namespace
}  // namespace velk::cli
