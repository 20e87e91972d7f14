#include "service.h"

#include "platform/service.h"

namespace ombrix {

std::string serviceStatus() {
  ServiceState state = queryService();
  switch (state.kind) {
    case ServiceState::kNoAccess:
      return "unknown (run as administrator to see it)";
    case ServiceState::kNotInstalled:
      return "not installed (run `ombrix-backup install`)";
    case ServiceState::kUnknown:
      return "unknown";
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kOther:
      break;
  }
  return "state " + state.other;
}

}  // namespace ombrix
