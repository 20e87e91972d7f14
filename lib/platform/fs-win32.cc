// The file system on Windows, through the \\?\ forms so that paths longer
// than 260 characters work. Modes only decide the read-only attribute.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <vector>

#include "platform/fs.h"
#include "platform/sys_error.h"
#include "platform/utf16-win32.h"

namespace ombrix {

namespace {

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

Status writeFile(const std::string& path, std::string_view data, int mode) {
  std::wstring wide = longPath(path);
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  if (auto s = writeAll(h, data, path); !s) {
    CloseHandle(h);
    return s;
  }
  if (!CloseHandle(h)) return fail(windowsError("close", path, GetLastError()));
  return {};
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(longPath(from).c_str(), longPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(windowsError("rename", from + " " + to, GetLastError()));
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (!DeleteFileW(longPath(path).c_str())) return fail(windowsError("remove", path, GetLastError()));
  return {};
}

Status makeDirs(const std::string& path, int mode) {
  std::wstring wide = longPath(path);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(windowsError("mkdir", path, ERROR_DIRECTORY));
  }
  auto sep = path.find_last_of("\\/");
  if (sep != std::string::npos && sep > 0 && path[sep - 1] != ':' && path.substr(0, sep).find_first_not_of("\\/") != std::string::npos) {
    if (auto s = makeDirs(path.substr(0, sep), mode); !s) return s;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(windowsError("mkdir", path, GetLastError()));
  }
  return {};
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(longPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace ombrix

namespace ombrix {
namespace {

constexpr int64_t kFiletimeUnixEpoch = 116444736000000000LL;

int64_t unixNanos(const FILETIME& ft) {
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - kFiletimeUnixEpoch) * 100;
}

// The reparse tag of a path that is a reparse point.
DWORD reparseTag(const std::wstring& longName) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(longName.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FindClose(h);
  return data.dwReserved0;
}

class WinFile : public ReadableFile {
 public:
  WinFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinFile() override { CloseHandle(h_); }
  Result<size_t> read(char* buf, size_t n) override {
    DWORD got = 0;
    if (!ReadFile(h_, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
      return fail(windowsError("read", path_, GetLastError()));
    }
    return static_cast<size_t>(got);
  }

 private:
  HANDLE h_;
  std::string path_;
};

// The REPARSE_DATA_BUFFER layout of a symbolic link, which mingw's headers omit.
struct SymlinkReparseBuffer {
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  ULONG Flags;
  WCHAR PathBuffer[1];
};
constexpr ULONG kSymlinkFlagRelative = 1;

}  // namespace

Status createExclusive(const std::string& path, std::string_view data, int mode) {
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  (void)writeAll(h, data, path);  // the file's existence is what counts
  CloseHandle(h);
  return {};
}

namespace {

// `tag` is only read for reparse points.
FileInfo infoFromAttributes(DWORD attributes, const FILETIME& written, DWORD sizeHigh, DWORD sizeLow, DWORD tag) {
  FileInfo info;
  bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
  info.mtimeNs = unixNanos(written);
  bool isDir = attributes & FILE_ATTRIBUTE_DIRECTORY;
  info.kind = isDir ? FileInfo::Kind::dir : FileInfo::Kind::file;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (tag == IO_REPARSE_TAG_SYMLINK) {
      info.kind = FileInfo::Kind::symlink;
    } else if (tag != IO_REPARSE_TAG_DEDUP) {
      info.kind = FileInfo::Kind::other;  // junctions, mount points, cloud placeholders
    }
  }
  if (info.kind == FileInfo::Kind::file) info.size = (static_cast<int64_t>(sizeHigh) << 32) | sizeLow;
  if (info.kind == FileInfo::Kind::dir) {
    info.mode = readOnly ? 0555 : 0777;
  } else {
    info.mode = readOnly ? 0444 : 0666;
  }
  return info;
}

}  // namespace

Result<FileInfo> statPath(const std::string& path) {
  std::wstring wide = longPath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    return fail(windowsError("GetFileAttributesEx", path, GetLastError()));
  }
  DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTag(wide) : 0;
  return infoFromAttributes(data.dwFileAttributes, data.ftLastWriteTime, data.nFileSizeHigh, data.nFileSizeLow, tag);
}

DirListing listDir(const std::string& path) {
  DirListing listing;
  std::wstring pattern = longPath(path);
  if (!pattern.ends_with(L"\\")) pattern += L"\\";
  pattern += L"*";
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) listing.error = windowsError("open", path, err);
    return listing;
  }
  do {
    std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    listing.entries.push_back({fromWide(name), infoFromAttributes(data.dwFileAttributes, data.ftLastWriteTime,
                                                                  data.nFileSizeHigh, data.nFileSizeLow,
                                                                  data.dwReserved0)});
  } while (FindNextFileW(h, &data));
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) listing.error = windowsError("readdir", path, err);
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return listing;
}

Result<std::string> readLink(const std::string& path) {
  HANDLE h = CreateFileW(longPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("readlink", path, GetLastError()));
  std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD n = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &n,
                            nullptr);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(windowsError("readlink", path, err));
  auto* rb = reinterpret_cast<const SymlinkReparseBuffer*>(buf.data());
  if (rb->ReparseTag != IO_REPARSE_TAG_SYMLINK) return fail("readlink " + path + ": not a symbolic link");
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

Result<std::string> absolutePath(const std::string& path) {
  std::wstring wide = toWide(path);
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return fail(windowsError("GetFullPathName", path, GetLastError()));
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  full.resize(n);
  // A root keeps its separator (C:\); anything else loses a trailing one.
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  return fromWide(full);
}

Result<std::unique_ptr<ReadableFile>> openForReading(const std::string& path) {
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  return std::unique_ptr<ReadableFile>(new WinFile(h, path));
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
  Status close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return fail(windowsError("close", path_, GetLastError()));
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> createNewFile(const std::string& path, int mode) {
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         attrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("open", path, GetLastError()));
  return std::unique_ptr<WritableFile>(new WinWritable(h, path));
}

Status setFileTimes(const std::string& path, int64_t unixSec) {
  HANDLE h = CreateFileW(longPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsError("chtimes", path, GetLastError()));
  int64_t ticks = unixSec * 10000000 + kFiletimeUnixEpoch;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  BOOL ok = SetFileTime(h, nullptr, &ft, &ft);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(windowsError("chtimes", path, err));
  return {};
}

bool nameIsReserved(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return true;
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : kDevices) {
    if (base == d) return true;
  }
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace ombrix
