// The agent's background service and the system's service manager: the
// Windows service control manager, or systemd. Two sides: what the
// commands that install and control the service see, and what the service
// process itself sees while it runs (Windows only; under systemd the
// service is the `run` command).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace ombrix {

// "OmbrixBackup" on Windows, the unit "ombrix-backup.service" elsewhere.
extern const char* const kServiceName;
// What `install` says it made: "a Windows service", "a systemd service".
extern const char* const kServiceKind;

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
  std::string other;  // the manager's own number (Windows) or word (systemd) for kOther; for kUnknown, why, when known
};

ServiceState queryService();

// The service as `install` makes it.
struct ServiceDefinition {
  std::string displayName;
  std::string description;
  std::string program;              // the program file's full path
  std::optional<std::string> home;  // OMBRIX_BACKUP_HOME in the service's environment; none takes it out
};

// Restarts after the service process failed: one delay for each failure in
// turn, the last for all later ones; the count starts again after
// `resetAfter` without a failure.
struct RecoveryActions {
  std::vector<std::chrono::seconds> restartDelays;
  std::chrono::seconds resetAfter{0};
};

// The installed service, open with full access until the object goes.
class InstalledService {
 public:
  virtual ~InstalledService() = default;
  // Points the service at the definition's program and home folder and
  // makes it start with the system; every other setting stays.
  virtual Status update(const ServiceDefinition& definition) = 0;
  virtual Status setRecoveryActions(const RecoveryActions& actions) = 0;
  // How long the system holds its shut-down for the service to end its work
  // (Windows' preshutdown time-out; systemd's own stop time-out stands).
  virtual Status setShutdownTime(std::chrono::milliseconds time) = 0;
  virtual Status start() = 0;
  // Asks the service to stop; the state that came back with the request
  // (under systemd, once the service has stopped). Windows refuses it when
  // the service does not run.
  virtual Result<ServiceState> sendStop() = 0;
  virtual Result<ServiceState> state() = 0;
  // Removes the service; a running one goes once it has stopped.
  virtual Status remove() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The installed service; an error when it cannot be opened (not installed).
  virtual Result<std::unique_ptr<InstalledService>> open() = 0;
  // Creates the service, set to start with the system (under the local
  // system account on Windows; systemd runs the program with `run`).
  virtual Result<std::unique_ptr<InstalledService>> create(const ServiceDefinition& definition) = 0;
};

// The system's service manager with full access. The error says what the
// user can do: run as administrator, or that there is no systemd.
Result<std::unique_ptr<ServiceManager>> connectServiceManager();

// Where the service's program file belongs: ombrix-backup.exe in "Ombrix
// Backup" under the Program Files folder on Windows, where the setup puts
// it too; none under systemd, whose unit runs the program where it lies.
std::optional<std::string> serviceProgramPlace();

// Where the service's log lines can be read: `logFile`, which the Windows
// service writes itself, or systemd's journal.
std::string serviceLogPlace(const std::string& logFile);

// --- Inside the running service (Windows) ---

enum class ServiceRunState { startPending, running, stopPending };
// Stop, the system's shut-down, and the notice that comes before it (which
// Windows holds the shut-down for, up to the service's preshutdown time-out).
enum class ServiceControl { stop, shutdown, preshutdown, other };
// What a pending state promises: the check point rises with each report,
// and the manager takes the service for hung when the wait hint passes
// without a rise.
struct ServiceProgress {
  uint32_t checkPoint = 0;
  std::chrono::milliseconds waitHint{0};
};
// How the service ended; a service-specific code tells the manager why it
// could not run.
struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t code = 0;
};

// The service manager as the running service sees it.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Sends the state with its progress, all other fields 0; while running the
  // service accepts stop, shutdown and preshutdown, in the other states
  // nothing.
  virtual void report(ServiceRunState state, ServiceProgress progress = {}) = 0;
  // From now on `handler` gets each control request, on the manager's own
  // thread, until the service's handler has returned. The host answers
  // interrogation itself with the last state reported.
  virtual void onControl(std::function<void(ServiceControl)> handler) = 0;
};

// Marks the failure of a process that the service manager did not start
// (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, and every time off Windows).
class NotAService : public ErrorDetail {};

// Registers this process with the service dispatcher as kServiceName and
// runs `handler` on the service's thread. When it returns the host reports
// the service stopped with its exit, and this call returns. Fails at once,
// with a NotAService detail, when the service manager did not start the
// process.
Status runServiceDispatcher(const std::function<ServiceExit(ServiceHost&)>& handler);

// Sets in this process the variables of the service's own environment
// setting. Windows' service manager gives them to the service itself;
// Wine's does not. Nothing elsewhere.
void adoptServiceEnvironment();

}  // namespace ombrix
