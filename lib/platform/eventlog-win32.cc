// The Application log through the event logging functions of advapi32: the
// source's registry key names the program as its message file, and each
// event carries its whole text as its one insertion string.
#include <windows.h>

#include "platform/eventlog.h"
#include "platform/sys_error.h"
#include "platform/utf16-win32.h"

namespace ombrix {

const char* const kEventSource = "Ombrix Backup";

namespace {

std::wstring sourceKey() {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + toWide(kEventSource);
}

WORD eventType(EventKind kind) {
  switch (kind) {
    case EventKind::warning:
      return EVENTLOG_WARNING_TYPE;
    case EventKind::error:
      return EVENTLOG_ERROR_TYPE;
    case EventKind::information:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

// The source, opened once for the process; none when the log cannot be
// reached.
HANDLE eventSource() {
  static HANDLE source = RegisterEventSourceW(nullptr, toWide(kEventSource).c_str());
  return source;
}

}  // namespace

Status registerEventSource(const std::string& program) {
  HKEY key;
  LSTATUS err = RegCreateKeyExW(HKEY_LOCAL_MACHINE, sourceKey().c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                nullptr);
  if (err != ERROR_SUCCESS) return fail(windowsError("RegCreateKeyExW", "", err));
  std::wstring file = toWide(program);
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  err = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                       static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (err == ERROR_SUCCESS) {
    err = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(key);
  if (err != ERROR_SUCCESS) return fail(windowsError("RegSetValueExW", "", err));
  return {};
}

Status removeEventSource() {
  LSTATUS err = RegDeleteKeyW(HKEY_LOCAL_MACHINE, sourceKey().c_str());
  if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) return fail(windowsError("RegDeleteKeyW", "", err));
  return {};
}

void writeEvent(EventKind kind, uint32_t id, std::string_view text) {
  HANDLE source = eventSource();
  if (!source) return;
  std::wstring wide = toWide(text);
  const wchar_t* strings[] = {wide.c_str()};
  ReportEventW(source, eventType(kind), 0, id, nullptr, 1, 0, strings, nullptr);
}

}  // namespace ombrix
