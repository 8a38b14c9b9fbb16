/*
 * Checks three layers that meet in a file verdict: the tag and JSON text of an intention, the
 * globs used as deny patterns, and the contract that judges a write or a read. Path normalising is
 * tested last, though the write table already leans on it, since a deny pattern can fire on the
 * normalised form of a path. The tests share no state, and the contracts use "/proj" as the
 * project root.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "rezu/contracts.hpp"
#include "rezu/intention.hpp"

using namespace velk::rezu;
using WK = WriteVerdict::Kind;

TEST(Intention, JsonFormAndTags) {
  struct Row {
    Intention intention;
    std::string tag;
    std::string json;
  };
  // The JSON is compared as text, so key order and spacing count too. An absent timeout is written
  // as null instead of being left out, and a custom tool's arguments stay a string with escaped
  // quotes, not a nested object.
  const std::vector<Row> rows = {
      {ExecuteShellCommand{"ls", 30}, "execute_shell_command",
       R"({"type":"ExecuteShellCommand","data":{"command":"ls","timeout_secs":30}})"},
      {ExecuteShellCommand{"", std::nullopt}, "execute_shell_command",
       R"({"type":"ExecuteShellCommand","data":{"command":"","timeout_secs":null}})"},
      {WriteFile{"a.txt", ""}, "write_file", R"({"type":"WriteFile","data":{"path":"a.txt","content":""}})"},
      {ReadFile{"notes"}, "read_file", R"({"type":"ReadFile","data":{"path":"notes"}})"},
      {WebSearch{"q"}, "web_search", R"({"type":"WebSearch","data":{"query":"q"}})"},
      {WebScrape{"http://x"}, "web_scrape", R"({"type":"WebScrape","data":{"url":"http://x"}})"},
      {WriteMemory{"k", "v"}, "write_memory", R"({"type":"WriteMemory","data":{"key":"k","content":"v"}})"},
      {SpawnSubAgent{"n", "t"}, "spawn_sub_agent", R"({"type":"SpawnSubAgent","data":{"name":"n","task":"t"}})"},
      {CallCustomTool{"mcp__fs__read", R"({"p":"x"})"}, "call_custom_tool",
       R"({"type":"CallCustomTool","data":{"tool_name":"mcp__fs__read","arguments":"{\"p\":\"x\"}"}})"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.intention.kind_tag(), r.tag);
    EXPECT_EQ(r.intention.serialize(), r.json);
  }
}

TEST(Intention, TextsSurviveAJsonReader) {
  std::string text = "line1\nline2\t\"quoted\" back\\slash \x01 é ✅";
  Intention i = WriteFile{"p", text};
  // Reading back with a separate parser proves the escaping: parse throws on malformed JSON, such
  // as a raw newline or control character inside a string.
  auto parsed = nlohmann::json::parse(i.serialize());
  EXPECT_EQ(parsed["data"]["content"].get<std::string>(), text);
}

TEST(FileGlobs, CompileCaseSensitiveAndAcrossSlashes) {
  auto pem = glob_to_regex("*.pem");
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->matches("/a/b/key.pem"));
  EXPECT_FALSE(pem->matches("key.PEM"));
  // "*" crosses slashes but not a newline.
  EXPECT_FALSE(pem->matches("a\n.pem"));
  auto etc = glob_to_regex("/etc/*");
  EXPECT_TRUE(etc->matches("/etc/ssl/certs/x"));
  // Regex metacharacters in a glob stand for themselves; just "*" and "?" are wild. Here the final
  // "?" takes the "x" of "+.x", while "+x" fails because the literal dot is missing.
  auto odd = glob_to_regex("a-b~c#d&e(f)[g]{h}^$|+.?");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->matches("a-b~c#d&e(f)[g]{h}^$|+.x"));
  EXPECT_FALSE(odd->matches("a-b~c#d&e(f)[g]{h}^$|+x"));
}

TEST(FileAccessContract, WriteTable) {
  struct Row {
    std::vector<std::string> dirs;
    std::vector<std::string> deny;
    std::string path;
    WK kind;
    std::string reason;
  };
  const std::string outside = "File write outside allowed directories: ";
  const std::string nodirs = "No allowed_dirs configured, file write requires approval: ";
  // A deny match wins over the directory check: with no directories, "k.pem" is denied while
  // "notes.md" merely needs approval. Directories match by whole path component, so
  // "/work/output/x" is not under "/work/out". An approved write has an empty reason; the others
  // end with the path exactly as given.
  const std::vector<Row> rows = {
      {{"/work/out"}, {"*.pem"}, "/work/out/notes.md", WK::Approved, ""},
      {{"/work/out"}, {"*.pem"}, "/work/out", WK::Approved, ""},
      {{"/work/out"}, {"*.pem"}, "/work/out/key.pem", WK::Denied, "File write denied by pattern: /work/out/key.pem"},
      {{"/work/out"}, {"*.pem"}, "/work/output/x", WK::RequiresApproval, outside + "/work/output/x"},
      {{"/work/out"}, {"*.pem"}, "/work/out/../etc/passwd", WK::RequiresApproval, outside + "/work/out/../etc/passwd"},
      {{"/work/out"}, {"*.PEM"}, "key.pem", WK::RequiresApproval, outside + "key.pem"},
      {{}, {"*.pem"}, "notes.md", WK::RequiresApproval, nodirs + "notes.md"},
      {{}, {"*.pem"}, "k.pem", WK::Denied, "File write denied by pattern: k.pem"},
      // relative directories are taken against the project root
      {{"."}, {}, "notes.md", WK::Approved, ""},
      {{"."}, {}, "../../etc/x", WK::RequiresApproval, outside + "../../etc/x"},
      {{"."}, {}, "sub/../../x", WK::RequiresApproval, outside + "sub/../../x"},
      // "/proj" does not exist: a ".." after a missing name leads nowhere the
      // kernel can tell, so a person decides.
      {{"out"}, {}, "./out/a/../b", WK::RequiresApproval, outside + "./out/a/../b"},
      {{"out"}, {}, "./out/./b", WK::Approved, ""},
      {{"out"}, {}, "/proj/out/b", WK::Approved, ""},
      {{"out"}, {}, "out/../../proj/out/x", WK::RequiresApproval, outside + "out/../../proj/out/x"},
      {{"out"}, {}, "/proj/outx", WK::RequiresApproval, outside + "/proj/outx"},
      // deny patterns see the given, normalised and root-joined forms
      {{"."}, {"secrets/*"}, "./secrets/k", WK::Denied, "File write denied by pattern: ./secrets/k"},
      {{"/"}, {"/etc/passwd"}, "/tmp/../etc/passwd", WK::Denied, "File write denied by pattern: /tmp/../etc/passwd"},
      {{"."}, {"/proj/private/*"}, "private/x", WK::Denied, "File write denied by pattern: private/x"},
      {{"/"}, {"/etc/*"}, "/../etc/x", WK::Denied, "File write denied by pattern: /../etc/x"},
  };
  for (const Row& r : rows) {
    FileAccessContract contract(r.dirs, r.deny, "/proj");
    WriteVerdict v = contract.judge_write(r.path);
    // The path labels the failing row, but "notes.md" occurs in two rows, with and without an
    // allowed directory.
    EXPECT_EQ(v.kind, r.kind) << r.path;
    EXPECT_EQ(v.reason, r.reason) << r.path;
  }
}

TEST(FileAccessContract, ReadsOutsideTheRootNeedApproval) {
  FileAccessContract contract({}, {}, "/proj");
  // A ".." that stays below the root is accepted for a read, whereas the write table sends
  // "./out/a/../b" to approval.
  for (std::string p : {"notes.md", "./a/../b", "a/b/c"}) {
    EXPECT_EQ(contract.judge_read(p).kind, WK::Approved) << p;
  }
  // "/proj/notes.md" needs approval although it lies under the root, so an absolute spelling is
  // not matched against it. "a/../../x" climbs one level above the root once "a" is cancelled.
  for (std::string p : {"/etc/passwd", "../x", "a/../../x", "/proj/notes.md"}) {
    WriteVerdict v = contract.judge_read(p);
    EXPECT_EQ(v.kind, WK::RequiresApproval) << p;
    EXPECT_EQ(v.reason, "File read outside project root: " + p);
  }
}

TEST(FileAccessContract, Normalises) {
  // Empty and "." parts drop out and ".." cancels the name before it: a, b, .., c leaves "a/c",
  // without the trailing slash.
  EXPECT_EQ(normalize_path("a//./b/../c/").text(), "a/c");
  EXPECT_EQ(normalize_path("../../x").text(), "../../x");
  EXPECT_EQ(normalize_path("/../x").text(), "/x");
  // A path that cancels out completely becomes ".", not an empty string.
  EXPECT_EQ(normalize_path("a/..").text(), ".");
  EXPECT_EQ(normalize_path("/").text(), "/");
}
