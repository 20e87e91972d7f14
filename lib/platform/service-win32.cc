#include <windows.h>

#include "platform/service.h"
#include "platform/utf16-win32.h"

namespace ombrix {

const char* const kServiceName = "OmbrixBackup";

namespace {

struct ScHandle {
  SC_HANDLE h;
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

}  // namespace

ServiceState queryService() {
  ScHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return {ServiceState::kNoAccess, ""};
  ScHandle service{OpenServiceW(manager.h, toWide(kServiceName).c_str(), SERVICE_QUERY_STATUS)};
  if (!service.h) return {ServiceState::kNotInstalled, ""};
  SERVICE_STATUS status;
  if (!QueryServiceStatus(service.h, &status)) return {ServiceState::kUnknown, ""};
  if (status.dwCurrentState == SERVICE_STOPPED) return {ServiceState::kStopped, ""};
  if (status.dwCurrentState == SERVICE_RUNNING) return {ServiceState::kRunning, ""};
  return {ServiceState::kOther, std::to_string(status.dwCurrentState)};
}

}  // namespace ombrix
