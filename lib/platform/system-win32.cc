// Clock, environment, console and error texts on Windows.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <cstdio>

#include "platform/allocator.h"
#include "platform/clock.h"
#include "platform/console-win32.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/sys_error.h"
#include "platform/utf16-win32.h"
#include "util/text.h"

namespace ombrix {

namespace {
constexpr int64_t kFiletimeUnixEpoch = 116444736000000000LL;  // 100 ns units from 1601 to 1970
}

Time timeNow() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  int64_t ticks = ((static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - kFiletimeUnixEpoch;
  return Time{ticks / 10000000, static_cast<int32_t>(ticks % 10000000) * 100};
}

int localOffsetSeconds(int64_t unixSec) {
  // The zone's rules for that year: convert the UTC moment to local time.
  if (unixSec < -11644473600LL) unixSec = -11644473600LL;  // before 1601 FILETIME cannot say
  int64_t ticks = unixSec * 10000000 + kFiletimeUnixEpoch;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME su, sl;
  if (!FileTimeToSystemTime(&utc, &su) || !SystemTimeToTzSpecificLocalTime(nullptr, &su, &sl)) return 0;
  FILETIME local;
  if (!SystemTimeToFileTime(&sl, &local)) return 0;
  int64_t localTicks = (static_cast<int64_t>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
  return static_cast<int>((localTicks - ticks) / 10000000);
}

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wname = toWide(name);
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return fromWide(value);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(toWide(name).c_str(), value ? toWide(*value).c_str() : nullptr);
}

void keepLargeBuffers() {}

std::string hostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return fromWide(std::wstring_view(buf, n));
}

long processId() { return static_cast<long>(GetCurrentProcessId()); }

namespace {

// Whether a process runs, and when it was created (100 ns ticks since 1601,
// as the system recorded it then: clock steps since do not move it; none
// when the system will not tell). None when there is no such process.
struct ProcessFacts {
  bool running = true;
  std::optional<int64_t> created;
};
std::optional<ProcessFacts> processFacts(long pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    if (GetLastError() == ERROR_INVALID_PARAMETER) return std::nullopt;  // no such process
    return ProcessFacts{};
  }
  ProcessFacts facts;
  DWORD exitCode = 0;
  FILETIME created, exited, kernel, user;
  facts.running = !GetExitCodeProcess(h, &exitCode) || exitCode == STILL_ACTIVE;
  if (GetProcessTimes(h, &created, &exited, &kernel, &user)) {
    facts.created = static_cast<int64_t>((static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
  }
  CloseHandle(h);
  return facts;
}

}  // namespace

bool processRunningSince(long pid, int64_t notAfterSec) {
  if (pid <= 0) return false;
  auto facts = processFacts(pid);
  if (!facts || !facts->running) return false;
  return !facts->created || (*facts->created - kFiletimeUnixEpoch) / 10000000 <= notAfterSec;
}

std::optional<std::string> processStartMark(long pid) {
  auto facts = pid > 0 ? processFacts(pid) : std::nullopt;
  if (!facts || !facts->running || !facts->created) return std::nullopt;
  return std::to_string(*facts->created);
}

namespace {

// A folder of the system: the known folder, else the environment's
// variable, else the usual place.
std::string knownFolder(const KNOWNFOLDERID& id, const char* variable, const char* usual) {
  wchar_t* known = nullptr;
  std::string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &known))) folder = fromWide(known);
  CoTaskMemFree(known);
  if (folder.empty()) folder = getEnv(variable).value_or("");
  return folder.empty() ? usual : folder;
}

}  // namespace

// The known folder, not the ProgramData variable: a service's environment
// may name another folder (Wine gives services C:\users\Public) than the
// one the commands that enrolled the machine used.
std::string defaultHomeDir() {
  return joinPath(knownFolder(FOLDERID_ProgramData, "ProgramData", "C:\\ProgramData"), "Ombrix Backup");
}

// The known folder as well: the service runs the program placed there with
// the highest rights, so no variable of the user who set it up decides it.
std::string programFilesDir() { return knownFolder(FOLDERID_ProgramFiles, "ProgramFiles", "C:\\Program Files"); }

void handleConsoleEvent(unsigned long event, const std::function<void()>& handler, const StopSignal& carriedOut,
                        std::chrono::milliseconds grace) {
  handler();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    carriedOut.waitFor(grace);
  }
}

namespace {

std::function<void()>& interruptHandler() {
  static std::function<void()> handler;
  return handler;
}

// Never destroyed: a close event may still wait on it while the program's
// statics are torn down at exit.
StopSignal& interruptEnded() {
  static StopSignal* const ended = new StopSignal;
  return *ended;
}

// Runs on a thread of the system's own for each console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  handleConsoleEvent(event, interruptHandler(), interruptEnded(), kCloseEventGrace);
  return TRUE;
}

}  // namespace

void onInterrupt(std::function<void()> handler) {
  interruptHandler() = std::move(handler);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void interruptCarriedOut() { interruptEnded().request(); }

std::vector<std::string> programArgs(int, char**) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(fromWide(wargv[i]));
  LocalFree(wargv);
  return args;
}

void setBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

int consoleProcessCount() {
  using Fn = DWORD(WINAPI*)(LPDWORD, DWORD);
  static Fn fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetConsoleProcessList")));
  if (fn == nullptr) return 0;
  DWORD ids[4];
  return static_cast<int>(fn(ids, 4));
}

namespace {

// The id of the process that started this one; 0 when unknown.
DWORD parentProcessId() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId(), parent = 0;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snap);
  return parent;
}

}  // namespace

// The service control manager starts services as children of services.exe
// in the system folder, which only administrators can change. (Its session
// 0 is no sign under Wine, where every process runs in session 1.)
bool startedByServiceManager() {
  DWORD parent = parentProcessId();
  if (parent == 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (h == nullptr) return false;
  wchar_t image[MAX_PATH];
  DWORD n = MAX_PATH;
  BOOL named = QueryFullProcessImageNameW(h, 0, image, &n);
  CloseHandle(h);
  wchar_t system[MAX_PATH];
  UINT m = GetSystemDirectoryW(system, MAX_PATH);
  return named && m > 0 && m < MAX_PATH &&
         equalFold(fromWide(std::wstring_view(image, n)), fromWide(std::wstring_view(system, m)) + "\\services.exe");
}

std::string windowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? fromWide(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

Error windowsError(const std::string& op, const std::string& path, unsigned long code) {
  SysError::Kind kind = SysError::Kind::other;
  // A malformed name is a mistake to show, not a missing file; a file that
  // another program holds open is no lack of rights.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH) {
    kind = SysError::Kind::notFound;
  }
  if (code == ERROR_ACCESS_DENIED) kind = SysError::Kind::accessDenied;
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) kind = SysError::Kind::exists;
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) kind = SysError::Kind::noSpace;
  std::string subject = path.empty() ? op : op + " " + path;
  return Error(subject + ": " + windowsErrorText(code), std::make_shared<SysError>(kind, static_cast<long>(code)));
}

}  // namespace ombrix
