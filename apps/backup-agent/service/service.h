// The background service. Its control (service.cc): `install`,
// `uninstall`, `restart-service` and the state line of `status`, over the
// system's service manager (platform/service.h: Windows' service control
// manager or systemd). Its life inside the service process
// (service_runtime.cc, Windows): the log file, the handler that reports the
// service's states and runs the background loop beside it, and the restart
// after an update.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "access.h"
#include "output.h"
#include "config.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/service.h"
#include "util/stop.h"

namespace ombrix {

// What the service commands take from the system; tests give fakes.
struct ServiceSystem {
  std::function<Result<std::unique_ptr<ServiceManager>>()> connect = connectServiceManager;
  std::function<void(std::chrono::milliseconds)> sleep = realSleep;
  std::function<Result<std::string>()> currentExe = ombrix::currentExe;
  std::function<std::optional<std::string>()> programPlace = serviceProgramPlace;
  std::function<Status()> secureHome = ombrix::secureHome;
  std::function<Status(const std::string& program)> registerEvents = registerEventSource;
  std::function<Status()> removeEvents = removeEventSource;

  static void realSleep(std::chrono::milliseconds span);
};

// One line on the service's state, for `status`: "running", "stopped",
// "not installed (run `ombrix-backup install`)", "unknown", ...
std::string serviceStatus();

// The `install` command: on an enrolled machine, makes the home folder
// private (secureHome), places this program where the service's program
// belongs (serviceProgramPlace; unless it runs from there), installs that
// copy as the service (or points the service at it) and starts it.
Status cmdInstall(const ServiceSystem& system = {});
// Creates the service for the program `exe`, or points the existing one at
// it and stops it; then sets its recovery actions and its time at shut-down,
// registers the event log's source with the program's messages, and starts
// it. The home folder goes to the service when
// OMBRIX_BACKUP_HOME chooses it.
Status installService(const std::string& exe, const ServiceSystem& system = {});
// Sends the stop and waits for it, 30 seconds at most; an error only when
// the stop is refused or the state cannot be read.
Status stopService(InstalledService& service, const ServiceSystem& system = {});
// Copies the program to its installed place (nothing when it runs from
// there already), after stopping the service that may run it; a target
// that cannot be removed is moved aside to its "old" side file first.
Status placeProgram(const std::string& source, const std::string& target, const ServiceSystem& system = {});
// Stops and removes the service and its event source; the home folder
// stays.
Status uninstallService(const ServiceSystem& system = {});
// Stops the service if it still runs, waits about a minute for it to stop,
// then starts it (six tries). The helper that the service starts after an
// update runs this.
Status restartService(const ServiceSystem& system = {});

// --- Inside the service process ---

// How long the service waits for the loop after a stop request before it
// reports itself stopped anyway.
inline constexpr std::chrono::seconds kStopGrace{20};
// While the loop ends, stop pending goes to the manager this often with a
// rising check point, and promises the next within the wait hint (several
// reports' time, so that a busy machine is not taken for a hung service).
inline constexpr std::chrono::milliseconds kStopReportEvery{1000};
inline constexpr std::chrono::milliseconds kStopWaitHint{5000};
// How long Windows holds its shut-down for the service (its preshutdown
// time-out): the grace and some time to report the end.
inline constexpr std::chrono::milliseconds kShutdownTime = kStopGrace + std::chrono::seconds(10);
// A log larger than this is moved aside when the service starts.
inline constexpr int64_t kLogRotateSize = 10 << 20;

// ombrix-backup.log in the home folder.
std::string serviceLogPath();
// Moves a log larger than kLogRotateSize to the same path with ".old",
// replacing an older one; failures leave the log as it is.
void rotateLog(const std::string& path);

// What the service handler runs: the loop (true when the program must be
// started again) and the restart after an update. Tests give their own.
struct ServiceWork {
  std::function<bool(const Config&, const StopSignal&)> loop;
  std::function<void()> restartAfterUpdate;
  std::chrono::milliseconds stopGrace = kStopGrace;
  std::chrono::milliseconds stopReportEvery = kStopReportEvery;
};
// The real loop and restart.
ServiceWork serviceWork();

// The service handler: reports start pending, reads the configuration
// (without it: stopped with the service-specific code 1), starts the loop
// on a thread of its own and reports running; then either the loop ends by
// itself (restarting the program when it asks for that) or a stop, shutdown
// or preshutdown comes: the loop is told at once, and the handler reports
// stop pending every kStopReportEvery while it waits kStopGrace at most for
// the loop.
ServiceExit executeService(ServiceHost& host, const ServiceWork& work);

// The service process: the dispatcher with the service handler, which
// takes the service's environment and opens the log file (rotated);
// returns when the service stopped. False, with nothing changed, when the
// service manager did not start this process after all: its parent only
// had the id that the service manager now has.
bool runWindowsService();

// Starts `ombrix-backup restart-service` hidden and detached, or, when that
// fails, ends the process with status 1 without reporting the service
// stopped, so that the manager's recovery actions start it again.
void restartAfterUpdate();

}  // namespace ombrix
