// The Windows service control manager: the service's settings, its control
// and state, and the dispatcher that runs the service inside its process.
#include <windows.h>

#include <mutex>

#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process-win32.h"
#include "platform/service.h"
#include "platform/sys_error.h"
#include "platform/utf16-win32.h"
#include "util/text.h"

namespace ombrix {

const char* const kServiceName = "OmbrixBackup";
const char* const kServiceKind = "a Windows service";

namespace {

constexpr const wchar_t* kEnvironmentValue = L"Environment";

// The service's registry key, which holds its Environment value.
std::wstring serviceKey() { return L"SYSTEM\\CurrentControlSet\\Services\\" + toWide(kServiceName); }

// A manager or service handle, closed with the object.
class ScHandle {
 public:
  // Takes ownership of the handle. Null is allowed, as the open calls return it on failure:
  // callers test get(), and the destructor skips it.
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  // A copy would close the same handle a second time.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// Only the two settled states get a name of their own. Pending and paused states become kOther
// with the number as text: SERVICE_STOP_PENDING gives "3".
ServiceState stateOf(const SERVICE_STATUS& status) {
  if (status.dwCurrentState == SERVICE_STOPPED) return {ServiceState::kStopped, ""};
  if (status.dwCurrentState == SERVICE_RUNNING) return {ServiceState::kRunning, ""};
  return {ServiceState::kOther, std::to_string(status.dwCurrentState)};
}

// Call it directly after the failed call, before another Windows call can replace the thread's
// last error.
Error lastError(const char* op) { return windowsError(op, "", GetLastError()); }

// The entries ("NAME=value") of the service's Environment value, read
// through an open key of the service.
std::vector<std::wstring> environmentEntries(HKEY key) {
  DWORD type = 0, size = 0;
  // Without a buffer this call only reports the type and the size in bytes. A missing value, or
  // one of another type, counts as no entries.
  if (RegQueryValueExW(key, kEnvironmentValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ) {
    return {};
  }
  // The size is in bytes, the string in characters. "A=1" and "B=2" with their terminators and the
  // closing null make 9 characters or 18 bytes: 10 are allocated, and the resize after the read
  // cuts them to 9.
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, kEnvironmentValue, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  data.resize(size / sizeof(wchar_t));
  std::vector<std::wstring> entries;
  // Splits at the nulls and skips empty pieces. In the example above the entries start at 0 and 4,
  // the closing null at 8 adds nothing, and the loop ends at 9. Data without a final null still
  // yields its last entry, because the end of the data then serves as the end of the entry.
  for (size_t at = 0; at < data.size();) {
    size_t end = data.find(L'\0', at);
    if (end == std::wstring::npos) end = data.size();
    if (end > at) entries.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

// Sets OMBRIX_BACKUP_HOME in the service's Environment value, or takes it
// out; entries an administrator added stay.
Status setHomeVariable(const std::optional<std::string>& home) {
  HKEY key;
  // Registry functions return their error code instead of setting the last error, so `err` is
  // passed on and lastError() is not used here.
  LSTATUS err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, serviceKey().c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
  if (err != ERROR_SUCCESS) return fail(windowsError("RegOpenKeyExW", "", err));
  std::string prefix = std::string(kHomeVariable) + "=";
  std::vector<std::wstring> entries = environmentEntries(key);
  // The prefix includes the "=", so a variable whose name merely begins the same way is kept.
  // Removing the old entry first also means that repeated updates leave one entry, not several.
  std::erase_if(entries, [&](const std::wstring& e) { return equalFold(fromWide(e.substr(0, prefix.size())), prefix); });
  if (home) entries.push_back(toWide(prefix + *home));
  // With nothing left the value itself is deleted. That it was not there to begin with is the
  // wanted result too, hence a success.
  if (entries.empty()) {
    err = RegDeleteValueW(key, kEnvironmentValue);
    if (err == ERROR_FILE_NOT_FOUND) err = ERROR_SUCCESS;
  } else {
    // REG_MULTI_SZ layout: a null after each entry and one more to end the list. The size passed
    // below is in bytes and counts these nulls.
    std::wstring data;
    for (const std::wstring& e : entries) data += e + L'\0';
    data += L'\0';
    err = RegSetValueExW(key, kEnvironmentValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                         static_cast<DWORD>(data.size() * sizeof(wchar_t)));
  }
  RegCloseKey(key);
  if (err != ERROR_SUCCESS) return fail(windowsError("RegSetValueExW", "", err));
  return {};
}

class WinService : public InstalledService {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}

  // Sets the program and automatic start; the SERVICE_NO_CHANGE and null arguments leave the other
  // settings as they are. A definition without a home takes the variable out of the service's
  // environment.
  Status update(const ServiceDefinition& definition) override {
    // The quotes keep a path with blanks together as one program name.
    std::wstring command = L"\"" + toWide(definition.program) + L"\"";
    if (!ChangeServiceConfigW(h_.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, command.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      return fail(lastError("ChangeServiceConfigW"));
    }
    return setHomeVariable(definition.home);
  }

  Status setRecoveryActions(const RecoveryActions& actions) override {
    std::vector<SC_ACTION> steps;
    for (std::chrono::seconds delay : actions.restartDelays) {
      // Windows takes these delays in milliseconds but the reset period below in seconds: a delay
      // of 60 seconds becomes 60000.
      steps.push_back({SC_ACTION_RESTART, static_cast<DWORD>(delay.count() * 1000)});
    }
    SERVICE_FAILURE_ACTIONSW config{};
    config.dwResetPeriod = static_cast<DWORD>(actions.resetAfter.count());
    config.cActions = static_cast<DWORD>(steps.size());
    config.lpsaActions = steps.data();
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &config)) {
      return fail(lastError("ChangeServiceConfig2W"));
    }
    return {};
  }

  Status setShutdownTime(std::chrono::milliseconds time) override {
    SERVICE_PRESHUTDOWN_INFO config{static_cast<DWORD>(time.count())};
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &config)) {
      return fail(lastError("ChangeServiceConfig2W"));
    }
    return {};
  }

