// The built-in file and memory tools on a temporary project.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs.hpp"
#include "engine/tools.hpp"
#include "../runtime/tools_support.hpp"

using namespace velk;
using namespace velk::engine;

namespace {

ToolOutcome call(velk::testing::ToolsFixture& f, std::string_view name, std::string_view args) {
  return execute_builtin_tool(name, args, f.ctx);
}

}  // namespace

TEST(BuiltinTools, ReadFileLimitsAndFailures) {
  velk::testing::ToolsFixture f;
  f.write("exact.txt", std::string(8000, 'x'));
  f.write("long.txt", std::string(8001, 'y'));
  f.write("wide.txt", std::string(7999, 'z') + "\xe2\x82\xac");  // euro sign across byte 8000
  f.write("bad.txt", "ok\xff");
  EXPECT_EQ(call(f, "read_file", R"({"path":"exact.txt"})"), ToolOutcome::ok(std::string(8000, 'x')));
  EXPECT_EQ(call(f, "read_file", R"({"path":"long.txt"})"),
            ToolOutcome::ok(std::string(8000, 'y') + "...\n[truncated at 8000 chars]"));
  EXPECT_EQ(call(f, "read_file", R"({"path":"wide.txt"})"),
            ToolOutcome::ok(std::string(7999, 'z') + "...\n[truncated at 8000 chars]"));

  auto bad = call(f, "read_file", R"({"path":"bad.txt"})");
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.text.rfind("failed to read " + (f.root() / "bad.txt").string() + ": ", 0), 0u) << bad.text;

  auto missing = call(f, "read_file", R"({"path":"none.txt"})");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.text, "failed to read " + (f.root() / "none.txt").string() +
                              ": No such file or directory (os error 2)");
  // An absolute path replaces the root.
  EXPECT_TRUE(call(f, "read_file", "{\"path\":\"" + (f.root() / "exact.txt").string() + "\"}").success);
}

TEST(BuiltinTools, ArgumentErrors) {
  velk::testing::ToolsFixture f;
  struct Case {
    std::string name, args, text;
  };
  const std::vector<Case> cases = {
      {"read_file", "{", "invalid tool arguments JSON: EOF while parsing an object at line 1 column 1"},
      {"nonexistent", "{", "invalid tool arguments JSON: EOF while parsing an object at line 1 column 1"},
      {"read_file", "[]", "missing 'path' argument"},
      {"read_file", R"({"path":3})", "missing 'path' argument"},
      {"write_file", R"({"content":"c"})", "missing 'path' argument"},
      {"write_file", R"({"path":"p"})", "missing 'content' argument"},
      {"write_memory", R"({"content":"c"})", "missing 'key' argument"},
      {"write_memory", R"({"key":"k"})", "missing 'content' argument"},
      {"read_memory", "[1]", "missing 'key' argument"},
      {"spawn_sub_agent", R"({"name":"n","task":"t"})", "unknown built-in tool: spawn_sub_agent"},
      {"made_up", "{}", "unknown built-in tool: made_up"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(f, c.name, c.args), ToolOutcome::fail(c.text)) << c.name << c.args;
}

TEST(BuiltinTools, WriteFileCreatesDirectories) {
  velk::testing::ToolsFixture f;
  EXPECT_EQ(call(f, "write_file", R"({"path":"a/b/c.txt","content":"h\u00e9"})"),
            ToolOutcome::ok("Written 3 bytes to a/b/c.txt"));
  EXPECT_EQ(*core::read_file(f.root() / "a/b/c.txt"), "h\xc3\xa9");
  EXPECT_EQ(call(f, "write_file", R"({"path":"a/b/c.txt","content":""})"),
            ToolOutcome::ok("Written 0 bytes to a/b/c.txt"));
  EXPECT_EQ(std::filesystem::file_size(f.root() / "a/b/c.txt"), 0u);

  f.write("plain", "x");
  auto r = call(f, "write_file", R"({"path":"plain/under","content":"c"})");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.text.rfind("failed to create directories: ", 0), 0u) << r.text;
}

TEST(BuiltinTools, MemoryWritesPublishAndRecordPreviousSequence) {
  velk::testing::ToolsFixture f;
  EXPECT_EQ(call(f, "read_memory", R"({"key":"k"})"), ToolOutcome::ok("[memory key 'k' not found]"));
  EXPECT_EQ(call(f, "write_memory", R"({"key":"k","content":"one"})"), ToolOutcome::ok("Stored memory key 'k'"));
  EXPECT_EQ(call(f, "write_memory", R"({"key":"k","content":"two"})"), ToolOutcome::ok("Stored memory key 'k'"));
  EXPECT_EQ(call(f, "read_memory", R"({"key":"k"})"), ToolOutcome::ok("two"));

  auto events = f.stream("run-1");
  ASSERT_EQ(events.size(), 2u);
  const auto* first = events[0].kind.get_if<events::MemoryWritten>();
  const auto* second = events[1].kind.get_if<events::MemoryWritten>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->value, "one");
  EXPECT_EQ(first->previous_value_seq, std::nullopt);
  EXPECT_EQ(second->previous_value_seq, UINT64_MAX);
  EXPECT_EQ(events[0].source, "agent");
  EXPECT_EQ(events[0].correlation_id, f.ctx.correlation_id);
}
