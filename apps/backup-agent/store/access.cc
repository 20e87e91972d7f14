#include "access.h"

#include "config.h"
#include "platform/process.h"

namespace ombrix {

Status needAdmin() {
  if (homeFromEnvironment() || processIsElevated()) return {};
  return fail(elevationHint());
}

Status secureHome() {
  if (homeFromEnvironment()) return {};
  return restrictToAdministrators(homeDir());
}

}  // namespace ombrix
