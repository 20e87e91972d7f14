// How the agent takes an item from what Windows says of it: its attributes
// and reparse tag, an open that failed, the answer to a privilege request.
// The rules work on the plain numbers Windows gives (written out here, so
// no Windows header is needed), which lets them build and be tested on
// every system; fs-win32.cc applies them to what the file system says.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fs.h"

namespace ombrix::winfs {

// File attributes (FILE_ATTRIBUTE_*).
inline constexpr uint32_t kAttrReadOnly = 0x00000001;
inline constexpr uint32_t kAttrDirectory = 0x00000010;
inline constexpr uint32_t kAttrSparse = 0x00000200;
inline constexpr uint32_t kAttrReparsePoint = 0x00000400;
inline constexpr uint32_t kAttrCompressed = 0x00000800;
inline constexpr uint32_t kAttrOffline = 0x00001000;
inline constexpr uint32_t kAttrEncrypted = 0x00004000;
inline constexpr uint32_t kAttrRecallOnOpen = 0x00040000;
inline constexpr uint32_t kAttrPinned = 0x00080000;
inline constexpr uint32_t kAttrUnpinned = 0x00100000;
inline constexpr uint32_t kAttrRecallOnDataAccess = 0x00400000;

// Reparse tags (IO_REPARSE_TAG_*) with a rule of their own.
inline constexpr uint32_t kTagMountPoint = 0xA0000003;  // junctions and volumes mounted in folders
inline constexpr uint32_t kTagSymlink = 0xA000000C;
inline constexpr uint32_t kTagDedup = 0x80000013;
inline constexpr uint32_t kTagWof = 0x80000017;
inline constexpr uint32_t kTagStorageSync = 0x8000001E;
// The cloud files' tags IO_REPARSE_TAG_CLOUD to IO_REPARSE_TAG_CLOUD_F
// differ only in the bits the mask leaves out.
inline constexpr uint32_t kTagCloudMask = 0xFFFF0FFF;
inline constexpr uint32_t kTagCloud = 0x9000001A;

// What the walk makes of an item: its kind (as FileInfo::kind) and, when
// it is a file or folder that is not backed up, or a reparse point of a
// kind the agent does not know, the problem that says why.
struct ItemClass {
  FileInfo::Kind kind = FileInfo::Kind::other;
  std::string problem;
};
ItemClass classifyItem(uint32_t attributes, uint32_t reparseTag);

// The problem of a file whose open failed, when its attributes explain it
// (a file encrypted with EFS, whose key this account does not have);
// empty otherwise, when the system's own text says enough.
std::string openProblem(uint32_t attributes, bool accessDenied);

// Whether AdjustTokenPrivileges enabled the privilege asked for: it
// succeeds also for a token that does not hold it, and tells that only
// through its last error (ERROR_NOT_ALL_ASSIGNED).
bool privilegeEnabled(bool adjusted, uint32_t lastError);

// The flags (FILE_FLAG_*) a file is opened with for reading: backup
// semantics only while the backup privilege is enabled, so that without
// it a file is opened as it always was.
uint32_t readFlags(bool backupPrivilege);

}  // namespace ombrix::winfs
