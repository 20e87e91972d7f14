// The rules over Windows' attributes and reparse tags, with the values of
// Microsoft's tables (the reparse tags of the file system control codes,
// the file attribute constants), on every build.
#include "platform/reparse.h"

#include <gtest/gtest.h>

namespace ombrix::winfs {
namespace {

using Kind = FileInfo::Kind;

constexpr uint32_t kNormal = 0x80;  // FILE_ATTRIBUTE_NORMAL
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kDir = kAttrDirectory;
constexpr uint32_t kReparse = kAttrReparsePoint;
const std::string kOnlineOnly =
    "the file is online-only (its content is not on this computer), so it was not backed up";

TEST(ClassifyItemTest, KindAndProblemFromAttributesAndTag) {
  struct Case {
    const char* what;
    uint32_t attributes, tag;
    Kind kind;
    std::string problem;
  } cases[] = {
      {"plain file", kArchive, 0, Kind::file, ""},
      {"normal file", kNormal, 0, Kind::file, ""},
      {"folder", kDir, 0, Kind::dir, ""},
      {"a tag without the reparse attribute is an EA size", kArchive, 0xA0000003, Kind::file, ""},
      {"symbolic link", kReparse, 0xA000000C, Kind::symlink, ""},
      {"symbolic link to a folder", kReparse | kDir, 0xA000000C, Kind::symlink, ""},
      {"junction", kReparse | kDir, 0xA0000003, Kind::other, ""},
      {"DFS link", kReparse | kDir, 0x8000000A, Kind::other, ""},
      {"WSL symlink", kReparse, 0xA000001D, Kind::other, ""},
      {"WSL FIFO", kReparse, 0x80000024, Kind::other, ""},
      {"AF_UNIX socket", kReparse, 0x80000023, Kind::other, ""},
      {"app execution alias", kReparse | kArchive, 0x8000001B, Kind::other, ""},
      {"deduplicated file", kReparse | kAttrSparse, 0x80000013, Kind::file, ""},
      {"CompactOS file (WOF)", kReparse | kArchive, 0x80000017, Kind::file, ""},
      {"compressed system folder (WOF)", kReparse | kDir, 0x80000017, Kind::dir, ""},
      {"Azure File Sync file, local", kReparse | kArchive, 0x8000001E, Kind::file, ""},
      {"Azure File Sync file, tiered", kReparse | kAttrOffline | kAttrRecallOnDataAccess, 0x8000001E, Kind::file,
       kOnlineOnly},
      {"OneDrive folder", kReparse | kDir, 0x9000001A, Kind::dir, ""},
      {"OneDrive folder, not yet listed", kReparse | kDir | kAttrRecallOnOpen, 0x9000701A, Kind::dir, ""},
      {"OneDrive file, downloaded", kReparse | kArchive, 0x9000001A, Kind::file, ""},
      {"OneDrive file, always kept", kReparse | kArchive | kAttrPinned, 0x9000301A, Kind::file, ""},
      {"OneDrive file, online-only", kReparse | kAttrUnpinned | kAttrRecallOnDataAccess | kAttrOffline, 0x9000001A,
       Kind::file, kOnlineOnly},
      {"cloud file of another provider, online-only", kReparse | kAttrRecallOnDataAccess, 0x9000F01A, Kind::file,
       kOnlineOnly},
      {"pinned, still downloading", kReparse | kAttrPinned | kAttrRecallOnDataAccess, 0x9000101A, Kind::file,
       kOnlineOnly},
      {"placeholder recalled on open", kReparse | kAttrRecallOnOpen, 0x9000001C, Kind::file, kOnlineOnly},
      {"offline file without a reparse point", kAttrOffline, 0, Kind::file, kOnlineOnly},
      {"HSM file", kReparse | kAttrOffline, 0xC0000004, Kind::file, kOnlineOnly},
      {"projected file, present", kReparse | kArchive, 0x9000001C, Kind::file, ""},
      {"encrypted file", kAttrEncrypted, 0, Kind::file, ""},
      {"compressed file", kAttrCompressed, 0, Kind::file, ""},
      {"unknown tag on a file", kReparse | kArchive, 0x80000099, Kind::other,
       "a reparse point of a kind this program does not know (tag 0x80000099), so it was not backed up"},
      {"unknown tag on a folder", kReparse | kDir, 0x0000BEEF, Kind::other,
       "a reparse point of a kind this program does not know (tag 0x0000BEEF), so it was not backed up"},
      {"a cloud tag's neighbour", kReparse, 0x9000001B, Kind::other,
       "a reparse point of a kind this program does not know (tag 0x9000001B), so it was not backed up"},
  };
  for (const Case& c : cases) {
    ItemClass item = classifyItem(c.attributes, c.tag);
    EXPECT_EQ(item.kind, c.kind) << c.what;
    EXPECT_EQ(item.problem, c.problem) << c.what;
  }
}

TEST(ClassifyItemTest, EveryCloudTagIsAFileOrFolder) {
  for (uint32_t n = 0; n < 16; ++n) {
    uint32_t tag = kTagCloud | (n << 12);
    EXPECT_EQ(classifyItem(kReparse | kArchive, tag).kind, Kind::file) << std::hex << tag;
    EXPECT_EQ(classifyItem(kReparse | kDir, tag).kind, Kind::dir) << std::hex << tag;
  }
}

TEST(OpenProblemTest, OnlyAnEncryptedFileThatWasRefusedNamesEFS) {
  const std::string efs =
      "the file is encrypted with EFS and cannot be read without its owner's key; exclude it from the job, or "
      "decrypt it (cipher /d) to back it up";
  struct Case {
    uint32_t attributes;
    bool denied;
    std::string problem;
  } cases[] = {
      {kAttrEncrypted | kArchive, true, efs},
      {kAttrEncrypted, false, ""},  // held open elsewhere, say: not EFS's doing
      {kArchive, true, ""},
      {kAttrCompressed, true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(openProblem(c.attributes, c.denied), c.problem) << c.attributes;
}

TEST(PrivilegeTest, EnabledOnlyWhenAdjustedWithoutErrorNotAllAssigned) {
  constexpr uint32_t kNotAllAssigned = 1300;  // ERROR_NOT_ALL_ASSIGNED
  EXPECT_TRUE(privilegeEnabled(true, 0));
  EXPECT_FALSE(privilegeEnabled(true, kNotAllAssigned));
  EXPECT_FALSE(privilegeEnabled(false, 5));
}

TEST(PrivilegeTest, BackupSemanticsOnlyWithThePrivilege) {
  constexpr uint32_t kBackupSemantics = 0x02000000, kSequentialScan = 0x08000000;
  EXPECT_EQ(readFlags(true), kSequentialScan | kBackupSemantics);
  EXPECT_EQ(readFlags(false), kSequentialScan);
}

}  // namespace
}  // namespace ombrix::winfs
