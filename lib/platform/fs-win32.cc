// The file system on Windows, through the \\?\ forms so that paths longer
// than 260 characters work. Modes only decide the read-only attribute.
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/reparse.h"
#include "platform/sys_error.h"
#include "platform/utf16-win32.h"
#include "util/text.h"

namespace ombrix {

namespace {

// WriteFile takes a 32-bit count, so each call is offered at most 1 GiB: 3 GiB take at least three
// rounds. The loop also covers calls that write less than offered. The handle stays the caller's
// to close.
Status writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)), &n, nullptr)) {
      return fail(windowsError("write", path, GetLastError()));
    }
    data.remove_prefix(n);
  }
  return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return fail("open " + path + ": not a regular file");
  }
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return fail(windowsError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

Status writeFile(const std::string& path, std::string_view data, int mode, Flush flush) {
  std::wstring wide = longPath(path);
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  Status s = writeAll(h, data, path);
  if (s && flush == Flush::yes && !FlushFileBuffers(h)) s = fail(windowsError("flush", path, GetLastError()));
  if (!s) {
    CloseHandle(h);
    return s;
  }
  if (!CloseHandle(h)) return fail(windowsError("close", path, GetLastError()));
  return {};
}

Status flushFile(const std::string& path) {
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  Status s = FlushFileBuffers(h) ? Status() : Status(fail(windowsError("flush", path, GetLastError())));
  CloseHandle(h);
  return s;
}

namespace {

// The move returns only once it is on the disk.
constexpr DWORD kReplaceFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

}  // namespace

Status renameReplace(const std::string& from, const std::string& to) {
  std::wstring source = longPath(from), target = longPath(to);
  if (MoveFileExW(source.c_str(), target.c_str(), kReplaceFlags)) return {};
  DWORD err = GetLastError();
  // Windows refuses to replace a read-only file; POSIX renames replace it.
  DWORD attrs = GetFileAttributesW(target.c_str());
  if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
      !(attrs & FILE_ATTRIBUTE_DIRECTORY) && SetFileAttributesW(target.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
    if (MoveFileExW(source.c_str(), target.c_str(), kReplaceFlags)) return {};
    err = GetLastError();
    SetFileAttributesW(target.c_str(), attrs);
  }
  return fail(windowsError("rename", from + " " + to, err));
}

Status keepAside(const std::string& path, const std::string& keepAs) { return renameReplace(path, keepAs); }

// Follows the same steps as renameReplace: delete, and only if a read-only file denies it, clear
// the attribute and try again.
Status removeFile(const std::string& path) {
  std::wstring wide = longPath(path);
  if (DeleteFileW(wide.c_str())) return {};
  DWORD err = GetLastError();
  // Windows refuses to delete a read-only file; POSIX removes it.
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
      SetFileAttributesW(wide.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
    if (DeleteFileW(wide.c_str())) return {};
    err = GetLastError();
    // The file stays, so its attributes are put back as they were.
    SetFileAttributesW(wide.c_str(), attrs);
  }
  return fail(windowsError("remove", path, err));
}

// Makes missing parents first by calling itself, and ends at the first ancestor that exists. The
// mode is only handed on: new folders get the default security, inherited from their parent.
Status makeDirs(const std::string& path, int mode) {
  std::wstring wide = longPath(path);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(windowsError("mkdir", path, ERROR_DIRECTORY));
  }
  auto sep = path.find_last_of("\\/");
  // Ends the climb where no parent can be made: for "C:\a" the separator follows the colon, and
  // for "\\server" only separators stand before it. "C:\a\b" climbs once, to "C:\a".
  if (sep != std::string::npos && sep > 0 && path[sep - 1] != ':' && path.substr(0, sep).find_first_not_of("\\/") != std::string::npos) {
    if (auto s = makeDirs(path.substr(0, sep), mode); !s) return s;
  }
  // A folder made by another process since the attribute query is accepted.
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(windowsError("mkdir", path, GetLastError()));
  }
  return {};
}

