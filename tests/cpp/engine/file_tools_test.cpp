// The file tools on a real tree with links into and out of the project, a
// FIFO and missing directories; the file system is checked after each case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/fs.hpp"
#include "engine/file_tools.hpp"

namespace fs = std::filesystem;
using namespace velk::engine;

namespace {

struct Tree {
  fs::path base, root, outside;
  Tree() {
    std::random_device rd;
    base = fs::temp_directory_path() / ("velk-filetools-" + std::to_string(rd()));
    root = base / "root";
    outside = base / "outside";
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret";
    std::ofstream(root / "sub" / "f.txt") << "inside";
    fs::create_directory_symlink(outside, root / "link");
    fs::create_directory_symlink("sub", root / "alias");
    fs::create_symlink(root / "sub" / "f.txt", root / "sub" / "to_f");
    fs::create_symlink(base / "nowhere", root / "dangling");
    ::mkfifo((root / "fifo").c_str(), 0600);
  }
  ~Tree() { fs::remove_all(base); }
  std::string full(const std::string& rel) const { return (root / rel).string(); }
};

struct Case {
  std::string path;
  bool ok;
  std::string text;  // the whole outcome text; empty: only its kind is checked
};

}  // namespace

TEST(FileTools, ReadsStayInsideTheRootUnlessAPersonApproved) {
  Tree t;
  const std::vector<Case> cases = {
      {"sub/f.txt", true, "inside"},
      {"alias/f.txt", true, "inside"},  // a link to a directory inside the root
      {"sub/to_f", true, "inside"},
      {"./sub/../sub/f.txt", true, "inside"},
      {"link/secret.txt", false, "refused to read link/secret.txt: it leads outside the project root"},
      {"link/../link/secret.txt", false, ""},
      {"dangling", false, "failed to read " + t.full("dangling") + ": No such file or directory (os error 2)"},
      {"fifo", false, "refused to read fifo: not a regular file"},
      {"sub", false, "failed to read " + t.full("sub") + ": Is a directory (os error 21)"},
      // An absolute path, or one leaving the root, was shown to a person first.
      {(t.outside / "secret.txt").string(), true, "secret"},
      {"../outside/secret.txt", true, "secret"},
  };
  for (const auto& c : cases) {
    auto r = read_file_tool(c.path, t.root.string());
    EXPECT_EQ(r.success, c.ok) << c.path << ": " << r.text;
    if (!c.text.empty()) EXPECT_EQ(r.text, c.text) << c.path;
    if (!c.ok) EXPECT_EQ(r.text.find("secret\n"), std::string::npos);
  }
}

TEST(FileTools, AProtectedFileIsReadOnlyWithAPersonsApproval) {
  // However the opened file was reached (its own name, a symbolic or a hard
  // link), a call that went through without a person gets nothing of it.
  Tree t;
  std::ofstream(t.root / ".env") << "KEY=secret\n";
  fs::create_hard_link(t.root / ".env", t.root / "sub" / "hard");
  fs::create_symlink("../.env", t.root / "sub" / "soft");
  const std::vector<std::string> guarded = {t.full(".env")};
  for (const std::string path : {".env", "sub/hard", "sub/soft"}) {
    auto refused = read_file_tool(path, t.root.string(), guarded, false);
    EXPECT_FALSE(refused.success) << path;
    EXPECT_EQ(refused.text, "refused to read " + path + ": it is a protected file");
    auto approved = read_file_tool(path, t.root.string(), guarded, true);
    EXPECT_TRUE(approved.success) << path << ": " << approved.text;
    EXPECT_EQ(approved.text, "KEY=secret\n");
  }
  EXPECT_TRUE(read_file_tool("sub/f.txt", t.root.string(), guarded, false).success);
}

