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
  std::string home = homeDir();
  if (auto s = makePrivateFolder(home); !s) {
    return failWrap("cannot make " + home + " private to the system and the administrators (it holds this machine's "
                    "token; run as administrator / with sudo)",
                    s.error());
  }
  return {};
}

}  // namespace ombrix
