#include "restore.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"

namespace ombrix {
namespace {

std::string join2(const std::string& root, std::initializer_list<const char*> pieces) {
  std::string out = root;
  for (const char* p : pieces) out = joinPath(out, p);
  return out;
}

TEST(LocalPathTest, StaysInsideTheRoot) {
  const std::string root = std::string(kOSName) == "windows" ? "D:\\Restore" : "/restore";
  struct Case {
    std::string p;
    std::string local;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"C:/Users/ann/a.txt", join2(root, {"C", "Users", "ann", "a.txt"}), ""},
      {"//server/share/x", join2(root, {"server", "share", "x"}), ""},
      {"/home//ann/", join2(root, {"home", "ann"}), ""},
      {"C:\\x\\y", join2(root, {"C", "x", "y"}), ""},
      {"/a/../../etc/passwd", "", "refusing unsafe path \"/a/../../etc/passwd\""},
      {"/a/./b", "", "refusing unsafe path \"/a/./b\""},
      {"C::/x", "", "cannot create \"C::/x\" on Windows"},
      {":/x", "", "refusing unsafe path \":/x\""},
      {std::string("/a/b\0c", 6), "", "refusing unsafe path \"/a/b\\x00c\""},
      {"/a/x:y", "", "cannot create \"/a/x:y\" on Windows"},
      {"/a/what?", "", "cannot create \"/a/what?\" on Windows"},
      {"/a/q\"", "", "cannot create \"/a/q\\\"\" on Windows"},
      {"///", "", "empty path"},
      {"", "", "empty path"},
  };
  for (const Case& c : cases) {
    auto local = localPath(root, c.p);
    if (c.error.empty()) {
      ASSERT_TRUE(local) << c.p << ": " << local.error().message();
      EXPECT_EQ(*local, c.local);
    } else {
      ASSERT_FALSE(local) << c.p;
      EXPECT_EQ(local.error().message(), c.error);
    }
  }
  bool windows = std::string(kOSName) == "windows";
  for (const char* name : {"/a/CON", "/a/nul.txt", "/a/LPT1", "/a/dots.", "/a/blank "}) {
    EXPECT_EQ(localPath(root, name).has_value(), !windows) << name;
  }
}

TEST(UnderPrefixTest, Matches) {
  struct Case {
    std::string p, prefix;
    bool under;
  } cases[] = {
      {"C:/Users/ann", "C:\\Users\\Ann\\", true},
      {"C:/users/ann/notes.txt", "C:\\Users\\Ann\\", true},
      {"C:/Users/Anna", "C:\\Users\\Ann\\", false},
      {"/x/y", "", true},
      {"/x/y", "/x/y///", true},
      {"/x/yz", "/x/y", false},
      {"/ÉTÉ/a", "/été", true},
  };
  for (const Case& c : cases) EXPECT_EQ(underPrefix(c.p, c.prefix), c.under) << c.p << " under " << c.prefix;
}

}  // namespace
}  // namespace ombrix
