// A stand-in for a downloaded release in the trial-run tests. It writes
// FAKE_OUT to standard output and FAKE_ERR to standard error, waits
// FAKE_WAIT_MS milliseconds, and ends with status FAKE_EXIT (0 when unset).
// With FAKE_CHILD_MS set it first starts a child that inherits its standard
// output and error and lives that long, and writes the child's process id
// to FAKE_CHILD_PIDFILE.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void sleepMs(const std::string& ms) {
  if (!ms.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ms)));
}

// Starts the child (this program again, as FAKE_IS_CHILD) and returns its id.
long startChild() {
#if defined(_WIN32)
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  SetEnvironmentVariableW(L"FAKE_IS_CHILD", L"1");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, nullptr, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
#else
  pid_t pid = fork();
  if (pid == 0) {
    sleepMs(env("FAKE_CHILD_MS"));
    _exit(0);
  }
  return static_cast<long>(pid);
#endif
}

}  // namespace

int main() {
  if (!env("FAKE_IS_CHILD").empty()) {
    sleepMs(env("FAKE_CHILD_MS"));
    return 0;
  }
  if (!env("FAKE_CHILD_MS").empty()) std::ofstream(env("FAKE_CHILD_PIDFILE")) << startChild();
  std::fputs(env("FAKE_OUT").c_str(), stdout);
  std::fflush(stdout);
  std::fputs(env("FAKE_ERR").c_str(), stderr);
  sleepMs(env("FAKE_WAIT_MS"));
  std::string code = env("FAKE_EXIT");
  return code.empty() ? 0 : std::stoi(code);
}
