// Which links a restore with high rights may follow: only those that no one
// but root and this process's user could have put on the way.
#include "platform/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace ombrix {
namespace {

TEST(OthersCanRedirectTest, OnlyWhereOthersCanChangeTheWay) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("open").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink("../real", dir.file("open/up").c_str()), 0);
  ASSERT_EQ(symlink("loop", dir.file("loop").c_str()), 0);
  struct Case {
    const char* what;
    mode_t open;  // the mode of the folder "open"
    std::string path;
    bool redirectable;
  } cases[] = {
      {"a folder of ours", 0700, dir.file("real"), false},
      {"our link", 0700, dir.file("link"), false},
      {"through our link", 0700, dir.file("link/missing/deeper"), false},
      {"a relative link", 0700, dir.file("open/up"), false},
      {"a link in a folder others can write", 0777, dir.file("open/up"), true},
      {"below such a folder", 0777, dir.file("open/x"), true},
      {"a link in a sticky folder others can write", 01777, dir.file("open/up"), false},
      {"a missing name in a sticky folder", 01777, dir.file("open/x"), true},
      {"a link in a folder its group can write", 0770, dir.file("open/up"), true},
      {"a loop", 0700, dir.file("loop"), true},
      {"a file on the way", 0700, "/dev/null/x", true},
      {"not a full path", 0700, "relative", true},
      {"the root", 0700, "/", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(dir.file("open").c_str(), c.open), 0);
    EXPECT_EQ(othersCanRedirect(c.path), c.redirectable) << c.what;
  }
  ASSERT_EQ(chmod(dir.file("open").c_str(), 0700), 0);
}

}  // namespace
}  // namespace ombrix
