#include "platform/fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process.h"
#include "testing/full_disk.h"
#include "testing/held_file.h"
#include "testing/temp_dir.h"
#include "util/stop.h"

namespace ombrix {
namespace {

const bool kWindows = std::string(kOSName) == "windows";

TEST(FileTimeTest, NanosecondsHeldAtTheLimits) {
  struct Case {
    FileTime t;
    int64_t nanos;
  } cases[] = {
      {{0, 0}, 0},
      {{-1, 999999999}, -1},
      {{1700000000, 5}, 1700000000000000005},
      {{10413792000, 0}, INT64_MAX},  // 2300-01-01
      {{-10413792000, 0}, INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.nanos(), c.nanos) << c.t.sec;
}

TEST(ReadableFileTest, InformationComesFromTheOpenFile) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("f"), "12345", 0600));
  auto file = openForReading(dir.file("f"));
  ASSERT_TRUE(file);
  auto before = (*file)->info();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size, 5);
  auto listed = statPath(dir.file("f"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->fileId, before->fileId);
  EXPECT_EQ(listed->ctime, before->ctime);
  ASSERT_TRUE(removeFile(dir.file("f")));
  ASSERT_TRUE(writeFile(dir.file("f"), "other", 0600));
  auto after = (*file)->info();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->fileId, before->fileId) << "the open file, not what its path names now";
}

// Only a refusal because another program holds the file counts as one.
TEST(ReadableFileTest, HeldOpenElsewhereOnlyWhenAnotherHoldsTheFile) {
  TempDir dir;
  auto missing = openForReading(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(heldOpenElsewhere(missing.error()));
  ASSERT_TRUE(writeFile(dir.file("held"), "held", 0600));
  HeldFile hold(dir.file("held"));
  ASSERT_EQ(hold.works(), kWindows);
  if (!hold.works()) return;  // POSIX knows no such hold
  auto held = openForReading(dir.file("held"));
  ASSERT_FALSE(held);
  EXPECT_TRUE(heldOpenElsewhere(held.error())) << held.error().message();
}

// Also where a folder can be opened like a file (Windows, with the backup
// privilege that the tests' Wine holds).
TEST(ReadableFileTest, AFolderIsNoFileToRead) {
  TempDir dir;
  ASSERT_TRUE(makeDirs(dir.file("folder"), 0700));
  for (FinalLink link : {FinalLink::refuse, FinalLink::follow}) {
    auto file = openForReading(dir.file("folder"), link);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "open " + dir.file("folder") + ": not a regular file");
  }
}

TEST(ReadSmallFileTest, OnlyASmallRegularFileIsRead) {
  TempDir dir;
  constexpr size_t kMost = 64 << 10;
  ASSERT_TRUE(writeFile(dir.file("small"), "{\"a\": 1}\r\n", 0600));
  ASSERT_TRUE(writeFile(dir.file("full"), std::string(kMost, 'x'), 0600));
  ASSERT_TRUE(writeFile(dir.file("over"), std::string(kMost + 1, 'x'), 0600));
  ASSERT_TRUE(makeDirs(dir.file("folder"), 0700));
  {
    // 200 MB of which nothing may be read into memory.
    auto huge = createNewFile(dir.file("huge"), 0600);
    ASSERT_TRUE(huge);
    ASSERT_TRUE((*huge)->skip(200'000'000));
    ASSERT_TRUE((*huge)->finish(200'000'000, 0600, 1000000000, Flush::no));
  }
  struct Case {
    const char* name;
    const char* error;  // nullptr: read whole; "": fails in the system's own words
  } cases[] = {
      {"small", nullptr},
      {"full", nullptr},
      {"over", ": larger than 65536 bytes"},
      {"huge", ": larger than 65536 bytes"},
      {"folder", ""},
      {"missing", ""},
  };
  for (const Case& c : cases) {
    auto read = readSmallFile(dir.file(c.name), kMost);
    if (!c.error) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message();
      EXPECT_EQ(*read, readFile(dir.file(c.name)).value()) << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    if (*c.error) {
      EXPECT_EQ(read.error().message(), "read " + dir.file(c.name) + c.error);
    }
  }
  EXPECT_TRUE(isSysKind(readSmallFile(dir.file("missing"), kMost).error(), SysError::Kind::notFound));
}