TEST(FileTools, WritesStayInsideTheirAllowedDirectory) {
  Tree t;
  const std::vector<std::string> allowed = {"."};
  const std::vector<Case> cases = {
      {"sub/new.txt", true, "Written 3 bytes to sub/new.txt"},
      {"alias/via_alias.txt", true, "Written 3 bytes to alias/via_alias.txt"},
      {"deep/er/x.txt", true, "Written 3 bytes to deep/er/x.txt"},
      {"sub/f.txt", true, "Written 3 bytes to sub/f.txt"},
      {"link/pwned", false, "refused to write link/pwned: it leads outside the allowed directory ."},
      {"link/newdir/pwned", false, "refused to write link/newdir/pwned: it leads outside the allowed directory ."},
      {"link/../link/pwned", false, ""},
      {"dangling", false, "refused to write dangling: it is a symbolic link"},
      {"dangling/x", false, "failed to create directories: Too many levels of symbolic links (os error 40)"},
      {"sub/to_f", false, "refused to write sub/to_f: it is a symbolic link"},
      {"fifo", false, "refused to write fifo: not a regular file"},
      {"sub", false, "failed to write " + t.full("sub") + ": Is a directory (os error 21)"},
      {"sub/", false, "failed to write " + t.full("sub/") + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto r = write_file_tool(c.path, "abc", t.root.string(), allowed);
    EXPECT_EQ(r.success, c.ok) << c.path << ": " << r.text;
    if (!c.text.empty()) EXPECT_EQ(r.text, c.text) << c.path;
  }
  EXPECT_EQ(*velk::core::read_file(t.root / "sub" / "new.txt"), "abc");
  EXPECT_EQ(*velk::core::read_file(t.root / "sub" / "via_alias.txt"), "abc");
  EXPECT_EQ(*velk::core::read_file(t.root / "deep" / "er" / "x.txt"), "abc");
  EXPECT_EQ(*velk::core::read_file(t.root / "sub" / "f.txt"), "abc");
  EXPECT_TRUE(fs::is_symlink(t.root / "sub" / "to_f"));
  EXPECT_TRUE(fs::is_symlink(t.root / "dangling"));
  // Nothing appeared outside the root, and nothing was made through the links.
  std::vector<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator(t.base)) {
    if (!e.path().string().starts_with(t.root.string())) outside.push_back(e.path().filename().string());
  }
  std::sort(outside.begin(), outside.end());
  EXPECT_EQ(outside, (std::vector<std::string>{"outside", "secret.txt"}));
}

TEST(FileTools, AllowedDirectoriesDecideWhatIsChecked) {
  Tree t;
  // A directory that does not exist yet is made under the allowed one.
  EXPECT_TRUE(write_file_tool("out/a/b.txt", "x", t.root.string(), {"out"}).success);
  EXPECT_TRUE(fs::exists(t.root / "out" / "a" / "b.txt"));
  // An allowed directory that is itself a link is trusted as configured.
  EXPECT_TRUE(write_file_tool("link/ok.txt", "x", t.root.string(), {"link"}).success);
  EXPECT_TRUE(fs::exists(t.outside / "ok.txt"));
  // Without allowed directories a person approved the write as shown.
  EXPECT_TRUE(write_file_tool("link/approved.txt", "x", t.root.string(), {}).success);
  EXPECT_TRUE(fs::exists(t.outside / "approved.txt"));
  // A write outside every allowed directory was shown to a person as well.
  EXPECT_TRUE(write_file_tool("link/shown.txt", "x", t.root.string(), {"out"}).success);
}

