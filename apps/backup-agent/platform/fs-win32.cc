// The file system on Windows, through the \\?\ forms so that paths longer
// than 260 characters work. Modes only decide the read-only attribute.
#include <windows.h>

#include "platform/fs.h"
#include "platform/sys_error.h"
#include "platform/utf16-win32.h"

namespace ombrix {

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
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)), n = 0;
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return fail(windowsError("write", path, err));
    }
    data.remove_prefix(n);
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