TEST(WritableFileTest, HolesSizeModeAndTime) {
  TempDir dir;
  auto file = createNewFile(dir.file("f"), 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write("ab"));
  ASSERT_TRUE((*file)->skip(3 << 20));
  ASSERT_TRUE((*file)->write("cd"));
  ASSERT_TRUE((*file)->skip(5));
  ASSERT_TRUE((*file)->finish(4 + (3 << 20) + 5, 0444, 1000000000, Flush::yes));
  std::string data = readFile(dir.file("f")).value();
  EXPECT_EQ(data, "ab" + std::string(3 << 20, '\0') + "cd" + std::string(5, '\0'));
  auto info = statPath(dir.file("f"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0444u);
  EXPECT_EQ(info->mtime.sec, 1000000000);
}

// A save that fails, in its write (a full disk) or in its rename (a folder
// in the way), leaves what was there and no temporary file. Windows has no
// full disk for a test: the rename covers the same removal there.
TEST(WriteFileAtomicTest, AFailedSaveLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.file("config.json");
  ASSERT_TRUE(writeFileAtomic(path, "old", 0600));
  EXPECT_FALSE(pathExists(path + ".tmp"));
  {
    FullDisk full;
    if (full.works()) {
      EXPECT_FALSE(writeFileAtomic(path, "new", 0600));
    }
  }
  EXPECT_EQ(readFile(path).value_or(""), "old");
  EXPECT_FALSE(pathExists(path + ".tmp"));

  std::string folder = dir.file("in the way");
  ASSERT_TRUE(makeDirs(folder, 0700));
  EXPECT_FALSE(writeFileAtomic(folder, "new", 0600));
  EXPECT_EQ(statPath(folder).value().kind, FileInfo::Kind::dir);
  EXPECT_FALSE(pathExists(folder + ".tmp"));
}

TEST(AppendingFileTest, WritesLandAtTheEndAndBytesStayAsGiven) {
  TempDir dir;
  std::string path = dir.file("log");
  {
    auto first = openForAppend(path, 0600);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE((*first)->append("one\n"));
    auto second = openForAppend(path, 0600);
    ASSERT_TRUE(second);
    ASSERT_TRUE((*second)->append("two\r\n"));
    ASSERT_TRUE((*first)->append("three\n"));
  }
  EXPECT_EQ(readFile(path).value(), "one\ntwo\r\nthree\n");
  EXPECT_EQ(statPath(path)->mode, kWindows ? 0666u : 0600u);
}

TEST(FolderTest, ChildrenMadeOneLevelAtATime) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("file"), "x", 0600));
  auto root = openFolder(dir.path());
  ASSERT_TRUE(root);
  bool made = false;
  EXPECT_FALSE((*root)->child("a", false, &made)) << "not there and not to be made";
  auto a = (*root)->child("a", true, &made);
  ASSERT_TRUE(a);
  EXPECT_TRUE(made);
  EXPECT_EQ((*a)->path(), dir.file("a"));
  ASSERT_TRUE((*(*root)->child("a", true, &made)));
  EXPECT_FALSE(made) << "there already";
  auto inTheWay = (*root)->child("file", true, &made);
  ASSERT_FALSE(inTheWay);
  EXPECT_TRUE(inTheWay.error().find<NotAFolder>()) << inTheWay.error().message();

  auto file = (*a)->createFile("new", 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->finish(0, 0644, 5, Flush::no));
  EXPECT_FALSE((*a)->createFile("new", 0600)) << "never over something that is there";
  ASSERT_TRUE((*a)->rename("new", "final"));
  EXPECT_EQ((*a)->childInfo("final")->kind, FileInfo::Kind::file);
  ASSERT_TRUE((*a)->setMode(0555));
  ASSERT_TRUE((*a)->setTimes(1000000000));
  auto info = statPath(dir.file("a"));
  // Wine keeps no read-only attribute on folders; Windows and POSIX do.
  if (!getEnv("WINEPREFIX")) {
    EXPECT_EQ(info->mode, 0555u);
  }
  EXPECT_EQ(info->mtime.sec, 1000000000);
  ASSERT_TRUE((*a)->setMode(0755));
  ASSERT_TRUE((*a)->removeFile("final"));
  a->reset();
  ASSERT_TRUE((*root)->removeDir("a"));
  EXPECT_FALSE(pathExists(dir.file("a")));
}

