// Where restored entries land, and what a restore decides for each.
#include "placement.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "util/text.h"

namespace ombrix {
namespace {

const bool kWindows = std::string(kOSName) == "windows";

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
  // Device names and final dots or blanks are names that NTFS holds.
  for (const char* name : {"/a/CON", "/a/nul.txt", "/a/LPT1", "/a/dots.", "/a/blank ", "/a/COM\u00b9", "/a/com\u00b2.txt",
                           "/a/LPT\u00b3", "/a/lpt\u00b9 .log", "/Project./aux"}) {
    std::string want = root;
    for (const std::string& piece : manifestPieces(name)) want = joinPath(want, piece);
    EXPECT_EQ(localPath(root, name).value_or("(refused)"), want) << name;
  }
  // A name is at most 255 bytes on Linux, 255 UTF-16 units on Windows.
  std::string longest(255, 'n'), accented;
  for (int i = 0; i < 200; ++i) accented += "\xc3\xa9";  // 200 characters, 400 bytes
  EXPECT_TRUE(localPath(root, "/x/" + longest).has_value());
  EXPECT_EQ(localPath(root, "/x/" + longest + "n").error().message(),
            "cannot create " + quote("/x/" + longest + "n") + ": a name in it is longer than this system takes");
  EXPECT_EQ(localPath(root, "/x/" + accented + "/f").has_value(), kWindows);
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

TEST(PlacementTest, SplitsAndSelects) {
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

TEST(PlacementTest, PlacesItemsBackOrIntoTheChosenFolder) {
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
    cases.push_back({"drive: a device name, a final dot and a final blank", nullptr, "", "C:/Data/Project./notes /con",
                     "C:\\Data\\Project.\\notes \\con"});
    cases.push_back({"drive: a colon", nullptr, "", "C:/Data/a:b", "cannot create \"C:/Data/a:b\" on Windows"});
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

// A selected root ("/", a drive's "C:/") has no folder above it to leave
// out: every entry below it lands in the chosen folder where a restore into
// that folder puts it, under its whole path, on either system's rules.
TEST(PlacementTest, ARootSelectedIntoTheChosenFolderPlacesAsARestoreIntoAFolder) {
  const std::string target = kWindows ? "D:\\Restore" : "/restore";
  struct Case {
    const char* selected;
    const char* p;
  } cases[] = {
      {"/", "/"},
      {"/", "/home/ann/a.txt"},
      {"/", "//home//ann/"},
      {"///", "/home"},
      {"/", "/home/../etc/passwd"},
      {"/", "/a/CON"},
      {"C:/", "C:/"},
      {"C:/", "C:/Users/ann/a.txt"},
      {"C:", "C:/Users"},
      {"C:/", "C:/Users/../x"},
  };
  for (const Case& c : cases) {
    auto chosen = folderPath(target, c.selected, c.p);
    auto into = localPath(target, c.p);
    EXPECT_EQ(chosen ? *chosen : chosen.error().message(), into ? *into : into.error().message())
        << c.selected << " " << c.p;
  }
  EXPECT_EQ(folderPath(target, "/", "/home/ann/a.txt").value_or(""), join2(target, {"home", "ann", "a.txt"}));
  EXPECT_EQ(folderPath(target, "C:/", "C:/Users/a.txt").value_or(""), join2(target, {"C", "Users", "a.txt"}));
  EXPECT_EQ(folderPath(target, "/", "/").value_or(""), target);
  if (kWindows) {
    EXPECT_EQ(folderPath(target, "\\", "/home/a.txt").value_or(""), join2(target, {"home", "a.txt"}));
    EXPECT_EQ(folderPath(target, "C:\\", "C:/Users/a.txt").value_or(""), join2(target, {"C", "Users", "a.txt"}));
  }
}

// The places entries take, in manifest order: a second entry on a place,
// anything below a file, a file where a folder is needed fail; a folder
// named after the entries below it came first is no conflict.
TEST(RestoreDeciderTest, EachPlaceIsTakenOnce) {
  const std::string root = kWindows ? "D:\\Restore" : "/restore";
  using Kind = RestoreStep::Kind;
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;  // path, kind
    std::vector<Kind> want;
    std::string reason;  // of the last entry
  };
  std::vector<Case> cases = {
      {{{"/a", "d"}, {"/a/f", "f"}, {"/a/g", "l"}}, {Kind::folder, Kind::file, Kind::skip}, ""},
      {{{"/a/b/f", "f"}, {"/a/b", "d"}, {"/a", "d"}}, {Kind::file, Kind::folder, Kind::folder}, ""},
      {{{"/a/f", "f"}, {"/a/f", "f"}}, {Kind::file, Kind::fail}, "\"/a/f\" lands on the same place as \"/a/f\""},
      {{{"/a", "d"}, {"/a", "d"}}, {Kind::folder, Kind::fail}, "\"/a\" lands on the same place as \"/a\""},
      {{{"/a/f", "f"}, {"/a/f/g/h", "f"}},
       {Kind::file, Kind::fail},
       "refusing to restore through " + quote(join2(root, {"a", "f"})) + ", which is not a folder"},
      {{{"/a/f/g", "f"}, {"/a/f", ""}},
       {Kind::file, Kind::fail},
       "\"/a/f\" lands on the same place as the folder of \"/a/f/g\""},
      {{{"/", "f"}}, {Kind::fail}, "refusing to put the file \"/\" in the place of the target folder"},
      {{{"/a/../b", "f"}}, {Kind::fail}, "refusing unsafe path \"/a/../b\""},
  };
  for (const Case& c : cases) {
    RestoreDecider decider({Placement::Kind::intoFolder, root}, {""}, true, nullptr);
    std::vector<Kind> got;
    RestoreStep last;
    for (const auto& [p, kind] : c.entries) {
      Entry entry;
      entry.P = p;
      entry.T = kind;
      last = decider.decide(entry);
      got.push_back(last.kind);
    }
    EXPECT_EQ(got, c.want) << c.entries.back().first;
    EXPECT_EQ(last.reason, c.reason) << c.entries.back().first;
  }
}

// Back in place, each step begins at the job path its entry was backed up
// below (its folder, for a file), whatever the selection, where no one else
// could redirect the way there; elsewhere at the drive root, as before.
TEST(RestoreDeciderTest, BackInPlaceTheStepsBeginAtTheirJobPath) {
  const std::string drive = kWindows ? "C:" : "";
  const std::string top = kWindows ? "C:\\" : "/";
  auto local = [&](std::initializer_list<const char*> pieces) { return join2(top, pieces); };
  // A job folder, one inside it that the walk could not give a line, a job
  // file, and a job folder beside the first whose name begins the same.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"/x/link", "d"}, {"/x/link/a", "f"}, {"/x/link/sub", "d"}, {"/x/link/sub/b", "f"},
      {"/x/link/unlisted/c", "f"}, {"/y/job.txt", "f"}, {"/x/linked", "d"}, {"/x/linked/d", "f"},
  };
  std::vector<std::string> jobRoots = {local({"x", "link"}), local({"x", "link"}), local({"x", "link"}),
                                       local({"x", "link"}), local({"x", "link"}), local({"y"}),
                                       local({"x", "linked"}), local({"x", "linked"})};
  struct Case {
    const char* what;
    std::vector<std::string> selection;
    std::function<bool(const std::string&)> redirectable;
    bool atJobPath;  // else at the drive root
  } cases[] = {
      {"everything", {""}, [](const std::string&) { return false; }, true},
      {"inside a job path", {drive + "/x/link/sub", drive + "/y"}, [](const std::string&) { return false; }, true},
      {"a way others could change", {""}, [](const std::string&) { return true; }, false},
  };
  for (const Case& c : cases) {
    RestoreDecider decider({Placement::Kind::original, ""}, c.selection, true, nullptr, c.redirectable);
    for (size_t i = 0; i < entries.size(); ++i) {
      Entry entry;
      entry.P = drive + entries[i].first;
      entry.T = entries[i].second;
      RestoreStep step = decider.decide(entry);
      if (step.kind == RestoreStep::Kind::none) continue;
      EXPECT_EQ(step.root, c.atJobPath ? jobRoots[i] : top) << c.what << " " << entry.P;
    }
  }
  // What is asked is the way to the job's folder, not to the entries.
  std::vector<std::string> asked;
  RestoreDecider decider({Placement::Kind::original, ""}, {""}, true, nullptr, [&](const std::string& root) {
    asked.push_back(root);
    return false;
  });
  for (const auto& [p, kind] : entries) decider.decide({.P = drive + p, .T = kind});
  EXPECT_EQ(asked, (std::vector<std::string>{local({"x", "link"}), local({"y"}), local({"x", "linked"})}));
}

// The paths come back as they went in, whatever they share with the one
// before: nothing, all of it, more than the other holds; in the middle of
// a run of shared beginnings and right after a whole one.
TEST(PathListTest, ReadsBackEveryPath) {
  std::vector<std::string> paths = {"", "/a", "/a", "/a/b", "/a", "/b/c", std::string(300, 'x'),
                                    std::string(300, 'x') + "/\xc3\xa9t\xc3\xa9", "/"};
  for (int i = 0; i < 40; ++i) {
    paths.push_back("/home/ann/Documents/f" + std::to_string(i % 7) + "/" + std::to_string(i));
  }
  PathList list;
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(list.add(paths[i]), i);
  for (size_t i = paths.size(); i-- > 0;) EXPECT_EQ(list.at(i), paths[i]) << i;
}

}  // namespace
}  // namespace ombrix
