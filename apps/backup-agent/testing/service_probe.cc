// Test driver for the Windows build: reads the OmbrixBackup service as the
// service manager keeps it and sends it requests, so that tests under Wine
// see what the agent's commands did.
//   service_probe config        the settings, one "name=value" a line
//   service_probe status        "state=N accepted=N win32=N specific=N"
//   service_probe control CODE  sends a control; "ok" and the status, or "error N"
//   service_probe stop          sends the stop and watches the state every 10 ms until
//                               stopped (30 s at most): "states=4,3,1 ms=N", each change
//   service_probe start         starts it; "ok", or "error N"
//   service_probe eventsource   the event source "Ombrix Backup" of the Application log:
//                               "file=PROGRAM types=N", or "none"
// Exit status 1 when the service cannot be opened.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string narrow(const wchar_t* text) {
  if (!text) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// A multi-string ("a\0b\0\0") with its entries joined by "|".
std::string joined(const wchar_t* multi) {
  std::string out;
  for (; multi && *multi; multi += wcslen(multi) + 1) out += (out.empty() ? "" : "|") + narrow(multi);
  return out;
}

void printStatus(const SERVICE_STATUS& s) {
  std::printf("state=%lu accepted=%lu win32=%lu specific=%lu\n", s.dwCurrentState, s.dwControlsAccepted,
              s.dwWin32ExitCode, s.dwServiceSpecificExitCode);
}

std::string environment() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\OmbrixBackup", 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS) {
    return "";
  }
  std::vector<wchar_t> data(32768, L'\0');
  DWORD size = static_cast<DWORD>((data.size() - 2) * sizeof(wchar_t));
  DWORD type = 0;
  LSTATUS err = RegQueryValueExW(key, L"Environment", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  RegCloseKey(key);
  return err == ERROR_SUCCESS && type == REG_MULTI_SZ ? joined(data.data()) : "(none)";
}

// The states the service goes through after a stop request, caught often
// enough to see a stop pending that lasts a moment only.
int watchStop(SC_HANDLE service) {
  SERVICE_STATUS s{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &s)) {
    std::printf("error %lu\n", GetLastError());
    return 2;
  }
  ULONGLONG start = GetTickCount64();
  std::string states = std::to_string(s.dwCurrentState);
  while (s.dwCurrentState != SERVICE_STOPPED && GetTickCount64() - start < 30000) {
    Sleep(10);
    DWORD last = s.dwCurrentState;
    if (!QueryServiceStatus(service, &s)) break;
    if (s.dwCurrentState != last) states += "," + std::to_string(s.dwCurrentState);
  }
  std::printf("states=%s ms=%llu\n", states.c_str(), GetTickCount64() - start);
  return 0;
}

int printConfig(SC_HANDLE service) {
  std::vector<BYTE> buf(8192);
  DWORD needed = 0;
  if (!QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), buf.size(), &needed)) {
    std::printf("error %lu\n", GetLastError());
    return 2;
  }
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  std::printf("type=%lu\nstart=%lu\nerror=%lu\nbinary=%s\ngroup=%s\ndependencies=%s\naccount=%s\ndisplay=%s\n",
              c->dwServiceType, c->dwStartType, c->dwErrorControl, narrow(c->lpBinaryPathName).c_str(),
              narrow(c->lpLoadOrderGroup).c_str(), joined(c->lpDependencies).c_str(),
              narrow(c->lpServiceStartName).c_str(), narrow(c->lpDisplayName).c_str());
  std::vector<BYTE> more(8192);
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, more.data(), more.size(), &needed)) {
    auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(more.data());
    std::printf("description=%s\n", narrow(description->lpDescription).c_str());
  }
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, more.data(), more.size(), &needed)) {
    std::printf("preshutdown=%lu\n", reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(more.data())->dwPreshutdownTimeout);
  }
  std::printf("environment=%s\n", environment().c_str());
  return 0;
}

}  // namespace

// The event source's message file and kinds, as the registry keeps them.
int printEventSource() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Ombrix Backup",
                    0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    std::printf("none\n");
    return 0;
  }
  std::vector<wchar_t> file(32768, L'\0');
  DWORD size = static_cast<DWORD>((file.size() - 1) * sizeof(wchar_t)), types = 0, typesSize = sizeof types;
  RegQueryValueExW(key, L"EventMessageFile", nullptr, nullptr, reinterpret_cast<BYTE*>(file.data()), &size);
  RegQueryValueExW(key, L"TypesSupported", nullptr, nullptr, reinterpret_cast<BYTE*>(&types), &typesSize);
  RegCloseKey(key);
  std::printf("file=%s types=%lu\n", narrow(file.data()).c_str(), types);
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"eventsource") return printEventSource();
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, L"OmbrixBackup", SERVICE_ALL_ACCESS) : nullptr;
  if (!service) {
    std::printf("error %lu\n", GetLastError());
    return 1;
  }
  int status = 0;
  SERVICE_STATUS s{};
  if (command == L"config") {
    status = printConfig(service);
  } else if (command == L"status" && QueryServiceStatus(service, &s)) {
    printStatus(s);
  } else if (command == L"control" && argc > 2 && ControlService(service, _wtoi(argv[2]), &s)) {
    std::printf("ok ");
    printStatus(s);
  } else if (command == L"stop") {
    status = watchStop(service);
  } else if (command == L"start" && StartServiceW(service, 0, nullptr)) {
    std::printf("ok\n");
  } else {
    std::printf("error %lu\n", GetLastError());
    status = 2;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return status;
}
