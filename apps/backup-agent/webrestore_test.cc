#include "webrestore.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/env.h"

namespace ombrix {
namespace {

const bool kWindows = std::string(kOSName) == "windows";

TEST(WebRestoreTest, SplitsAndSelects) {
  EXPECT_EQ(manifestPieces("//a/b//c/"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(manifestPieces("/srv/back\\slash.txt"), (std::vector<std::string>{"srv", "back\\slash.txt"}));
  EXPECT_TRUE(manifestPieces("").empty());

  struct Case {
    const char* p;
    std::vector<std::string> paths;
    const char* want;  // nullptr: not selected
  } cases[] = {
      {"/home/ann/Docs/x", {"/home/ann", "/home/ann/Docs"}, "/home/ann"},
      {"/home/ann/Docs/x", {"/home/ann/Docs", "/home/ann"}, "/home/ann/Docs"},
      {"/home/ann/Docs", {"/home/ann/Docs/"}, "/home/ann/Docs/"},
      {"/home/ann/Documents", {"/home/ann/Docs"}, nullptr},
      {"/home/ann/x", {}, nullptr},
      {"/home/ann/x", {"/elsewhere", ""}, ""},
  };
  for (const Case& c : cases) {
    auto got = selectedFor(c.p, c.paths);
    if (!c.want) {
      EXPECT_FALSE(got) << c.p;
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.want) << c.p;
    }
  }
}

TEST(WebRestoreTest, PlacesItemsBackOrIntoTheChosenFolder) {
  struct Case {
    const char* what;
    const char* target;    // nullptr: the original place
    const char* selected;
    const char* p;
    std::string want;      // the local path, or the error
  };
  std::vector<Case> cases = {
      {"unsafe", nullptr, "", "/home/../etc/passwd", "refusing unsafe path \"/home/../etc/passwd\""},
      {"empty", nullptr, "", "", "empty path"},
      {"chosen: the selected folder's last piece and below", "T", "/home/ann/Docs", "/home/ann/Docs/tax/2023.pdf",
       joinPath(joinPath(joinPath("T", "Docs"), "tax"), "2023.pdf")},
      {"chosen: a selected file lands in the folder", "T", "/home/ann/a.txt", "/home/ann/a.txt", joinPath("T", "a.txt")},
      {"chosen: outside", "T", "/home/ann/Docs", "/home", "\"/home\" is outside the selection"},
      {"chosen: everything selected", "T", "", "/home/x", "\"/home/x\" is outside the selection"},
      {"chosen: unsafe", "T", "/a", "/a/../../x", "refusing unsafe path \"a/../../x\""},
  };
  if (kWindows) {
    cases.push_back({"drive", nullptr, "", "C:/Data/x.txt", "C:\\Data\\x.txt"});
    cases.push_back({"network", nullptr, "", "//server/share/x", "\"//server/share/x\" is not a Windows path"});
    cases.push_back({"no drive", nullptr, "", "/home/ann", "\"/home/ann\" is not a Windows path"});
    // A Linux name with a backslash is refused, never made into folders.
    cases.push_back({"drive: a backslash in a name", nullptr, "", "C:/Data/a\\b", "cannot create \"C:/Data/a\\\\b\" on Windows"});
    cases.push_back({"chosen: a backslash in a name", "T", "/srv", "/srv/back\\slash.txt",
                     "cannot create \"srv/back\\\\slash.txt\" on Windows"});
    cases.push_back({"chosen: a selection written with backslashes", "T", "C:\\Data\\sub", "C:/Data/sub/x.txt",
                     joinPath(joinPath("T", "sub"), "x.txt")});
  } else {
    cases.push_back({"absolute", nullptr, "", "/home/ann/a.txt", "/home/ann/a.txt"});
    cases.push_back({"backslash is part of a name", nullptr, "", "/srv/a\\b", "/srv/a\\b"});
    cases.push_back({"chosen: a backslash in a name", "T", "/srv", "/srv/back\\slash.txt",
                     joinPath(joinPath("T", "srv"), "back\\slash.txt")});
    cases.push_back({"drive", nullptr, "", "C:/Data/x.txt", "\"C:/Data/x.txt\" is not a Linux path"});
    cases.push_back({"relative", nullptr, "", "home/ann", "\"home/ann\" is not a Linux path"});
  }
  for (const Case& c : cases) {
    auto got = c.target ? folderPath(c.target, c.selected, c.p) : originalPath(c.p);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace ombrix
