#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/priority.h"
#include "platform/sys_error.h"

namespace ombrix {
namespace {

// From linux/ioprio.h, which the C library does not wrap.
constexpr int kIoprioWhoProcess = 1;  // with id 0: the calling thread
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;
constexpr int kBackgroundNice = 10;

}  // namespace

Status lowerThisThread() {
  if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) != 0) {
    return fail(errnoError("ioprio_set", "idle class", errno));
  }
  // A thread that is already nicer stays so (and an unprivileged one could
  // not come back).
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && nice >= kBackgroundNice) return {};
  if (setpriority(PRIO_PROCESS, 0, kBackgroundNice) != 0) return fail(errnoError("setpriority", "nice 10", errno));
  return {};
}

}  // namespace ombrix
