#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace ombrix {
namespace {

TEST(ReadableFileTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto opened = openForReading(dir.file("fifo"));  // a blocking open would never return
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "open " + dir.file("fifo") + ": not a regular file");
}

TEST(ReadSmallFileTest, NeitherFollowsALinkNorBlocksOnAPipe) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("file"), "5", 0600));
  ASSERT_EQ(symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto viaLink = readSmallFile(dir.file("link"), 100);
  ASSERT_FALSE(viaLink);
  EXPECT_TRUE(viaLink.error().message().starts_with("open " + dir.file("link") + ": ")) << viaLink.error().message();
  auto fifo = readSmallFile(dir.file("fifo"), 100);  // a blocking open or read would never return
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "open " + dir.file("fifo") + ": not a regular file");
}

TEST(ReadFileTest, ReadsOnlyARegularFileWithoutBlocking) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("file"), "data", 0600));
  ASSERT_EQ(symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", dir.file("endless").c_str()), 0);
  EXPECT_EQ(readFile(dir.file("link")).value_or(""), "data");
  for (const char* name : {"fifo", "endless"}) {  // a blocking open, or an endless read, would never return
    auto read = readFile(dir.file(name));
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().message(), "open " + dir.file(name) + ": not a regular file");
  }
}

TEST(FolderTest, LinksNeverPassedThroughEvenWhenPutThereMeanwhile) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("outside").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("link").c_str()), 0);
  auto root = openFolder(dir.path());
  ASSERT_TRUE(root);
  bool made = false;
  auto viaLink = (*root)->child("link", true, &made);
  ASSERT_FALSE(viaLink);
  EXPECT_TRUE(viaLink.error().find<NotAFolder>());

  // A folder swapped for a link after it was opened: what is written still
  // lands in the folder that was opened, never behind the link.
  auto d = (*root)->child("d", true, &made);
  ASSERT_TRUE(d);
  ASSERT_EQ(rename(dir.file("d").c_str(), dir.file("moved").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("d").c_str()), 0);
  auto file = (*d)->createFile("f", 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write("x"));
  ASSERT_TRUE((*file)->close());
  ASSERT_TRUE((*d)->rename("f", "g"));
  ASSERT_TRUE((*d)->setMode(0777));
  EXPECT_TRUE(pathExists(dir.file("moved/g")));
  EXPECT_FALSE(pathExists(dir.file("outside/g")));
  struct stat st;
  ASSERT_EQ(stat(dir.file("outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A link at the name, even one that leads nowhere, is something there.
TEST(FolderTest, ARenameWithoutReplacingLeavesALink) {
  TempDir dir;
  auto root = openFolder(dir.path());
  ASSERT_TRUE(root);
  ASSERT_TRUE(writeFile(dir.file("new"), "new", 0600));
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("link").c_str()), 0);
  Status s = (*root)->renameNoReplace("new", "link");
  ASSERT_FALSE(s);
  EXPECT_TRUE(isSysKind(s.error(), SysError::Kind::exists)) << s.error().message();
  struct stat st;
  ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(pathExists(dir.file("nowhere")));
}

}  // namespace
}  // namespace ombrix