// A rename that must not replace leaves whatever has the name, a folder or
// a link included, and says so by its kind; a free name it takes.
TEST(FolderTest, ARenameWithoutReplacingLeavesWhatIsThere) {
  TempDir dir;
  auto root = openFolder(dir.path());
  ASSERT_TRUE(root);
  ASSERT_TRUE(writeFile(dir.file("new"), "new", 0600));
  ASSERT_TRUE(writeFile(dir.file("taken"), "the user's", 0600));
  ASSERT_TRUE(makeDirs(dir.file("folder"), 0700));
  for (const char* name : {"taken", "folder"}) {
    Status s = (*root)->renameNoReplace("new", name);
    ASSERT_FALSE(s) << name;
    EXPECT_TRUE(isSysKind(s.error(), SysError::Kind::exists)) << name << ": " << s.error().message();
  }
  EXPECT_EQ(readFile(dir.file("taken")).value(), "the user's");
  EXPECT_EQ(readFile(dir.file("new")).value(), "new");
  ASSERT_TRUE((*root)->renameNoReplace("new", "free"));
  EXPECT_EQ(readFile(dir.file("free")).value(), "new");
  EXPECT_FALSE(pathExists(dir.file("new")));
}

TEST(ListDirTest, OnlyTheFolderThatWasListed) {
  TempDir dir;
  ASSERT_TRUE(makeDirs(dir.file("a"), 0700));
  ASSERT_TRUE(makeDirs(dir.file("b"), 0700));
  ASSERT_TRUE(writeFile(dir.file("b/x"), "x", 0600));
  auto a = statPath(dir.file("a")), b = statPath(dir.file("b"));
  ASSERT_TRUE(a && b);
  DirListing same = listDir(dir.file("b"), *b, FinalLink::refuse);
  EXPECT_FALSE(same.error);
  ASSERT_EQ(same.entries.size(), 1u);
  EXPECT_EQ(same.entries[0].name, "x");
  // "b" is no longer the folder that was listed as "b" (it was swapped).
  DirListing other = listDir(dir.file("b"), *a, FinalLink::refuse);
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error->message(), "open " + dir.file("b") + ": the folder changed while it was read");
  EXPECT_TRUE(other.entries.empty());
}

// The listing, a look at the path and the open file tell one identity,
// whichever form of file ID the file system gives (128 bits, or 64).
TEST(ListDirTest, AnEntryHasTheIdentityOfItsItem) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("f"), "x", 0600));
  ASSERT_TRUE(makeDirs(dir.file("d"), 0700));
  auto folder = statPath(dir.path());
  ASSERT_TRUE(folder);
  DirListing listing = listDir(dir.path(), *folder, FinalLink::refuse);
  ASSERT_FALSE(listing.error);
  ASSERT_EQ(listing.entries.size(), 2u);
  for (const DirEntry& entry : listing.entries) {
    ASSERT_TRUE(entry.info) << entry.name;
    EXPECT_NE(entry.info->fileId, 0u) << entry.name;
    auto looked = statPath(dir.file(entry.name));
    ASSERT_TRUE(looked) << entry.name;
    EXPECT_TRUE(looked->sameItemAs(*entry.info)) << entry.name;
  }
  auto file = openForReading(dir.file("f"));
  ASSERT_TRUE(file);
  auto opened = (*file)->info();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->sameItemAs(*listing.entries[1].info));
  EXPECT_FALSE(opened->sameItemAs(*listing.entries[0].info));
  // A folder listed by its own entry is the one listed.
  EXPECT_FALSE(listDir(dir.file("d"), *listing.entries[0].info, FinalLink::refuse).error);
}

