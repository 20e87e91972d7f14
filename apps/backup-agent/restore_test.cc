#include "restore.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace ombrix {
namespace {

std::string join2(const std::string& root, std::initializer_list<const char*> pieces) {
  std::string out = root;
  for (const char* p : pieces) out = joinPath(out, p);
  return out;
}

struct LocalPathCase {
  std::string p;
  std::string local;  // empty: refused with `error`
  std::string error;
};

void expectLocalPaths(const std::string& root, const std::vector<LocalPathCase>& cases) {
  for (const LocalPathCase& c : cases) {
    auto local = localPath(root, c.p);
    if (c.error.empty()) {
      ASSERT_TRUE(local) << c.p << ": " << local.error().message();
      EXPECT_EQ(*local, c.local) << c.p;
    } else {
      ASSERT_FALSE(local) << c.p;
      EXPECT_EQ(local.error().message(), c.error);
    }
  }
}

const bool kWindows = std::string(kOSName) == "windows";

TEST(LocalPathTest, StaysInsideTheRoot) {
  const std::string root = kWindows ? "D:\\Restore" : "/restore";
  expectLocalPaths(root, {
      {"C:/Users/ann/a.txt", join2(root, {"C", "Users", "ann", "a.txt"}), ""},
      {"//server/share/x", join2(root, {"server", "share", "x"}), ""},
      {"/home//ann/", join2(root, {"home", "ann"}), ""},
      {"/a/../../etc/passwd", "", "refusing unsafe path \"/a/../../etc/passwd\""},
      {"/a/./b", "", "refusing unsafe path \"/a/./b\""},
      {":/x", "", "refusing unsafe path \":/x\""},
      {std::string("/a/b\0c", 6), "", "refusing unsafe path \"/a/b\\x00c\""},
      {"/", root, ""},  // the root of a backup of a whole drive is the target itself
      {"///", root, ""},
      {"", "", "empty path"},
  });
  for (const char* name : {"/a/CON", "/a/nul.txt", "/a/LPT1", "/a/dots.", "/a/blank ", "/a/COM\u00b9", "/a/com\u00b2.txt",
                           "/a/LPT\u00b3", "/a/lpt\u00b9 .log"}) {
    EXPECT_EQ(localPath(root, name).has_value(), !kWindows) << name;
  }
  for (const char* name : {"/a/COM10", "/a/COM\u2074", "/a/LPT\u00b9\u00b9", "/a/CONSOLE"}) {
    EXPECT_TRUE(localPath(root, name).has_value()) << name;
  }
}

// Names that only Windows cannot hold: a Linux restore keeps them as they
// are, backslashes and colons included.
TEST(LocalPathTest, NamesThisSystemCanHold) {
  const std::string root = kWindows ? "D:\\Restore" : "/restore";
  if (kWindows) {
    expectLocalPaths(root, {
        // Only "/" separates: a backslash is a Linux name's, which Windows
        // cannot hold.
        {"C:\\x\\y", "", "cannot create \"C:\\\\x\\\\y\" on Windows"},
        {"/home/back\\slash.txt", "", "cannot create \"/home/back\\\\slash.txt\" on Windows"},
        {"/a\\..\\..\\b", "", "cannot create \"/a\\\\..\\\\..\\\\b\" on Windows"},
        {"/a/new\nline", "", "cannot create \"/a/new\\nline\" on Windows"},
        {"C::/x", "", "cannot create \"C::/x\" on Windows"},
        {"/a/x:y", "", "cannot create \"/a/x:y\" on Windows"},
        {"/a/drive:", "", "cannot create \"/a/drive:\" on Windows"},
        {"/a/what?", "", "cannot create \"/a/what?\" on Windows"},
        {"/a/q\"", "", "cannot create \"/a/q\\\"\" on Windows"},
    });
  } else {
    expectLocalPaths(root, {
        {"/d/a\\b", join2(root, {"d", "a\\b"}), ""},
        {"/a\\..\\..\\b", join2(root, {"a\\..\\..\\b"}), ""},
        {"C::/x", join2(root, {"C:", "x"}), ""},
        {"/a/x:y", join2(root, {"a", "x:y"}), ""},
        {"/a/drive:", join2(root, {"a", "drive:"}), ""},
        {"/a/what?", join2(root, {"a", "what?"}), ""},
    });
  }
}

TEST(UnderPrefixTest, Matches) {
  struct Case {
    std::string p, prefix;
    bool under;
  };
  std::vector<Case> cases = {
      {"C:/Users/Ann", "C:/Users/Ann/", true},
      {"C:/Users/Ann/notes.txt", "C:/Users/Ann", true},
      {"C:/Users/Anna", "C:/Users/Ann/", false},
      {"/x/y", "", true},
      {"/x/y", "/x/y///", true},
      {"/x/yz", "/x/y", false},
  };
  if (kWindows) {  // letter case is ignored where the file system ignores it
    cases.push_back({"C:/users/ann", "C:\\Users\\Ann\\", true});
    cases.push_back({"C:/users/ann/notes.txt", "C:\\Users\\Ann\\", true});
    cases.push_back({"/ÉTÉ/a", "/été", true});
  } else {
    cases.push_back({"/docs/b", "/Docs", false});
    cases.push_back({"/d/a\\b", "/d/a", false});  // a name with a backslash is not inside "a"
    cases.push_back({"/d/a\\b", "/d/a\\b", true});
  }
  for (const Case& c : cases) EXPECT_EQ(underPrefix(c.p, c.prefix), c.under) << c.p << " under " << c.prefix;
}

Result<std::string> noChunk(const std::string&) { return fail("no chunk was to be fetched"); }

// A folder of the held chain that is moved away and replaced by a link
// between two files is not written through: the second file fails, and
// nothing lands in the moved folder or where the link leads. A folder only
// moved away is made anew in its place.
TEST(FolderChainTest, AFolderSwappedBetweenFilesIsNotFollowed) {
  if (kWindows) GTEST_SKIP() << "Windows holds the folders so that they cannot be moved";
  namespace fs = std::filesystem;
  TempDir dir;
  std::string target = dir.file("target"), moved = dir.file("moved"), elsewhere = dir.file("elsewhere");
  ASSERT_TRUE(makeDirs(joinPath(elsewhere, "b"), 0755));
  FolderChain folders;
  Entry empty{"", "f", 0, 0, 0644};
  ASSERT_TRUE(restoreFile(noChunk, folders, target, join2(target, {"a", "b", "one.txt"}), empty, Existing::keep));
  fs::rename(join2(target, {"a"}), moved);
  fs::create_directory_symlink(elsewhere, join2(target, {"a"}));
  Status second = restoreFile(noChunk, folders, target, join2(target, {"a", "b", "two.txt"}), empty, Existing::keep);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("which is not a folder"), std::string::npos) << second.error().message();
  EXPECT_FALSE(fs::exists(join2(moved, {"b", "two.txt"})));
  EXPECT_FALSE(fs::exists(join2(elsewhere, {"b", "two.txt"})));

  fs::remove(join2(target, {"a"}));
  ASSERT_TRUE(restoreFile(noChunk, folders, target, join2(target, {"a", "b", "three.txt"}), empty, Existing::keep));
  EXPECT_TRUE(fs::exists(join2(target, {"a", "b", "three.txt"})));
  EXPECT_FALSE(fs::exists(join2(moved, {"b", "three.txt"})));
}

// Past the levels the chain holds, folders are opened anew for each file.
TEST(FolderChainTest, DeeperThanTheHeldLevels) {
  TempDir dir;
  std::string deep = dir.file("t");
  for (int i = 0; i < 70; ++i) deep = joinPath(deep, "d" + std::to_string(i % 7));
  FolderChain folders;
  Entry empty{"", "f", 0, 0, 0644};
  for (const char* name : {"x", "y"}) {
    ASSERT_TRUE(restoreFile(noChunk, folders, dir.file("t"), joinPath(deep, name), empty, Existing::keep)) << name;
    EXPECT_TRUE(statPath(joinPath(deep, name))) << name;
  }
}

}  // namespace
}  // namespace ombrix