  // Success means that the service's process was launched, not that the service is running yet;
  // state() tells when it is.
  Status start() override {
    if (!StartServiceW(h_.get(), 0, nullptr)) return fail(lastError("StartServiceW"));
    return {};
  }

  // Does not wait for the service to end: the state returned is the one in the reply to the
  // request, often still stop pending, so a caller that needs the end has to ask state() again.
  Result<ServiceState> sendStop() override {
    SERVICE_STATUS status{};
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &status)) return fail(lastError("ControlService"));
    return stateOf(status);
  }

  Result<ServiceState> state() override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(h_.get(), &status)) return fail(lastError("QueryServiceStatus"));
    return stateOf(status);
  }

  // DeleteService only marks the service for deletion. The entry goes once the service has stopped
  // and the last handle to it is closed, the one held here included.
  Status remove() override {
    if (!DeleteService(h_.get())) return fail(lastError("DeleteService"));
    return {};
  }

 private:
  ScHandle h_;
};

class WinManager : public ServiceManager {
 public:
  explicit WinManager(SC_HANDLE h) : h_(h) {}

  Result<std::unique_ptr<InstalledService>> open() override {
    // Full access, because the one handle later serves to change, start, stop, query and delete
    // the service.
    SC_HANDLE h = OpenServiceW(h_.get(), toWide(kServiceName).c_str(), SERVICE_ALL_ACCESS);
    if (!h) return fail(lastError("OpenServiceW"));
    return std::unique_ptr<InstalledService>(new WinService(h));
  }

  Result<std::unique_ptr<InstalledService>> create(const ServiceDefinition& definition) override {
    SC_HANDLE h = CreateServiceW(h_.get(), toWide(kServiceName).c_str(), toWide(definition.displayName).c_str(),
                                 SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_IGNORE, quoteArgument(toWide(definition.program)).c_str(), nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
    if (!h) return fail(lastError("CreateServiceW"));
    // Owns the handle from here on, so that the error returns below close it.
    auto service = std::make_unique<WinService>(h);
    std::wstring description = toWide(definition.description);
    // The structure wants a pointer to writable text, which is why the description is held in a
    // local string that lasts until the call is done.
    SERVICE_DESCRIPTIONW text{description.data()};
    if (!ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &text)) return fail(lastError("ChangeServiceConfig2W"));
    if (definition.home) {
      if (auto s = setHomeVariable(definition.home); !s) return fail(s.error());
    }
    return std::unique_ptr<InstalledService>(std::move(service));
  }

 private:
  ScHandle h_;
};

// The one service of this process as the dispatcher runs it. Control
// requests come on the dispatcher's thread and go to the handler the
// service set, which is taken away (under the lock, so that none is under
// way) before the service reports itself stopped.
class DispatchedService : public ServiceHost {
 public:
  // Has to come before the first report, since SetServiceStatus needs this handle; serviceMain
  // attaches it before it calls the service's handler.
  void attach(SERVICE_STATUS_HANDLE handle) { handle_ = handle; }

  void report(ServiceRunState state, ServiceProgress progress) override {
    SERVICE_STATUS status{};
    status.dwCurrentState = state == ServiceRunState::startPending ? SERVICE_START_PENDING
                            : state == ServiceRunState::running    ? SERVICE_RUNNING
                                                                   : SERVICE_STOP_PENDING;
    if (state == ServiceRunState::running) {
      status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
    }
    status.dwCheckPoint = progress.checkPoint;
    status.dwWaitHint = static_cast<DWORD>(progress.waitHint.count());
    send(status);
  }

