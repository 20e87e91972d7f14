#include "platform/snapshot.h"

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace ombrix {
namespace {

constexpr bool kWindowsNames = kPathSeparator == '\\';

TEST(ReadPathsTest, EachPathIsReadBelowTheInnermostVolumeThatHoldsIt) {
  const std::string copy1 = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\";
  const std::string copy12 = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\";
  ReadPaths windows({{"C:\\", copy1}, {"C:\\mnt\\data\\", copy12}});
  ReadPaths posix({{"/", "/snap/root/"}, {"/srv/data/", "/snap/data/"}});
  const std::string longName(300, 'n');
  struct Case {
    const ReadPaths* paths;
    std::string original, read;
  } cases[] = {
      {&windows, "C:\\Users\\ann\\mail.pst", copy1 + "Users\\ann\\mail.pst"},
      {&windows, "C:\\", copy1},                                  // a whole drive
      {&windows, "C:\\mnt\\data\\db\\a.mdf", copy12 + "db\\a.mdf"},  // a volume mounted in a folder
      {&windows, "C:\\mnt\\data", copy12},                        // the mount folder itself: that volume's root
      {&windows, "C:\\mnt\\database\\x", copy1 + "mnt\\database\\x"},  // only the start of a name in common
      {&windows, "C:\\mnt", copy1 + "mnt"},
      {&windows, "C:\\" + longName + "\\" + longName, copy1 + longName + "\\" + longName},
      {&windows, "D:\\x", "D:\\x"},                               // no copy of that volume: live
      {&windows, "\\\\server\\share\\x", "\\\\server\\share\\x"},  // a network share: live
      // The file system ignores letter case on Windows only.
      {&windows, "c:\\MNT\\Data\\f", kWindowsNames ? copy12 + "f" : "c:\\MNT\\Data\\f"},
      {&posix, "/srv/data/x", "/snap/data/x"},
      {&posix, "/srv/data", "/snap/data/"},
      {&posix, "/srv/datax", "/snap/root/srv/datax"},
      {&posix, "/", "/snap/root/"},
      {&posix, "/SRV/data/x", kWindowsNames ? "/snap/data/x" : "/snap/root/SRV/data/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.paths->readPath(c.original), c.read) << c.original;

  EXPECT_TRUE(ReadPaths().live());
  EXPECT_EQ(ReadPaths().readPath("C:\\x"), "C:\\x");
  EXPECT_FALSE(windows.live());
}

TEST(ReadPathsTest, TextsNameTheOriginalPathsAgain) {
  ReadPaths paths({{"C:\\", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\"},
                   {"C:\\mnt\\data\\", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\"}});
  EXPECT_EQ(paths.originalText("open \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\db\\a.mdf: denied; "
                               "open \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\x: denied"),
            "open C:\\mnt\\data\\db\\a.mdf: denied; open C:\\x: denied");
  EXPECT_EQ(paths.originalText("the file changed while it was read"), "the file changed while it was read");
}

}  // namespace
}  // namespace ombrix
