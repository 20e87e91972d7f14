#include <windows.h>

#include "platform/priority.h"
#include "platform/sys_error.h"

namespace ombrix {
namespace {

// From the Windows SDK's processthreadsapi.h and winerror.h; mingw-w64's
// headers lack them.
constexpr DWORD kProcessModeBackgroundBegin = 0x00100000;
constexpr DWORD kErrorProcessModeAlreadyBackground = 402;

}  // namespace

Status enterBackgroundMode() {
  if (SetPriorityClass(GetCurrentProcess(), kProcessModeBackgroundBegin)) return {};
  DWORD err = GetLastError();
  if (err == kErrorProcessModeAlreadyBackground) return {};
  return fail(windowsError("SetPriorityClass", "background mode", err));
}

}  // namespace ombrix
