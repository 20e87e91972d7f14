// Access rights on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"
#include "platform/sys_error.h"

namespace ombrix {

bool processIsElevated() { return ::geteuid() == 0; }

const char* elevationHint() { return "run this command with sudo and try again"; }

Status restrictToAdministrators(const std::string& folder) {
  if (::chown(folder.c_str(), 0, 0) != 0) return fail(errnoError("chown", folder, errno));
  if (::chmod(folder.c_str(), 0700) != 0) return fail(errnoError("chmod", folder, errno));
  return {};
}

}  // namespace ombrix
