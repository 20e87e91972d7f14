#include "service.h"

#include <thread>

#include "access.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "swap.h"
#include "util/text.h"

namespace ombrix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kDisplayName = "Ombrix Backup";
constexpr const char* kDescription = "Backs up this machine to Ombrix on the schedule set on the Backups page.";

constexpr milliseconds kStatePoll{500};
constexpr int kStopPolls = 60;      // 30 seconds for a stop
constexpr int kRestartPolls = 120;  // about a minute for the service that asked for its restart
constexpr int kStartTries = 6;
constexpr seconds kStartRetryWait{2};

RecoveryActions recoveryActions() { return {{seconds(60), seconds(300), seconds(900)}, seconds(86400)}; }

// Copies every byte; the target must not exist. A failed copy is told
// after the target is closed.
Status copyFile(const std::string& source, const std::string& target, int mode) {
  auto in = openForReading(source, FinalLink::follow);
  if (!in) return fail(in.error());
  auto out = createNewFile(target, mode);
  if (!out) return fail(out.error());
  std::string buf(1 << 20, '\0');
  Status copied;
  while (copied) {
    auto n = (*in)->read(buf.data(), buf.size());
    if (!n) copied = fail(n.error());
    if (!n || *n == 0) break;
    copied = (*out)->write(std::string_view(buf.data(), *n));
  }
  Status closed = (*out)->close();
  return copied ? closed : copied;
}

}  // namespace

void ServiceSystem::realSleep(milliseconds span) { std::this_thread::sleep_for(span); }

std::string serviceStatus() {
  ServiceState state = queryService();
  switch (state.kind) {
    case ServiceState::kNoAccess:
      return "unknown (run as administrator to see it)";
    case ServiceState::kNotInstalled:
      return "not installed (run `ombrix-backup install`)";
    case ServiceState::kUnknown:
      return state.other.empty() ? "unknown" : "unknown (" + state.other + ")";
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kOther:
      break;
  }
  return "state " + state.other;
}

Status cmdInstall(const ServiceSystem& system) {
  if (auto s = needAdmin(); !s) return s;
  if (auto config = loadConfig(); !config) return fail(config.error());
  // A home folder that an older agent, or another user, left open is
  // closed before the service keeps its token there.
  if (auto s = system.secureHome(); !s) return s;
  auto exe = system.currentExe();
  if (!exe) return fail(exe.error());
  // Nothing is copied for a service manager that cannot be reached.
  if (auto manager = system.connect(); !manager) return fail(manager.error());
  // A program run from Downloads and the like must not be where the
  // service runs from: emptying that folder would end the backups.
  std::optional<std::string> place = system.programPlace();
  if (place) {
    if (auto s = placeProgram(*exe, *place, system); !s) return s;
  }
  return installService(place.value_or(*exe), system);
}

Status installService(const std::string& exe, const ServiceSystem& system) {
  auto manager = system.connect();
  if (!manager) return fail(manager.error());
  // A service does not inherit the installer's environment: the home folder
  // chosen here must travel with the service.
  ServiceDefinition definition{kDisplayName, kDescription, exe,
                               homeFromEnvironment() ? std::optional(homeDir()) : std::nullopt};
  auto service = (*manager)->open();
  if (service) {
    if (auto s = (*service)->update(definition); !s) return s;
    (void)stopService(**service, system);  // one that does not run refuses the stop
  } else {
    service = (*manager)->create(definition);
    if (!service) return failWrap("could not create the service", service.error());
  }
  (void)(*service)->setRecoveryActions(recoveryActions());  // a help, not a condition
  (void)(*service)->setShutdownTime(kShutdownTime);        // so is the time to end a backup at shut-down
  (void)system.registerEvents(exe);                         // and Event Viewer's texts for the events
  if (auto s = (*service)->start(); !s) return failWrap("the service was installed but did not start", s.error());
  printOut(std::string("Ombrix Backup is installed as ") + kServiceKind + " and running.\n");
  printOut("Log: " + serviceLogPlace(serviceLogPath()) + "\n");
  printOut("Program: " + exe + "\n");
  return {};
}

Status placeProgram(const std::string& source, const std::string& target, const ServiceSystem& system) {
  auto from = absolutePath(source), to = absolutePath(target);
  if (from && to && equalFold(*from, *to)) return {};  // it runs from its place already
  size_t folderEnd = target.find_last_of("/\\");
  if (folderEnd != std::string::npos) {
    if (auto s = makeDirs(target.substr(0, folderEnd), 0755); !s) return s;
  }
  if (auto manager = system.connect()) {
    if (auto service = (*manager)->open()) (void)stopService(**service, system);
  }
  if (auto removed = removeFile(target); !removed && !isSysKind(removed.error(), SysError::Kind::notFound)) {
    // A program file in use cannot be removed but can be moved aside.
    std::string old = sidePath(target, "old");
    (void)removeFile(old);
    if (auto s = renameReplace(target, old); !s) return failWrap("cannot replace " + target, s.error());
  }
  return copyFile(source, target, 0755);
}

Status stopService(InstalledService& service, const ServiceSystem& system) {
  auto state = service.sendStop();
  for (int poll = 0; state && state->kind != ServiceState::kStopped && poll < kStopPolls; ++poll) {
    system.sleep(kStatePoll);
    state = service.state();
  }
  if (!state) return fail(state.error());
  return {};
}

Status uninstallService(const ServiceSystem& system) {
  auto manager = system.connect();
  if (!manager) return fail(manager.error());
  auto service = (*manager)->open();
  if (!service) {
    printOut("The service is not installed.\n");
    return {};
  }
  (void)stopService(**service, system);
  if (auto s = (*service)->remove(); !s) return s;
  (void)system.removeEvents();  // a source left behind only names a program that is gone
  printOut("The Ombrix Backup service was removed. Your backups stay in your Ombrix account.\n");
  return {};
}

Status restartService(const ServiceSystem& system) {
  auto manager = system.connect();
  if (!manager) return fail(manager.error());
  auto service = (*manager)->open();
  if (!service) return fail(service.error());
  // After an update the service is ending by itself and this only waits for
  // it; a service that runs on (a restart asked for by hand) is stopped.
  (void)(*service)->sendStop();
  for (int poll = 0; poll < kRestartPolls; ++poll) {
    auto state = (*service)->state();
    if (state && state->kind == ServiceState::kStopped) break;
    system.sleep(kStatePoll);
  }
  for (int tries = 1;; ++tries) {
    Status started = (*service)->start();
    if (started || tries == kStartTries) return started;
    system.sleep(kStartRetryWait);
  }
}

}  // namespace ombrix
