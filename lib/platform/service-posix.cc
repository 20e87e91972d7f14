// systemd as the service manager: the unit file, systemctl by its full
// path, and a clear error on machines without systemd.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service-posix.h"
#include "platform/sys_error.h"
#include "util/text.h"

namespace ombrix {

const char* const kServiceName = "ombrix-backup.service";
const char* const kServiceKind = "a systemd service";

namespace {

constexpr const char* kUnitPath = "/etc/systemd/system/ombrix-backup.service";
constexpr auto kQueryTimeout = std::chrono::seconds(10);
constexpr auto kActionTimeout = std::chrono::seconds(120);  // a stop waits for the service's own end

// Whether systemd manages this machine (what sd_booted() asks).
bool systemdRuns() {
  struct stat st;
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs systemctl by its full path and returns what it wrote, standard
// output and standard error together; a failure, a time-out included,
// carries that text.
Result<std::string> systemctl(std::vector<std::string> args, std::chrono::seconds timeout = kQueryTimeout) {
  std::string tool = "/usr/bin/systemctl";
  if (::access(tool.c_str(), X_OK) != 0) tool = "/bin/systemctl";
  std::string shown = "systemctl " + args.front();
  auto run = runCapturing(tool, args, Capture::outputAndErrors, timeout);
  if (!run) return fail(run.error());
  if (run->killed) return fail(shown + ": no answer in " + std::to_string(timeout.count()) + " seconds");
  if (run->exitCode != 0) {
    std::string said = trimRight(run->output, '\n');
    return fail(shown + ": " + (said.empty() ? "exit status " + std::to_string(run->exitCode) : said));
  }
  return run->output;
}

// systemctl for a change, whose output only matters when it fails.
Status systemctlDo(std::vector<std::string> args) {
  if (auto s = systemctl(std::move(args), kActionTimeout); !s) return fail(s.error());
  return {};
}

Status writeUnit(const ServiceDefinition& definition) {
  if (auto s = writeFileAtomic(kUnitPath, systemdUnit(definition), 0644); !s) return s;
  if (auto s = systemctlDo({"daemon-reload"}); !s) return s;
  return systemctlDo({"enable", "--", kServiceName});
}

// Restarts after failures come from the unit's Restart=on-failure; `stop`
// waits until the service has ended.
class SystemdService : public InstalledService {
 public:
  Status update(const ServiceDefinition& definition) override { return writeUnit(definition); }
  Status setRecoveryActions(const RecoveryActions&) override { return {}; }
  Status setShutdownTime(std::chrono::milliseconds) override { return {}; }
  Status start() override { return systemctlDo({"start", "--", kServiceName}); }
  Result<ServiceState> sendStop() override {
    if (auto s = systemctlDo({"stop", "--", kServiceName}); !s) return fail(s.error());
    return state();
  }
  Result<ServiceState> state() override {
    auto shown = systemctl({"show", "--property=LoadState,ActiveState", "--", kServiceName});
    if (!shown) return fail(shown.error());
    return serviceStateFromSystemd(*shown);
  }
  Status remove() override {
    if (auto s = systemctlDo({"disable", "--", kServiceName}); !s) return s;
    if (auto s = removeFile(kUnitPath); !s) return s;
    return systemctlDo({"daemon-reload"});
  }
};

class SystemdManager : public ServiceManager {
 public:
  Result<std::unique_ptr<InstalledService>> open() override {
    if (auto info = statPath(kUnitPath); !info) return fail(info.error());
    return std::unique_ptr<InstalledService>(new SystemdService);
  }
  Result<std::unique_ptr<InstalledService>> create(const ServiceDefinition& definition) override {
    if (auto s = writeUnit(definition); !s) return fail(s.error());
    return std::unique_ptr<InstalledService>(new SystemdService);
  }
};

// A unit file value in double quotes with systemd's C escapes. `%` starts
// a specifier everywhere: doubled. `$` is left alone: systemd expands
// variables only in a command line's arguments, never in the program's path
// (where "$$" would stay two characters) nor in Environment= values.
std::string unitQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string systemdUnit(const ServiceDefinition& definition) {
  std::string unit =
      "[Unit]\n"
      "Description=" + definition.displayName + "\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "ExecStart=" + unitQuote(definition.program) + " run\n";
  if (definition.home) {
    unit += "Environment=" + unitQuote(std::string(kHomeVariable) + "=" + *definition.home) + "\n";
  }
  // `run` ends with status 3 when a new release is in place: a failure to
  // systemd, which then starts it again.
  unit +=
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return unit;
}

ServiceState serviceStateFromSystemd(std::string_view shown) {
  std::string load, active;
  while (!shown.empty()) {
    size_t end = shown.find('\n');
    std::string_view line = shown.substr(0, end);
    shown.remove_prefix(end == std::string_view::npos ? shown.size() : end + 1);
    if (line.starts_with("LoadState=")) load = line.substr(10);
    if (line.starts_with("ActiveState=")) active = line.substr(12);
  }
  if (load == "not-found") return {ServiceState::kNotInstalled, ""};
  if (load != "loaded" || active.empty()) return {ServiceState::kUnknown, ""};
  if (active == "active") return {ServiceState::kRunning, ""};
  if (active == "inactive" || active == "failed") return {ServiceState::kStopped, ""};
  return {ServiceState::kOther, active};
}

ServiceState queryService() {
  if (!systemdRuns()) return {ServiceState::kUnknown, "systemd is not running"};
  auto shown = systemctl({"show", "--property=LoadState,ActiveState", "--", kServiceName});
  if (!shown) return {ServiceState::kUnknown, ""};
  return serviceStateFromSystemd(*shown);
}

Result<std::unique_ptr<ServiceManager>> connectServiceManager() {
  if (!systemdRuns()) {
    return fail(
        "systemd is not running on this machine, so there is no service to manage (run `ombrix-backup run` under "
        "the supervisor this machine has)");
  }
  return std::unique_ptr<ServiceManager>(new SystemdManager);
}

std::optional<std::string> serviceProgramPlace() { return std::nullopt; }

std::string serviceLogPlace(const std::string&) {
  return std::string("systemd's journal (journalctl -u ") + kServiceName + ")";
}

Status runServiceDispatcher(const std::function<ServiceExit(ServiceHost&)>&) {
  return fail(Error("the service dispatcher exists on Windows only", std::make_shared<NotAService>()));
}

void adoptServiceEnvironment() {}

}  // namespace ombrix
