// The agent's background service as the system's service manager sees it:
// the Windows service control manager, or systemd.
#pragma once

#include <string>

namespace ombrix {

// "OmbrixBackup" on Windows, the unit "ombrix-backup.service" elsewhere.
extern const char* const kServiceName;

struct ServiceState {
  enum Kind {
    kNoAccess,      // the manager cannot be reached (Windows without administrator rights)
    kNotInstalled,  // the manager does not know the service
    kUnknown,       // the query failed, or there is no service manager (no systemd)
    kStopped,
    kRunning,
    kOther,         // starting, stopping and the like: see `other`
  };
  Kind kind = kUnknown;
  std::string other;  // the manager's own number (Windows) or word (systemd) for kOther
};

ServiceState queryService();

}  // namespace ombrix
