#include "platform/reparse.h"

#include <algorithm>
#include <cstdio>

namespace ombrix::winfs {

namespace {

constexpr uint32_t kFlagBackupSemantics = 0x02000000;
constexpr uint32_t kFlagSequentialScan = 0x08000000;
constexpr uint32_t kErrorSuccess = 0;

// Tags whose items hold their own file's or folder's data, which the file
// system (or its filter) gives to a plain read: deduplicated, compressed
// (WOF: CompactOS, compact /exe), tiered or synced (Azure File Sync, the
// cloud files of OneDrive and others, projected file systems, single
// instance storage, hierarchical storage, container layers).
constexpr uint32_t kDataTags[] = {
    kTagDedup,   kTagWof,
    kTagStorageSync,
    0x90000027,  // STORAGE_SYNC_FOLDER
    0x80000007,  // SIS
    0xC0000004,  // HSM
    0x80000006,  // HSM2
    0x80000005,  // DRIVE_EXTENDER
    0x80000008,  // WIM
    0x80000012,  // DFSR
    0xC0000014,  // APPXSTRM
    0x80000015,  // FILE_PLACEHOLDER
    0x80000018,  // WCI
    0x90001018,  // WCI_1
    0x9000001C,  // PROJFS
    0x80000021,  // ONEDRIVE
};

// Tags of items that are no file or folder of their own: a name for
// another place (junctions and mount points, DFS links, WSL's links, app
// execution aliases, the markers of deleted items in layered file
// systems) or what POSIX calls devices, pipes and sockets (WSL's, NFS's).
// They are left out as such, like the devices of a POSIX system.
constexpr uint32_t kOtherTags[] = {
    kTagMountPoint,
    0x8000000A,  // DFS
    0x80000014,  // NFS
    0x8000001B,  // APPEXECLINK
    0xA000001D,  // LX_SYMLINK
    0xA000001F,  // WCI_TOMBSTONE
    0xA0000022,  // PROJFS_TOMBSTONE
    0x80000023,  // AF_UNIX
    0x80000024,  // LX_FIFO
    0x80000025,  // LX_CHR
    0x80000026,  // LX_BLK
};

bool isDataTag(uint32_t tag) {
  return (tag & kTagCloudMask) == kTagCloud || std::ranges::find(kDataTags, tag) != std::end(kDataTags);
}

bool isOtherTag(uint32_t tag) { return std::ranges::find(kOtherTags, tag) != std::end(kOtherTags); }

std::string hexTag(uint32_t tag) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", tag);
  return text;
}

// A file whose content is only in the cloud (or on other far storage): a
// read would fetch it, so it is left for the user to make present.
bool onlineOnly(uint32_t attributes) {
  return (attributes & (kAttrRecallOnDataAccess | kAttrRecallOnOpen | kAttrOffline)) != 0;
}

}  // namespace

ItemClass classifyItem(uint32_t attributes, uint32_t reparseTag) {
  ItemClass item;
  bool isDir = attributes & kAttrDirectory;
  if (attributes & kAttrReparsePoint) {
    if (reparseTag == kTagSymlink) return {FileInfo::Kind::symlink, ""};
    if (isOtherTag(reparseTag)) return item;
    if (!isDataTag(reparseTag)) {
      item.problem = "a reparse point of a kind this program does not know (tag " + hexTag(reparseTag) +
                     "), so it was not backed up";
      return item;
    }
  }
  if (isDir) return {FileInfo::Kind::dir, ""};
  item.kind = FileInfo::Kind::file;
  if (onlineOnly(attributes)) {
    item.problem = "the file is online-only (its content is not on this computer), so it was not backed up";
  }
  return item;
}

std::string openProblem(uint32_t attributes, bool accessDenied) {
  if (!accessDenied || !(attributes & kAttrEncrypted)) return "";
  return "the file is encrypted with EFS and cannot be read without its owner's key; exclude it from the job, or "
         "decrypt it (cipher /d) to back it up";
}

bool privilegeEnabled(bool adjusted, uint32_t lastError) { return adjusted && lastError == kErrorSuccess; }

uint32_t readFlags(bool backupPrivilege) {
  return kFlagSequentialScan | (backupPrivilege ? kFlagBackupSemantics : 0);
}

}  // namespace ombrix::winfs