// Looks at the name itself without following a link, so a symbolic link with a missing target
// exists. A failure of another kind also gives false.
bool pathExists(const std::string& path) {
  return GetFileAttributesW(longPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace ombrix

namespace ombrix {
namespace {

// The ticks from 1601 to 1970: 11,644,473,600 seconds of 10,000,000 ticks.
constexpr int64_t kFiletimeUnixEpoch = 116444736000000000LL;

// Windows counts 100-nanosecond ticks since 1601; split them so that no
// date overflows on the way.
FileTime fileTime(int64_t ticks) {
  int64_t since1970 = ticks - kFiletimeUnixEpoch;
  int64_t sec = since1970 / 10000000, rest = since1970 % 10000000;
  // Division rounds towards zero, so times before 1970 leave a negative rest. One tick before 1970
  // gives 0 and -1, corrected to second -1 and 9,999,999 ticks, that is 999,999,900 nanoseconds.
  if (rest < 0) {
    rest += 10000000;
    --sec;
  }
  return {sec, static_cast<int32_t>(rest * 100)};
}

// Whether AdjustTokenPrivileges enabled the privilege for the process.
bool enablePrivilege(const wchar_t* name) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool enabled = LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid);
  if (enabled) {
    BOOL adjusted = AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr);
    enabled = winfs::privilegeEnabled(adjusted, GetLastError());
  }
  CloseHandle(token);
  return enabled;
}

// Cloud files' placeholders are shown to some processes as full files,
// whose reads would fetch them; this process sees them as they are.
void exposePlaceholders() {
  using Fn = CHAR(NTAPI*)(CHAR);
  constexpr CHAR kExposePlaceholders = 2;  // PHCM_EXPOSE_PLACEHOLDERS
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlSetProcessPlaceholderCompatibilityMode")));
  if (fn != nullptr) fn(kExposePlaceholders);
}

// Set once per process before its first look at a file: placeholders as
// they are, and the backup privilege enabled when the process holds it
// (the service, an elevated command), so that files whose permissions
// leave out administrators are read too.
struct Reading {
  bool backupPrivilege;
};
const Reading& reading() {
  static const Reading once = [] {
    exposePlaceholders();
    return Reading{enablePrivilege(SE_BACKUP_NAME)};
  }();
  return once;
}

std::atomic<bool> restorePrivilege{false};

// Owns the handle and closes it with the object; handle() merely lends it.
class WinFile : public ReadableFile {
 public:
  WinFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinFile() override { CloseHandle(h_); }
  // Asks for at most 1 GiB because ReadFile counts in 32 bits, and may return less than `n`. 0 is
  // the end of the file.
  Result<size_t> read(char* buf, size_t n) override {
    DWORD got = 0;
    if (!ReadFile(h_, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
      return fail(windowsError("read", path_, GetLastError()));
    }
    return static_cast<size_t>(got);
  }
  Result<FileInfo> info() override;
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
  std::string path_;
};

// The REPARSE_DATA_BUFFER layout of a symbolic link, which mingw's headers omit.
struct SymlinkReparseBuffer {
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  // Offsets and lengths count bytes from the start of PathBuffer, not characters, which is why
  // readLink halves them.
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  ULONG Flags;
  // Declared with one element, but the names run on past it in the buffer that holds the
  // structure.
  WCHAR PathBuffer[1];
};
constexpr ULONG kSymlinkFlagRelative = 1;

}  // namespace

// CREATE_NEW checks and creates in one step, so of several processes trying the same name one
// succeeds and the others fail.
Status createExclusive(const std::string& path, std::string_view data, int mode) {
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  Status written = writeAll(h, data, path);
  // CloseHandle stands first so that it runs after a failed write too. The removal comes after it
  // and goes through removeFile, which copes with the read-only attribute the new file may have.
  if (!CloseHandle(h) && written) written = fail(windowsError("close", path, GetLastError()));
  // A file without its content would be taken for one being written.
  if (!written) (void)removeFile(path);
  return written;
}

namespace {

// What the file system says of one item, in the forms its calls share.
struct RawInfo {
  DWORD attributes = 0;
  DWORD tag = 0;  // only read for reparse points
  int64_t written = 0, changed = 0;  // ticks since 1601
  int64_t size = 0;
  uint64_t volume = 0, fileId = 0, fileIdHigh = 0;
};

// A 128-bit file ID's halves, as the file system stores it (little-endian).
void splitFileId(const FILE_ID_128& id, RawInfo& raw) {
  std::memcpy(&raw.fileId, id.Identifier, 8);
  std::memcpy(&raw.fileIdHigh, id.Identifier + 8, 8);
}

FileInfo infoFrom(const RawInfo& raw) {
  FileInfo info;
  bool readOnly = raw.attributes & FILE_ATTRIBUTE_READONLY;
  info.mtime = fileTime(raw.written);
  info.ctime = fileTime(raw.changed);
  info.device = raw.volume;
  info.fileId = raw.fileId;
  info.fileIdHigh = raw.fileIdHigh;
  winfs::ItemClass item = winfs::classifyItem(raw.attributes, raw.tag);
  info.kind = item.kind;
  info.problem = std::move(item.problem);
  if (info.kind == FileInfo::Kind::file) info.size = raw.size;
  if (info.kind == FileInfo::Kind::dir) {
    info.mode = readOnly ? 0555 : 0777;
  } else {
    info.mode = readOnly ? 0444 : 0666;
  }
  return info;
}

// The information of an open handle: times, attributes, size and identity.
Result<RawInfo> handleInfo(HANDLE h, const std::string& path) {
  FILE_BASIC_INFO basic;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  BY_HANDLE_FILE_INFORMATION byHandle;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandle(h, &byHandle)) {
    return fail(windowsError("GetFileInformationByHandle", path, GetLastError()));
  }
  RawInfo raw;
  raw.attributes = basic.FileAttributes;
  if ((raw.attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    raw.tag = tag.ReparseTag;
  }
  raw.written = basic.LastWriteTime.QuadPart;
  raw.changed = basic.ChangeTime.QuadPart;
  raw.size = (static_cast<int64_t>(byHandle.nFileSizeHigh) << 32) | byHandle.nFileSizeLow;
  // The 128-bit ID where the file system gives one (ReFS, whose 64-bit
  // IDs need not be unique), with the volume's 64-bit serial number.
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
    raw.volume = id.VolumeSerialNumber;
    splitFileId(id.FileId, raw);
  } else {
    raw.volume = byHandle.dwVolumeSerialNumber;
    raw.fileId = (static_cast<uint64_t>(byHandle.nFileIndexHigh) << 32) | byHandle.nFileIndexLow;
  }
  return raw;
}

// Opens an item for reading its information only; `flags` says whether a
// final reparse point is opened itself or followed.
HANDLE openForInfo(const std::wstring& longName, DWORD flags) {
  // Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW gives no handle for a folder. Asking for
  // attributes only also works on files that another program holds open without sharing.
  return CreateFileW(longName.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

Result<FileInfo> statWith(const std::string& path, DWORD flags) {
  reading();
  std::wstring wide = longPath(path);
  HANDLE h = openForInfo(wide, flags);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("GetFileInformationByHandle", path, GetLastError()));
  auto raw = handleInfo(h, path);
  CloseHandle(h);
  if (!raw) return fail(raw.error());
  return infoFrom(*raw);
}

}  // namespace

Result<FileInfo> WinFile::info() {
  auto raw = handleInfo(h_, path_);
  if (!raw) return fail(raw.error());
  return infoFrom(*raw);
}

// Opens the reparse point itself, so a symbolic link is described as a link.
Result<FileInfo> statPath(const std::string& path) { return statWith(path, FILE_FLAG_OPEN_REPARSE_POINT); }

// Without the flag the open follows links, so one without a target is an error.
Result<FileInfo> statTarget(const std::string& path) { return statWith(path, 0); }

namespace {

// Where the two listing classes keep an entry's reparse tag and file ID.
void tagAndId(const FILE_ID_BOTH_DIR_INFO& e, RawInfo& raw) {
  raw.tag = e.EaSize;  // holds the reparse tag for reparse points
  raw.fileId = static_cast<uint64_t>(e.FileId.QuadPart);
}
void tagAndId(const FILE_ID_EXTD_DIR_INFO& e, RawInfo& raw) {
  raw.tag = e.ReparsePointTag;
  splitFileId(e.FileId, raw);
}

// Adds the entries of one filled listing buffer.
template <class Listed>
void addEntries(const char* buf, uint64_t volume, std::vector<DirEntry>& entries) {
  for (size_t offset = 0;;) {
    auto* e = reinterpret_cast<const Listed*>(buf + offset);
    std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
    if (name != L"." && name != L"..") {
      RawInfo raw;
      raw.attributes = e->FileAttributes;
      tagAndId(*e, raw);
      raw.written = e->LastWriteTime.QuadPart;
      raw.changed = e->ChangeTime.QuadPart;
      raw.size = e->EndOfFile.QuadPart;
      raw.volume = volume;
      FileInfo info = infoFrom(raw);
      bool isDir = info.kind == FileInfo::Kind::dir;
      entries.push_back({fromWideName(name), std::move(info), isDir});
    }
    if (e->NextEntryOffset == 0) break;
    offset += e->NextEntryOffset;
  }
}

// Whether a listing failed only because the file system (or the system)
// does not know the class asked for.
bool unknownClass(DWORD err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION ||
         err == ERROR_INVALID_LEVEL;
}

}  // namespace

// Lists through the open folder, which gives the change time and file ID
// of every entry without opening any of them: FileIdExtdDirectoryInfo with
// 128-bit IDs, or FileIdBothDirectoryInfo where that is not known.
DirListing listDir(const std::string& path, const FileInfo& expected, FinalLink link) {
  reading();
  DirListing listing;
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (link == FinalLink::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE dir = CreateFileW(longPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                           nullptr);
  if (dir == INVALID_HANDLE_VALUE) {
    listing.error = windowsError("open", path, GetLastError());
    return listing;
  }
  auto opened = handleInfo(dir, path);
  if (!opened || (expected.fileId != 0 && !infoFrom(*opened).sameItemAs(expected))) {
    CloseHandle(dir);
    listing.error = opened ? Error("open " + path + ": the folder changed while it was read") : opened.error();
    return listing;
  }
  uint64_t volume = opened->volume;
  std::vector<char> buf(64 * 1024);
  bool extended = true, started = false;
  for (;;) {
    auto listed = extended ? FileIdExtdDirectoryInfo : FileIdBothDirectoryInfo;
    if (!GetFileInformationByHandleEx(dir, listed, buf.data(), static_cast<DWORD>(buf.size()))) {
      DWORD err = GetLastError();
      if (extended && !started && unknownClass(err)) {
        extended = false;
        continue;
      }
      if (err != ERROR_NO_MORE_FILES) listing.error = windowsError("readdir", path, err);
      break;
    }
    started = true;
    if (extended) {
      addEntries<FILE_ID_EXTD_DIR_INFO>(buf.data(), volume, listing.entries);
    } else {
      addEntries<FILE_ID_BOTH_DIR_INFO>(buf.data(), volume, listing.entries);
    }
  }
  CloseHandle(dir);
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return listing;
}

Result<std::string> readLink(const std::string& path) {
  // Querying a reparse point needs no access right, hence the 0. The two flags open the link
  // itself, whether it is one to a file or to a folder.
  HANDLE h = CreateFileW(longPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("readlink", path, GetLastError()));
  // The largest size reparse data can have, so one call is enough.
  std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD n = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &n,
                            nullptr);
  // Taken before CloseHandle can change it; it has a meaning only when the call failed.
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(windowsError("readlink", path, err));
  auto* rb = reinterpret_cast<const SymlinkReparseBuffer*>(buf.data());
  // Has to precede the use of the other fields: a junction's data is laid out differently.
  if (rb->ReparseTag != IO_REPARSE_TAG_SYMLINK) return fail("readlink " + path + ": not a symbolic link");
  // From bytes to characters: offset 8 and length 20 mean ten characters from the fifth on.
  std::wstring_view target(rb->PathBuffer + rb->SubstituteNameOffset / 2, rb->SubstituteNameLength / 2);
  // An absolute target is stored in the NT form \??\C:\x.
  if (!(rb->Flags & kSymlinkFlagRelative)) {
    if (target.starts_with(L"\\??\\UNC\\")) {
      return "\\\\" + fromWide(target.substr(8));
    }
    if (target.starts_with(L"\\??\\")) target.remove_prefix(4);
  }
  return fromWide(target);
}

// Completes the path against the current folder and resolves "." and ".." as text, so nothing has
// to exist.
Result<std::string> absolutePath(const std::string& path) {
  std::wstring wide = toWide(path);
  // With no buffer the call returns the size needed, including the terminator.
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return fail(windowsError("GetFullPathName", path, GetLastError()));
  std::wstring full(n, L'\0');
  // On success the count now leaves the terminator out, so the resize cuts it off.
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  full.resize(n);
  // A root keeps its separator (C:\); anything else loses a trailing one.
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  return fromWide(full);
}

namespace {

// The error of an open that failed, which names the cause when the
// file's attributes tell it (EFS).
Error openError(const std::string& path, const std::wstring& longName, DWORD err) {
  Error error = windowsError("open", path, err);
  DWORD attributes = GetFileAttributesW(longName.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return error;
  std::string problem = winfs::openProblem(attributes, err == ERROR_ACCESS_DENIED);
  if (problem.empty()) return error;
  return Error::chain("open " + path + ": " + problem, error, nullptr);
}

Result<std::unique_ptr<WinFile>> openFile(const std::string& path, DWORD flags) {
  std::wstring longName = longPath(path);
  HANDLE h = CreateFileW(longName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, winfs::readFlags(reading().backupPrivilege) | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(openError(path, longName, GetLastError()));
  auto file = std::make_unique<WinFile>(h, path);
  if (GetFileType(h) != FILE_TYPE_DISK) return fail("open " + path + ": not a regular file");
  return file;
}

}  // namespace

Result<std::unique_ptr<ReadableFile>> openForReading(const std::string& path, FinalLink link) {
  if (link == FinalLink::follow) {
    auto file = openFile(path, 0);
    if (!file) return fail(file.error());
    // With backup semantics a folder opens too.
    auto info = (*file)->info();
    if (!info) return fail(info.error());
    if (info->kind != FileInfo::Kind::file) return fail("open " + path + ": not a regular file");
    return std::unique_ptr<ReadableFile>(std::move(*file));
  }
  // Opened as the item itself, so that a link or junction put in the
  // file's place is not read through.
  auto file = openFile(path, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return fail(file.error());
  auto raw = handleInfo((*file)->handle(), path);
  if (!raw) return fail(raw.error());
  FileInfo info = infoFrom(*raw);
  if (info.kind != FileInfo::Kind::file) return fail("open " + path + ": not a regular file");
  if (!info.problem.empty()) return fail("open " + path + ": " + info.problem);
  if (!(raw->attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return std::unique_ptr<ReadableFile>(std::move(*file));
  // A deduplicated, compressed or synced file: its content comes through
  // the file system's own handling of the reparse point, from the same file.
  auto followed = openFile(path, 0);
  if (!followed) return fail(followed.error());
  auto same = (*followed)->info();
  if (!same || !same->sameItemAs(info)) return fail("open " + path + ": not a regular file");
  return std::unique_ptr<ReadableFile>(std::move(*followed));
}

bool heldOpenElsewhere(const Error& openError) {
  auto* sys = openError.find<SysError>();
  return sys != nullptr && sys->code == ERROR_SHARING_VIOLATION;
}

}  // namespace ombrix

namespace ombrix {
namespace {

class WinWritable : public WritableFile {
 public:
  WinWritable(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinWritable() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Status write(std::string_view data) override { return writeAll(h_, data, path_); }
  Status skip(int64_t n) override {
    if (!sparse_) {
      DWORD ignored = 0;  // a file system without sparse files just stores the zeros
      DeviceIoControl(h_, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
      sparse_ = true;
    }
    LARGE_INTEGER distance;
    distance.QuadPart = n;
    if (!SetFilePointerEx(h_, distance, nullptr, FILE_CURRENT)) return fail(windowsError("seek", path_, GetLastError()));
    return {};
  }
  Status finish(int64_t size, uint32_t mode, int64_t mtimeSec, Flush flush) override {
    LARGE_INTEGER end;
    end.QuadPart = size;
    if (!SetFilePointerEx(h_, end, nullptr, FILE_BEGIN) || !SetEndOfFile(h_)) {
      return fail(windowsError("truncate", path_, GetLastError()));
    }
    FILE_BASIC_INFO basic{};
    basic.LastWriteTime.QuadPart = basic.LastAccessTime.QuadPart = mtimeSec * 10000000 + kFiletimeUnixEpoch;
    basic.FileAttributes = (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    if (!SetFileInformationByHandle(h_, FileBasicInfo, &basic, sizeof basic)) {
      return fail(windowsError("chtimes", path_, GetLastError()));
    }
    if (flush == Flush::yes && !FlushFileBuffers(h_)) return fail(windowsError("flush", path_, GetLastError()));
    return close();
  }
  Status close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return fail(windowsError("close", path_, GetLastError()));
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
  bool sparse_ = false;
};

}  // namespace

void useRestorePrivilege() {
  static const bool enabled = enablePrivilege(SE_RESTORE_NAME);
  restorePrivilege = enabled;
}

Result<std::unique_ptr<WritableFile>> createNewFile(const std::string& path, int mode) {
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // With the restore privilege, backup semantics let the file be made
  // where the folder's permissions would keep the process out.
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (restorePrivilege ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                         attrs | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  return std::unique_ptr<WritableFile>(new WinWritable(h, path));
}

namespace {

class WinAppending : public AppendingFile {
 public:
  WinAppending(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinAppending() override { CloseHandle(h_); }
  Status append(std::string_view data) override { return writeAll(h_, data, path_); }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

// Append-only access puts every write at the end of the file; readers may
// look at the file meanwhile.
Result<std::unique_ptr<AppendingFile>> openForAppend(const std::string& path, int mode) {
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // FILE_APPEND_DATA without the right to write data is what ties writes to the end. OPEN_ALWAYS
  // keeps an existing file and its content; `attrs` then has no effect.
  HANDLE h = CreateFileW(longPath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  return std::unique_ptr<AppendingFile>(new WinAppending(h, path));
}

// RemoveDirectoryW refuses a folder that still has entries.
Status removeDir(const std::string& path) {
  if (!RemoveDirectoryW(longPath(path).c_str())) return fail(windowsError("rmdir", path, GetLastError()));
  return {};
}

// "C:\a\b" becomes "C:/a/b".
std::string manifestForm(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// NTFS compares names through its table of upper-case letters: simple
// one-to-one upper-casing, under which the KELVIN SIGN and "k" stay two.
std::string placeKey(std::string_view path) { return toUpper(path); }

// The first piece must be two characters ending in a colon. "C:", "Users" and "x" give
// "C:\Users\x"; "C:" alone gives "C:\" with its separator, since a bare "C:" means the current
// folder of that drive.
Result<std::string> originalPlace(std::string_view p, const std::vector<std::string>& pieces) {
  if (pieces.empty() || pieces[0].size() != 2 || pieces[0][1] != ':') return fail(quote(p) + " is not a Windows path");
  std::string out = pieces[0] + "\\";
  for (size_t i = 1; i < pieces.size(); ++i) out = joinPath(out, pieces[i]);
  return out;
}

// Accepts "\\server\share" and "C:\x", with either slash. "C:x" and "\x" are refused, because they
// depend on the current folder or the current drive.
bool isAbsolutePath(std::string_view path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && separator(path[2]);
}

// Expects a path that starts with a drive: "C:\a\b" gives "C:\".
std::string rootOf(std::string_view absolutePath) { return std::string(absolutePath.substr(0, 2)) + "\\"; }

bool nameTooLong(std::string_view name) { return toWide(name).size() > 255; }

uint32_t plainCreateMode(bool folder) { return folder ? 0777u : 0666u; }

// Device names and names that end in a dot or a blank are ordinary names
// to NTFS: the backup reads them and the restore writes them through the
// \\?\ forms of their paths, which Win32 passes on without taking them
// for devices or trimming them. What no Windows file system holds is
// refused.
bool nameIsReserved(std::string_view name) {
  if (name.empty() || name.find_first_of("<>:\"|?*\\") != std::string_view::npos) return true;
  return std::ranges::any_of(name, [](char c) { return c > 0 && c < 0x20; });
}


// The listing call that takes a name to look for; mingw's headers omit it.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                               ULONG Length, FILE_INFORMATION_CLASS FileInformationClass,
                                               BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                               BOOLEAN RestartScan);

namespace {

// A folder's entry as its listing shows it: the name the entry has (the
// long name where the one looked for is a short name), its attributes and
// reparse tag. `listed` is false where the file system has no such listing
// (some network shares and file system drivers): there is nothing to
// confirm, and the handle's own word stands, as it does on Windows itself.
struct ListedEntry {
  bool listed = true;
  std::wstring name;
  DWORD attributes = 0;
  DWORD tag = 0;
};

// The entry of the folder that `name` reaches, none when nothing has the
// name. Every look opens the folder anew: a handle keeps the first name it
// was asked for. The names the restore writes hold none of the listing's
// wildcards (* ? < > "), which nameIsReserved refuses.
Result<std::optional<ListedEntry>> listedEntry(const std::string& folder, const std::string& name) {
  HANDLE dir = CreateFileW(longPath(folder).c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return fail(windowsError("readdir", folder, GetLastError()));
  std::wstring wanted = toWide(name);
  auto bytes = static_cast<USHORT>(wanted.size() * sizeof(wchar_t));
  UNICODE_STRING mask{bytes, bytes, wanted.data()};
  // Room for the longest name, 255 UTF-16 units.
  alignas(FILE_ID_BOTH_DIR_INFO) char buf[sizeof(FILE_ID_BOTH_DIR_INFO) + 256 * sizeof(wchar_t)];
  IO_STATUS_BLOCK io{};
  NTSTATUS status = NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buf, sizeof buf,
                                         FileIdBothDirectoryInformation, TRUE, &mask, TRUE);
  CloseHandle(dir);
  constexpr auto kNoSuchFile = static_cast<NTSTATUS>(0xC000000F), kNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
  constexpr auto kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003),
                 kNotSupported = static_cast<NTSTATUS>(0xC00000BB);
  if (status == kNoSuchFile || status == kNoMoreFiles) return std::optional<ListedEntry>();
  if (status == kInvalidInfoClass || status == kNotSupported) {
    return std::optional<ListedEntry>(ListedEntry{.listed = false});
  }
  if (!NT_SUCCESS(status)) return fail(windowsError("readdir", joinPath(folder, name), RtlNtStatusToDosError(status)));
  auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf);
  ListedEntry entry{true, std::wstring(e->FileName, e->FileNameLength / sizeof(wchar_t)), e->FileAttributes,
                    e->EaSize};  // EaSize holds the reparse tag for reparse points
  return std::optional<ListedEntry>(std::move(entry));
}

// A name that reaches an item listed under another one: the short (8.3)
// name of a long name, which NTFS and Wine open as that name's item.
bool listedUnderAnotherName(const std::string& name, const ListedEntry& entry) {
  if (!entry.listed) return false;
  std::wstring wanted = toWide(name);
  return CompareStringOrdinal(wanted.data(), static_cast<int>(wanted.size()), entry.name.data(),
                              static_cast<int>(entry.name.size()), TRUE) != CSTR_EQUAL;
}

// Whether the listing entry of a held folder's name is a folder (or one
// that keeps its data behind a reparse point), never a link or a junction.
// Under Wine the handle opened at a Unix link is its target's, a plain
// folder; only the listing shows the link. The entry is the held item's:
// held without delete sharing, it cannot be moved or replaced meanwhile.
// (File IDs are not compared: the 64-bit ones of a listing and of a handle
// need not agree where IDs have 128 bits, as on ReFS.)
bool listedAsFolder(const ListedEntry& entry) {
  return !entry.listed || winfs::classifyItem(entry.attributes, entry.tag).kind == FileInfo::Kind::dir;
}

// Opens a folder for holding: listing, attributes, no delete sharing (so it
// cannot be moved or replaced while held). `flags` says whether a final
// reparse point is opened itself or followed.
Result<HANDLE> holdFolder(const std::string& path, DWORD flags) {
  HANDLE h = CreateFileW(longPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return fail(windowsError("open", path, err));
  }
  // A junction is no folder to write into, but a cloud or compressed
  // folder is one.
  bool folder = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                (!(flags & FILE_FLAG_OPEN_REPARSE_POINT) ||
                 winfs::classifyItem(tag.FileAttributes, tag.ReparseTag).kind == FileInfo::Kind::dir);
  if (!folder) {
    CloseHandle(h);
    return fail(Error("not a folder: " + path, std::make_shared<NotAFolder>()));
  }
  return h;
}

class WinFolder : public Folder, public std::enable_shared_from_this<WinFolder> {
 public:
  WinFolder(HANDLE h, std::string path, std::shared_ptr<WinFolder> parent)
      : h_(h), path_(std::move(path)), parent_(std::move(parent)) {}
  ~WinFolder() override { CloseHandle(h_); }
  const std::string& path() const override { return path_; }

  Result<std::shared_ptr<Folder>> child(const std::string& name, bool make, bool* made) override {
    std::string full = joinPath(path_, name);
    *made = false;
    if (make) {
      if (CreateDirectoryW(longPath(full).c_str(), nullptr)) {
        *made = true;
      } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail(windowsError("mkdir", full, GetLastError()));
      }
    }
    auto h = holdFolder(full, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h) {
      // A file in the way: CreateFile gives no folder handle for it.
      if (!h.error().find<NotAFolder>() && pathExists(full)) {
        return fail(Error("not a folder: " + full, std::make_shared<NotAFolder>()));
      }
      return fail(h.error());
    }
    auto folder = std::make_shared<WinFolder>(*h, full, shared_from_this());
    // The handle is held without delete sharing, so the entry that lists
    // it under this name stays the same while it is held.
    auto entry = entryNamed(name);
    if (!entry) return fail(entry.error());
    if (!*entry || !listedAsFolder(**entry)) {
      return fail(Error("not a folder: " + full, std::make_shared<NotAFolder>()));
    }
    return std::shared_ptr<Folder>(std::move(folder));
  }

  // Needs no look at the disk: the child's open handle does not share deletion, so the folder
  // cannot have been moved or replaced.
  Result<bool> stillHolds(const std::string&, Folder&) override { return true; }

  Result<FileInfo> childInfo(const std::string& name) override { return statPath(joinPath(path_, name)); }

  Result<std::unique_ptr<WritableFile>> createFile(const std::string& name, int mode) override {
    return createNewFile(joinPath(path_, name), mode);
  }

  Status rename(const std::string& from, const std::string& to) override {
    // Replacing what a short name reaches would replace another name's file.
    if (auto entry = entryNamed(to); !entry) return fail(entry.error());
    return renameReplace(joinPath(path_, from), joinPath(path_, to));
  }

  Status renameNoReplace(const std::string& from, const std::string& to) override {
    std::string source = joinPath(path_, from), target = joinPath(path_, to);
    // Without MOVEFILE_REPLACE_EXISTING the move fails with
    // ERROR_ALREADY_EXISTS when anything has the name.
    if (MoveFileExW(longPath(source).c_str(), longPath(target).c_str(), 0)) return {};
    return fail(windowsError("rename", source + " " + target, GetLastError()));
  }

  // The qualified name reaches the free function; without it the call would find this member,
  // which takes a name and not a path.
  Status removeFile(const std::string& name) override { return ombrix::removeFile(joinPath(path_, name)); }
  Status removeDir(const std::string& name) override { return ombrix::removeDir(joinPath(path_, name)); }

  Status setMode(uint32_t mode) override {
    // Read first so that other attributes, such as hidden, survive the change. The directory
    // attribute among them also keeps the value from being 0, which would mean no change.
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(h_, FileBasicInfo, &basic, sizeof basic)) {
      return fail(windowsError("chmod", path_, GetLastError()));
    }
    DWORD readOnly = (mode & 0222) ? 0 : FILE_ATTRIBUTE_READONLY;
    basic.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | readOnly;
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart = 0;
    basic.ChangeTime.QuadPart = 0;  // zero times are left as they are
    if (!SetFileInformationByHandle(h_, FileBasicInfo, &basic, sizeof basic)) {
      return fail(windowsError("chmod", path_, GetLastError()));
    }
    return {};
  }

  Status setTimes(int64_t unixSec) override {
    int64_t ticks = unixSec * 10000000 + kFiletimeUnixEpoch;
    // FILETIME holds the count in two 32-bit halves, the low one first.
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // The arguments are creation, access and write time; the null leaves the creation time alone.
    if (!SetFileTime(h_, nullptr, &ft, &ft)) return fail(windowsError("chtimes", path_, GetLastError()));
    return {};
  }

 private:
  // The entry that `name` reaches, refused when the folder lists it under
  // another name.
  Result<std::optional<ListedEntry>> entryNamed(const std::string& name) const {
    auto entry = listedEntry(path_, name);
    if (entry && *entry && listedUnderAnotherName(name, **entry)) {
      return fail(quote(joinPath(path_, name)) + " lands on the same place as " +
                  quote(joinPath(path_, fromWideName((*entry)->name))));
    }
    return entry;
  }

  HANDLE h_;
  std::string path_;
  std::shared_ptr<WinFolder> parent_;  // held open as long as this folder is
};

}  // namespace

Result<std::shared_ptr<Folder>> openFolder(const std::string& path) {
  // Follows a final link, unlike child(): the starting folder may be reached through one. It has
  // no parent to hold, so folders above it are not kept in place by this object.
  auto h = holdFolder(path, 0);
  if (!h) return fail(h.error());
  return std::shared_ptr<Folder>(std::make_shared<WinFolder>(*h, path, nullptr));
}

}  // namespace ombrix
