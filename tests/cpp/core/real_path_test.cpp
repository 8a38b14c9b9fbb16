// Real paths through opened descriptors, on a real tree with links in and out.
#include "core/real_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

namespace fs = std::filesystem;
using namespace velk::core;

namespace {

// A fresh directory tree for one test, removed again by the destructor. The tree under test is
// root, and outside is its sibling: the link out leads there, alias stays within root, and
// dangling names a target that is never created. The random number in the name keeps parallel runs
// apart.
struct Tree {
  fs::path base, root, outside;
  Tree() {
    std::random_device rd;
    base = fs::temp_directory_path() / ("velk-realpath-" + std::to_string(rd()));
    root = base / "root";
    outside = base / "outside";
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "s";
    std::ofstream(root / "sub" / "f.txt") << "f";
    fs::create_directory_symlink(outside, root / "out");
    fs::create_directory_symlink(root / "sub", root / "alias");
    fs::create_symlink(base / "nowhere", root / "dangling");
    ::mkfifo((root / "fifo").c_str(), 0600);
  }
  // remove_all deletes symbolic links themselves and does not follow them.
  ~Tree() { fs::remove_all(base); }
};

}  // namespace

TEST(RealPath, InsideComparesWholeComponents) {
  EXPECT_TRUE(is_inside("/a/b", "/a/b"));
  EXPECT_TRUE(is_inside("/a/b/c", "/a/b"));
  EXPECT_TRUE(is_inside("/a/b/c", "/a/b/"));
  EXPECT_TRUE(is_inside("/x", "/"));
  // The text "/a/bc" starts with "/a/b", but its component bc is not b; a plain prefix comparison
  // would wrongly accept it.
  EXPECT_FALSE(is_inside("/a/bc", "/a/b"));
  EXPECT_FALSE(is_inside("/a", "/a/b"));
}

TEST(RealPath, OpenedPathsReportWhereTheyLead) {
  Tree t;
  // The temporary directory may itself be reached through a link, so expected paths are built from
  // the resolved roots and not from t.root.
  const fs::path real_root = *real_path(t.root);
  const fs::path real_out = *real_path(t.outside);

  // A link to a directory elsewhere leads out; a link within the tree stays in.
  auto secret = open_path(t.root / "out" / "secret.txt");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->real, real_out / "secret.txt");
  EXPECT_FALSE(is_inside(secret->real, real_root));
  EXPECT_EQ(*real_path(t.root / "alias" / "f.txt"), real_root / "sub" / "f.txt");

  // A FIFO opens without blocking.
  auto fifo = open_path(t.root / "fifo");
  // Nobody writes to this FIFO, and an ordinary blocking open for reading would wait for a writer
  // and hang the test.
  ASSERT_TRUE(fifo.has_value());
  EXPECT_EQ(fifo->real, real_root / "fifo");

  EXPECT_EQ(open_path(t.root / "missing").error(), std::errc::no_such_file_or_directory);
  // The link itself exists, but opening follows it to a missing target, so the error is the same
  // as for a missing entry.
  EXPECT_EQ(open_path(t.root / "dangling").error(), std::errc::no_such_file_or_directory);
}

TEST(RealPath, ProspectivePathsOfMissingEntries) {
  Tree t;
  const fs::path real_root = *real_path(t.root);
  const fs::path real_out = *real_path(t.outside);
  struct Case {
    fs::path path;
    std::optional<fs::path> leads_to;  // none: fails
    std::errc error{};
  };
  // Links in the existing part are followed and the missing rest is appended: alias/new/x becomes
  // sub/new/x. A ".." applies after the link is followed, so out/../root/sub goes from outside up
  // to base and down to root/sub; dropping "out/.." as text would give root/root/sub. After a
  // missing directory ".." fails, as does a name below a regular file.
  const std::vector<Case> cases = {
      {t.root / "sub" / "f.txt", real_root / "sub" / "f.txt"},
      {t.root / "new" / "deeper" / "x", real_root / "new" / "deeper" / "x"},
      {t.root / "alias" / "new" / "x", real_root / "sub" / "new" / "x"},
      {t.root / "out" / "new" / "x", real_out / "new" / "x"},
      {t.root / "out" / ".." / "root" / "sub", real_root / "sub"},
      {t.root / "./sub/./n", real_root / "sub" / "n"},
      {t.root / "dangling", std::nullopt, std::errc::too_many_symbolic_link_levels},
      {t.root / "dangling" / "x", std::nullopt, std::errc::too_many_symbolic_link_levels},
      {t.root / "new" / ".." / "x", std::nullopt, std::errc::no_such_file_or_directory},
      {t.root / "sub" / "f.txt" / "x", std::nullopt, std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    auto r = prospective_real_path(c.path);
    if (c.leads_to) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, *c.leads_to) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path << " -> " << *r;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
  // Nothing was created on the way.
  EXPECT_FALSE(fs::exists(t.root / "new"));
  // The case through the link out would have created its directories here, not under root.
  EXPECT_FALSE(fs::exists(t.outside / "new"));
}