// A file with several links is written under every name it has: without a
// person's approval the tool refuses it, found on the opened file, and leaves
// it untouched. A person's approval writes where the path leads.
TEST(FileTools, LinkedFilesAndResolvedPathsNeedAPerson) {
  Tree t;
  fs::create_hard_link(t.outside / "secret.txt", t.root / "sub" / "hard");
  const std::vector<std::string> allowed = {"."};
  auto r = write_file_tool("sub/hard", "pwned", t.root.string(), allowed);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.text, "refused to write sub/hard: the file has several links");
  r = write_file_tool("sub/hard", "pwned", t.root.string(), {});
  EXPECT_EQ(r.text, "refused to write sub/hard: the file has several links");
  EXPECT_EQ(*velk::core::read_file(t.outside / "secret.txt"), "secret");
  // sub/../link/.. is the folder holding root and outside.
  r = write_file_tool("link/../root/sub/../link/x", "pwned", t.root.string(), allowed);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(fs::exists(t.outside / "x"));

  auto judged = [&](const std::string& path) { return velk::rezu::judged_write_target(path, t.root.string()); };
  EXPECT_TRUE(write_file_tool("sub/hard", "approved", t.root.string(), allowed, true, judged("sub/hard")).success);
  EXPECT_EQ(*velk::core::read_file(t.outside / "secret.txt"), "approved");
  EXPECT_TRUE(write_file_tool("link/shown.txt", "x", t.root.string(), allowed, true, judged("link/shown.txt")).success);
  EXPECT_TRUE(fs::exists(t.outside / "shown.txt"));
}

// A person's approval holds for the file judged: a link changed, a file
// replaced or made since then, and the write is refused and changes nothing.
TEST(FileTools, AnApprovedWriteGoesOnlyToTheFileApproved) {
  Tree t;
  const std::string root = t.root.string();
  auto judged = [&](const std::string& path) { return velk::rezu::judged_write_target(path, root); };
  auto refusal = [&](const std::string& path) { return "refused to write " + path + ": it no longer leads to the file that was approved"; };

  // The folder link now leads elsewhere.
  fs::create_directory_symlink("sub", t.root / "moving");
  auto target = judged("moving/f.txt");
  fs::remove(t.root / "moving");
  fs::create_directory_symlink(t.outside, t.root / "moving");
  EXPECT_EQ(write_file_tool("moving/f.txt", "pwned", root, {}, true, target).text, refusal("moving/f.txt"));
  target = judged("moving/new.txt");  // a name not there yet, judged outside
  fs::remove(t.root / "moving");
  fs::create_directory_symlink("sub", t.root / "moving");
  EXPECT_EQ(write_file_tool("moving/new.txt", "x", root, {}, true, target).text, refusal("moving/new.txt"));
  EXPECT_FALSE(fs::exists(t.root / "sub" / "new.txt"));

  // The file was replaced by another under the same name, or appeared.
  target = judged("sub/f.txt");
  std::ofstream(t.root / "sub" / "other") << "other";
  fs::rename(t.root / "sub" / "other", t.root / "sub" / "f.txt");
  EXPECT_EQ(write_file_tool("sub/f.txt", "pwned", root, {}, true, target).text, refusal("sub/f.txt"));
  EXPECT_EQ(*velk::core::read_file(t.root / "sub" / "f.txt"), "other");
  target = judged("sub/late.txt");
  std::ofstream(t.root / "sub" / "late.txt") << "late";
  EXPECT_EQ(write_file_tool("sub/late.txt", "pwned", root, {}, true, target).text, refusal("sub/late.txt"));
  EXPECT_EQ(*velk::core::read_file(t.root / "sub" / "late.txt"), "late");
  // No judged file at all.
  EXPECT_EQ(write_file_tool("sub/f.txt", "pwned", root, {}, true).text, refusal("sub/f.txt"));
  EXPECT_EQ(*velk::core::read_file(t.outside / "secret.txt"), "secret");

  // Unchanged, the approved write goes ahead, also into folders not there yet.
  target = judged("sub/f.txt");
  EXPECT_TRUE(write_file_tool("sub/f.txt", "ok", root, {}, true, target).success);
  EXPECT_EQ(*velk::core::read_file(t.root / "sub" / "f.txt"), "ok");
  target = judged("sub/a/b/c.txt");
  EXPECT_TRUE(write_file_tool("sub/a/b/c.txt", "ok", root, {}, true, target).success);
  EXPECT_EQ(*velk::core::read_file(t.root / "sub" / "a" / "b" / "c.txt"), "ok");
}
