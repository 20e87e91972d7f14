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
#include <vector>

#include "platform/allocator.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/sys_error.h"

#include <cstring>

namespace ombrix {

Time timeNow() {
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

// The fields of /proc/PID/stat from the third (the state) on; empty if the
// process is unknown.
std::vector<std::string> statFields(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {};
  size_t close = line.rfind(')');  // the command name may hold blanks and ")"
  if (close == std::string::npos) return {};
  std::istringstream words(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; words >> field;) fields.push_back(field);
  return fields;
}

// The tick since boot at which the process started (field 22); none if
// unknown.
std::optional<long long> startTick(long pid) {
  auto fields = statFields(pid);
  if (fields.size() < 20) return std::nullopt;
  return std::atoll(fields[19].c_str());
}

// When the process started, in Unix seconds, from its starting tick and the
// boot time in /proc/stat; none if unknown.
std::optional<int64_t> processStartSec(long pid) {
  auto tick = startTick(pid);
  std::ifstream procStat("/proc/stat");
  std::string line;
  long long bootSec = -1;
  while (std::getline(procStat, line)) {
    if (line.starts_with("btime ")) bootSec = std::atoll(line.c_str() + 6);
  }
  long ticksPerSec = sysconf(_SC_CLK_TCK);
  if (!tick || *tick < 0 || bootSec < 0 || ticksPerSec <= 0) return std::nullopt;
  return bootSec + *tick / ticksPerSec;
}

}  // namespace

bool processRunningSince(long pid, int64_t notAfterSec) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // A process that has ended but was not yet reaped by its parent runs no more.
  if (auto fields = statFields(pid); !fields.empty() && (fields[0] == "Z" || fields[0] == "X")) return false;
  auto started = processStartSec(pid);
  // The boot time has whole seconds only: allow one more.
  return !started || *started - 1 <= notAfterSec;
}

// The boot's id and the starting tick: ticks count from the boot, and the
// boot time that turns them into clock times moves with every clock step.
std::optional<std::string> processStartMark(long pid) {
  std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
  std::string boot;
  auto tick = pid > 0 ? startTick(pid) : std::nullopt;
  if (!std::getline(bootFile, boot) || boot.empty() || !tick) return std::nullopt;
  return boot + "." + std::to_string(*tick);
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
// The process ends when its work does: nobody waits for the word.
void interruptCarriedOut() {}

int consoleProcessCount() { return 0; }
bool startedByServiceManager() { return false; }

Error errnoError(const std::string& op, const std::string& path, int err) {
  SysError::Kind kind = SysError::Kind::other;
  // A path through a file (ENOTDIR) is a mistake to show, not a missing file.
  if (err == ENOENT) kind = SysError::Kind::notFound;
  if (err == EACCES || err == EPERM) kind = SysError::Kind::accessDenied;
  if (err == EEXIST) kind = SysError::Kind::exists;
  if (err == ENOSPC || err == EDQUOT) kind = SysError::Kind::noSpace;
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string subject = path.empty() ? op : op + " " + path;
  return Error(subject + ": " + text, std::make_shared<SysError>(kind, err));
}

}  // namespace ombrix
