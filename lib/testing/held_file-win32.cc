#include "testing/held_file.h"

#include <windows.h>

#include "platform/utf16-win32.h"

namespace ombrix {

HeldFile::HeldFile(const std::string& path) {
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = h;
}

HeldFile::~HeldFile() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

}  // namespace ombrix
