#include <windows.h>

#include "platform/priority.h"
#include "platform/sys_error.h"

namespace ombrix {
namespace {

// From the Windows SDK's processthreadsapi.h and winerror.h; mingw-w64's
// headers lack them.
constexpr int kThreadModeBackgroundBegin = 0x00010000;
constexpr DWORD kErrorThreadModeAlreadyBackground = 400;

// Where background mode is refused (Wine): the processor and memory
// priority at least, which need no mode.
Status lowerProcessorAndMemory(DWORD refusal) {
  if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL)) {
    return fail(windowsError("SetThreadPriority", "background mode", refusal));
  }
  MEMORY_PRIORITY_INFORMATION low{MEMORY_PRIORITY_LOW};
  (void)SetThreadInformation(GetCurrentThread(), ThreadMemoryPriority, &low, sizeof low);
  return {};
}

}  // namespace

// The thread's background mode rather than the process's: the process's
// lowers every thread, the one that answers the service manager and the web
// restores a user waits for too, and holds the whole process's working set
// small. Below-normal priority with SetThreadInformation alone would leave
// the disk at normal priority, which matters most for a backup.
Status lowerThisThread() {
  if (SetThreadPriority(GetCurrentThread(), kThreadModeBackgroundBegin)) return {};
  DWORD err = GetLastError();
  if (err == kErrorThreadModeAlreadyBackground) return {};
  return lowerProcessorAndMemory(err);
}

}  // namespace ombrix
