// Processes and access rights on Windows.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/fs.h"
#include "platform/process-win32.h"
#include "platform/process.h"
#include "platform/sys_error.h"
#include "platform/utf16-win32.h"

namespace ombrix {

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

// The application, then each argument, quoted for CommandLineToArgvW.
std::wstring commandLineFor(const std::wstring& application, const std::vector<std::string>& args) {
  std::wstring line = quoteArgument(application);
  for (const std::string& a : args) line += L" " + quoteArgument(toWide(a));
  return line;
}

// The null device, open for reading and writing as a handle children
// inherit.
HANDLE openInheritableNull() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

struct PipedProcess {
  HANDLE process = nullptr;
  HANDLE job = nullptr;     // holds the program and every process it starts
  HANDLE output = nullptr;  // the read end of the child's standard output
};

// A job object that ends its processes when its last handle closes.
HANDLE newKillingJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// Starts a program without a window, its standard output (and, with
// `errorsToo`, its standard error) into a pipe; other handles on the null
// device. It runs in a job of its own, from before its first instruction,
// so that whatever it starts can be ended with it.
Result<PipedProcess> startPiped(const std::wstring& application, std::wstring commandLine, bool errorsToo) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd, writeEnd;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return fail(windowsError("CreatePipe", "", GetLastError()));
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE null = openInheritableNull();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null;
  si.hStdOutput = writeEnd;
  si.hStdError = errorsToo ? writeEnd : null;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
  DWORD err = GetLastError();
  CloseHandle(writeEnd);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!started) {
    CloseHandle(readEnd);
    return fail(windowsError("exec", fromWide(application), err));
  }
  HANDLE job = newKillingJob();
  if (job != nullptr && !AssignProcessToJobObject(job, pi.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return PipedProcess{pi.hProcess, job, readEnd};
}

// How often the program's end is looked for while it runs: its output is
// taken as it comes, never by a read that waits, because a process it
// started may hold the pipe open long after the program has ended.
constexpr DWORD kEndCheckMs = 20;

// Appends what the pipe holds now, without waiting.
void readReady(HANDLE pipe, std::string& out) {
  char buf[4096];
  DWORD ready = 0, n = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &ready, nullptr) && ready > 0 &&
         ReadFile(pipe, buf, std::min<DWORD>(ready, sizeof buf), &n, nullptr) && n > 0) {
    out.append(buf, n);
  }
}

// Takes the program's output until it ends or the deadline passes; false
// at the deadline.
bool readUntilEnd(const PipedProcess& child, std::string& out, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    readReady(child.output, out);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    DWORD wait = static_cast<DWORD>(std::min<int64_t>(left.count(), kEndCheckMs));
    if (WaitForSingleObject(child.process, wait) == WAIT_OBJECT_0) break;
  }
  readReady(child.output, out);  // what it wrote before its end
  return true;
}

}  // namespace

std::wstring quoteArgument(const std::wstring& arg) {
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

Result<ToolCommand> systemToolCommand(const std::string& tool, const std::vector<std::string>& args) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return fail(windowsError("GetSystemDirectoryW", "", GetLastError()));
  ToolCommand command;
  command.application = std::wstring(dir, n) + L"\\" + toWide(tool) + L".exe";
  command.commandLine = commandLineFor(command.application, args);
  return command;
}

namespace {

// Owner the Administrators; protected (nothing inherited from above); full
// control for the system account and the administrators, inherited by
// every file and folder below.
constexpr const wchar_t* kPrivateFolderSecurity = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// A security descriptor made from its text form, freed with the object.
class SecurityDescriptor {
 public:
  static Result<SecurityDescriptor> parse(const wchar_t* text) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &sd, nullptr)) {
      return fail(windowsError("ConvertStringSecurityDescriptorToSecurityDescriptorW", "", GetLastError()));
    }
    return SecurityDescriptor(sd);
  }
  SecurityDescriptor(SecurityDescriptor&& other) noexcept : sd_(std::exchange(other.sd_, nullptr)) {}
  ~SecurityDescriptor() {
    if (sd_) LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
  PSECURITY_DESCRIPTOR sd_;
};

// Gives an existing folder the descriptor's owner and permission list; the
// system carries the new inherited entries down to what the folder holds.
Status takeOver(const std::string& folder, const SecurityDescriptor& sd) {
  std::wstring path = longPath(folder);
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(windowsError("GetFileAttributesW", folder, GetLastError()));
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(folder + " is a link, not a folder");
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted);
  GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted);
  DWORD err = SetNamedSecurityInfoW(
      path.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
      dacl, nullptr);
  if (err != ERROR_SUCCESS) return fail(windowsError("SetNamedSecurityInfoW", folder, err));
  return {};
}

}  // namespace

Status makePrivateFolder(const std::string& folder) {
  if (size_t sep = folder.find_last_of("\\/"); sep != std::string::npos && sep > 0 && folder[sep - 1] != ':') {
    if (auto s = makeDirs(folder.substr(0, sep), 0755); !s) return s;
  }
  auto sd = SecurityDescriptor::parse(kPrivateFolderSecurity);
  if (!sd) return fail(sd.error());
  // Made with its permission list, it is never open, not even for a moment.
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  if (CreateDirectoryW(longPath(folder).c_str(), &sa)) return {};
  if (DWORD err = GetLastError(); err != ERROR_ALREADY_EXISTS) return fail(windowsError("CreateDirectoryW", folder, err));
  return takeOver(folder, *sd);
}

Result<std::string> currentExe() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail(windowsError("GetModuleFileNameW", "", GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fromWide(path);
  std::wstring final(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  CloseHandle(h);
  if (n == 0 || n >= final.size()) return fromWide(path);
  final.resize(n);
  // The answer comes in the \\?\ form; callers want the ordinary one.
  if (final.starts_with(L"\\\\?\\UNC\\")) return fromWide(L"\\\\" + final.substr(8));
  if (final.starts_with(L"\\\\?\\")) return fromWide(final.substr(4));
  return fromWide(final);
}

Result<long> startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring application = toWide(program);
  std::wstring commandLine = commandLineFor(application, args);
  // The null device is the only handle this process makes inheritable.
  HANDLE null = openInheritableNull();
  if (null == INVALID_HANDLE_VALUE) return fail(windowsError("open", "NUL", GetLastError()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = si.hStdOutput = si.hStdError = null;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, nullptr, &si, &pi);
  DWORD err = GetLastError();
  CloseHandle(null);
  if (!started) return fail(windowsError("exec", program, err));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
}

Result<ProgramOutput> runCapturing(const std::string& program, const std::vector<std::string>& args, Capture capture,
                                   std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::wstring application = toWide(program);
  auto child = startPiped(application, commandLineFor(application, args), capture == Capture::outputAndErrors);
  if (!child) return fail(child.error());
  ProgramOutput run;
  run.killed = !readUntilEnd(*child, run.output, deadline);
  if (run.killed) TerminateProcess(child->process, 1);
  WaitForSingleObject(child->process, INFINITE);
  // Ends whatever the program started and left running.
  if (child->job != nullptr) {
    TerminateJobObject(child->job, 1);
    CloseHandle(child->job);
  }
  CloseHandle(child->output);
  DWORD code = 0;
  GetExitCodeProcess(child->process, &code);
  CloseHandle(child->process);
  run.exitCode = static_cast<int>(code);
  return run;
}

}  // namespace ombrix