// Windows' own path rules drop a name's final dots and blanks; a file of
// such a name (made on another system, or by a program that uses long
// path forms) is still itself, beside the file of the shorter name.
TEST(ListDirTest, NamesEndingInADotOrABlankAreThemselves) {
  TempDir dir;
  // Removed through this program's own paths: the standard library's
  // removal of the folder would not find them.
  struct RemoveOnExit {
    const TempDir& dir;
    ~RemoveOnExit() {
      for (const char* name : {"report", "report.", "notes "}) (void)removeFile(dir.file(name));
    }
  } removeOnExit{dir};
  ASSERT_TRUE(writeFile(dir.file("report"), "plain", 0600));
  ASSERT_TRUE(writeFile(dir.file("report."), "dot", 0600));
  ASSERT_TRUE(writeFile(dir.file("notes "), "blank", 0600));
  auto folder = statPath(dir.path());
  ASSERT_TRUE(folder);
  DirListing listing = listDir(dir.path(), *folder, FinalLink::refuse);
  ASSERT_FALSE(listing.error);
  std::vector<std::string> names;
  for (const DirEntry& e : listing.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"notes ", "report", "report."}));
  for (auto [name, content] : {std::pair{"report.", "dot"}, {"notes ", "blank"}, {"report", "plain"}}) {
    auto info = statPath(dir.file(name));
    ASSERT_TRUE(info) << name;
    EXPECT_EQ(info->size, static_cast<int64_t>(std::string(content).size())) << name;
    auto file = openForReading(dir.file(name));
    ASSERT_TRUE(file) << name << ": " << file.error().message();
    char buf[16];
    auto n = (*file)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << name;
    EXPECT_EQ(std::string(buf, *n), content) << name;
  }
  EXPECT_TRUE(removeFile(dir.file("report.")));
  EXPECT_TRUE(pathExists(dir.file("report")));
}

TEST(PathFormTest, ManifestFormAndPlaces) {
  EXPECT_EQ(manifestForm("C:\\x/y"), kWindows ? "C:/x/y" : "C:\\x/y");
  EXPECT_EQ(placeKey("/A/b") == placeKey("/a/B"), kWindows);
  EXPECT_EQ(placeKey("/\u00c9t\u00e9") == placeKey("/\u00e9T\u00c9"), kWindows);
  // NTFS upper-cases one character for one: the KELVIN SIGN is not "k",
  // the long s is "S", and "\u00df" stays itself.
  EXPECT_NE(placeKey("/d/k.txt"), placeKey("/d/\u212a.txt"));
  EXPECT_NE(placeKey("/d/K.txt"), placeKey("/d/\u212a.txt"));
  EXPECT_EQ(placeKey("/d/\u017f") == placeKey("/d/s"), kWindows);
  EXPECT_NE(placeKey("/d/\u00df"), placeKey("/d/ss"));
}

TEST(ProcessTest, RunningSince) {
  int64_t now = timeNow().sec;
  EXPECT_TRUE(processRunningSince(processId(), now));
  EXPECT_FALSE(processRunningSince(processId(), now - 365 * 86400)) << "started after that: an id reused";
  EXPECT_FALSE(processRunningSince(99999999, now));
}

TEST(ProcessTest, CurrentExeIsThisProgram) {
  auto exe = currentExe();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(exe->ends_with(kWindows ? "\\lib_unit_tests.exe" : "/lib_unit_tests")) << *exe;
  EXPECT_EQ(absolutePath(*exe).value(), *exe);
}

TEST(ProcessTest, DetachedProgramGetsItsArgumentsAndRunsOnItsOwn) {
  TempDir dir;
  std::string made = dir.file("made by the helper");
  auto pid = kWindows ? startDetached(getEnv("ComSpec").value_or(""), {"/c", "mkdir", made})
                      : startDetached("/bin/sh", {"-c", "mkdir \"$0\"", made});
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_GT(*pid, 0);
  for (int i = 0; i < 500 && !pathExists(made); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(pathExists(made));
  EXPECT_FALSE(startDetached(dir.file("no such program"), {}));
}

TEST(StopSignalTest, EndsWaitsAtOnce) {
  StopSignal stop;
  EXPECT_FALSE(stop.waitFor(std::chrono::milliseconds(1)));
  std::thread giver([&] { stop.request(); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop.waitFor(std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  giver.join();
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(stop.waitFor(std::chrono::hours(1)));
}

}  // namespace
}  // namespace ombrix
