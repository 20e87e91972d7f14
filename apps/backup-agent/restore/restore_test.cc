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

const bool kWindows = std::string(kOSName) == "windows";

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
