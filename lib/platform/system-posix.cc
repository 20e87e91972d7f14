// Clock, environment, processes and console on POSIX systems.
#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/allocator.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/sys_error.h"

#include <cstring>

namespace ombrix {

Time wallClockNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec)};
}

int localOffsetSeconds(int64_t unixSec) {
  time_t t = static_cast<time_t>(unixSec);
  tm local;
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void keepLargeBuffers() {
  // Below 16 MiB from the heap instead of a mapping of its own each time,
  // and up to 64 MiB of free heap kept (glibc's defaults adjust from 128
  // KiB and would map a 4 MiB answer afresh whenever it is larger than the
  // last one).
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

long processId() { return static_cast<long>(getpid()); }

namespace {

// When the process started, in Unix seconds, from its starting tick in
// /proc/PID/stat and the boot time in /proc/stat; none if unknown.
std::optional<int64_t> processStartSec(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  size_t close = line.rfind(')');  // the command name may hold blanks and ")"
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  long long startTicks = -1;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) startTicks = std::atoll(field.c_str());
  }
  std::ifstream procStat("/proc/stat");
  long long bootSec = -1;
  while (std::getline(procStat, line)) {
    if (line.starts_with("btime ")) bootSec = std::atoll(line.c_str() + 6);
  }
  long ticksPerSec = sysconf(_SC_CLK_TCK);
  if (startTicks < 0 || bootSec < 0 || ticksPerSec <= 0) return std::nullopt;
  return bootSec + startTicks / ticksPerSec;
}

}  // namespace

bool processRunningSince(long pid, int64_t notAfterSec) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  auto started = processStartSec(pid);
  // The boot time has whole seconds only: allow one more.
  return !started || *started <= notAfterSec + 1;
}

std::string defaultHomeDir() { return "/var/lib/ombrix-backup"; }

std::vector<std::string> programArgs(int argc, char** argv) { return {argv, argv + argc}; }

void setBinaryStdio() {}

void onInterrupt(std::function<void()> handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started from here on inherit the mask, so only the waiting
  // thread below ever takes these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, handler = std::move(handler)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) handler();
    }
  }).detach();
}
int consoleProcessCount() { return 0; }
bool startedByServiceManager() { return false; }

Error errnoError(const std::string& op, const std::string& path, int err) {
  SysError::Kind kind = SysError::Kind::other;
  // A path through a file (ENOTDIR) is a mistake to show, not a missing file.
  if (err == ENOENT) kind = SysError::Kind::notFound;
  if (err == EACCES || err == EPERM) kind = SysError::Kind::accessDenied;
  if (err == EEXIST) kind = SysError::Kind::exists;
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string subject = path.empty() ? op : op + " " + path;
  return Error(subject + ": " + text, std::make_shared<SysError>(kind, err));
}

}  // namespace ombrix
