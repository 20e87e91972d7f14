// Access rights on Windows, through the system tool icacls.
#include <windows.h>

#include "platform/process-win32.h"
#include "platform/process.h"
#include "platform/sys_error.h"
#include "platform/utf16-win32.h"

namespace ombrix {
namespace {

// One argument quoted for CommandLineToArgvW's rules.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

struct CapturedRun {
  int exitCode = 0;
  std::string output;  // standard output and standard error together
};

// Runs a system tool and waits for it to end.
Result<CapturedRun> runCaptured(const std::string& tool, const std::vector<std::string>& args);

}  // namespace

bool processIsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

const char* elevationHint() { return "run PowerShell as administrator (right-click, Run as administrator) and try again"; }

namespace {

Result<CapturedRun> runCaptured(const std::string& tool, const std::vector<std::string>& args) {
  auto command = systemToolCommand(tool, args);
  if (!command) return fail(command.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd, writeEnd;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return fail(windowsError("CreatePipe", "", GetLastError()));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(command->application.c_str(), command->commandLine.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  DWORD err = GetLastError();
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return fail(windowsError("exec", fromWide(command->application), err));
  }
  CapturedRun run;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) run.output.append(buf, n);
  CloseHandle(readEnd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  run.exitCode = static_cast<int>(code);
  return run;
}

}  // namespace

Result<ToolCommand> systemToolCommand(const std::string& tool, const std::vector<std::string>& args) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return fail(windowsError("GetSystemDirectoryW", "", GetLastError()));
  ToolCommand command;
  command.application = std::wstring(dir, n) + L"\\" + toWide(tool) + L".exe";
  command.commandLine = quoteArg(command.application);
  for (const std::string& a : args) command.commandLine += L" " + quoteArg(toWide(a));
  return command;
}

Status restrictToAdministrators(const std::string& folder) {
  auto run = runCaptured("icacls", {folder, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r",
                                    "*S-1-5-32-544:(OI)(CI)F"});
  if (!run) return fail(run.error().message() + ": ");
  if (run->exitCode != 0) return fail("exit status " + std::to_string(run->exitCode) + ": " + run->output);
  return {};
}

}  // namespace ombrix
