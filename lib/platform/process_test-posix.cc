// A private folder on POSIX systems: made 0700, or taken over when it was
// there, owned by this process's user; never through a link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace ombrix {
namespace {

TEST(PrivateFolderTest, MadeOrTakenOverWithModeSevenHundredForThisUser) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string folder;
    int modeBefore;  // -1: none there
  } cases[] = {
      {"new, with a new parent", dir.file("parent/home"), -1},
      {"open to everyone", dir.file("open"), 0777},
      {"readable by the group", dir.file("group"), 0750},
  };
  for (const Case& c : cases) {
    if (c.modeBefore >= 0) {
      ASSERT_TRUE(makeDirs(c.folder, 0700)) << c.name;
      ASSERT_EQ(::chmod(c.folder.c_str(), c.modeBefore), 0) << c.name;
    }
    ASSERT_TRUE(makePrivateFolder(c.folder)) << c.name;
    struct stat st{};
    ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
  }
}

TEST(PrivateFolderTest, ALinkInItsPlaceIsRefusedAndItsTargetLeftAlone) {
  TempDir dir;
  std::string target = dir.file("elsewhere");
  ASSERT_TRUE(makeDirs(target, 0755));
  ASSERT_EQ(::symlink(target.c_str(), dir.file("home").c_str()), 0);
  EXPECT_FALSE(makePrivateFolder(dir.file("home")));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace ombrix