  void reportStopped(ServiceExit exit) {
    SERVICE_STATUS status{};
    status.dwCurrentState = SERVICE_STOPPED;
    // A code of the service's own goes into the second field, with ERROR_SERVICE_SPECIFIC_ERROR in
    // the first to point there. Otherwise the code itself is read as a Windows error, 0 being
    // success.
    status.dwWin32ExitCode = exit.serviceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : exit.code;
    if (exit.serviceSpecific) status.dwServiceSpecificExitCode = exit.code;
    send(status);
  }

  // Waits for a control request under way, then replaces the handler; null removes it. The handler
  // must not call this itself, as it runs with the same non-recursive mutex held.
  void onControl(std::function<void(ServiceControl)> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  DWORD control(DWORD code) {
    // The manager answers an interrogation with the state last reported.
    if (code == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
    ServiceControl control = code == SERVICE_CONTROL_STOP          ? ServiceControl::stop
                             : code == SERVICE_CONTROL_SHUTDOWN    ? ServiceControl::shutdown
                             : code == SERVICE_CONTROL_PRESHUTDOWN ? ServiceControl::preshutdown
                                                                   : ServiceControl::other;
    std::lock_guard lock(mu_);
    if (handler_) handler_(control);
    return control == ServiceControl::other ? ERROR_CALL_NOT_IMPLEMENTED : NO_ERROR;
  }

 private:
  // Both kinds of report pass through here, as each status sent must carry the service type.
  void send(SERVICE_STATUS& status) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    SetServiceStatus(handle_, &status);
  }

  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::mutex mu_;
  std::function<void(ServiceControl)> handler_;
};

// Global, together with the pointer below, because serviceMain has a fixed signature with no room
// for a context.
DispatchedService dispatched;
// Points at the caller's function without owning it; that is enough because runServiceDispatcher()
// does not return while the service runs.
const std::function<ServiceExit(ServiceHost&)>* serviceHandler = nullptr;

DWORD WINAPI onControlRequest(DWORD code, DWORD, void*, void*) { return dispatched.control(code); }

// Runs on a thread the dispatcher creates, and the handler call lasts for the service's whole
// life. The stopped report comes last because the process may end at any moment after it.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(toWide(kServiceName).c_str(), onControlRequest, nullptr);
  // Without a status handle nothing can be reported to the manager, so the service's handler is
  // not run.
  if (!handle) return;
  dispatched.attach(handle);
  ServiceExit exit = (*serviceHandler)(dispatched);
  dispatched.onControl(nullptr);
  dispatched.reportStopped(exit);
}

}  // namespace

ServiceState queryService() {
  // Asks only for the rights to connect and to query, so that the state can normally be read
  // without elevation. The result names the step that failed.
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.get()) return {ServiceState::kNoAccess, ""};
  ScHandle service(OpenServiceW(manager.get(), toWide(kServiceName).c_str(), SERVICE_QUERY_STATUS));
  if (!service.get()) return {ServiceState::kNotInstalled, ""};
  SERVICE_STATUS status;
  if (!QueryServiceStatus(service.get(), &status)) return {ServiceState::kUnknown, ""};
  return stateOf(status);
}

Result<std::unique_ptr<ServiceManager>> connectServiceManager() {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!h) {
    return failWrap("cannot reach the Windows service manager (run PowerShell as administrator)",
                    lastError("OpenSCManagerW"));
  }
  return std::unique_ptr<ServiceManager>(new WinManager(h));
}

std::optional<std::string> serviceProgramPlace() {
  return joinPath(joinPath(programFilesDir(), "Ombrix Backup"), "ombrix-backup.exe");
}

std::string serviceLogPlace(const std::string& logFile) { return logFile; }

Status runServiceDispatcher(const std::function<ServiceExit(ServiceHost&)>& handler) {
  serviceHandler = &handler;
  std::wstring name = toWide(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD code = GetLastError();
    Error error = windowsError("StartServiceCtrlDispatcherW", "", code);
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      return fail(Error::chain(error.message(), error, std::make_shared<NotAService>()));
    }
    return fail(error);
  }
  return {};
}

void adoptServiceEnvironment() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, serviceKey().c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
  for (const std::wstring& entry : environmentEntries(key)) {
    // The search starts at the second character, so a name may itself begin with "=": "=C:=C:\dir"
    // splits at index 3 into "=C:" and "C:\dir". Later equals signs stay in the value.
    size_t eq = entry.find(L'=', 1);
    if (eq != std::wstring::npos) SetEnvironmentVariableW(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str());
  }
  RegCloseKey(key);
}

}  // namespace ombrix
