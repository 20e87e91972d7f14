// Clock, environment and console on POSIX systems.
#include <time.h>
#include <unistd.h>

#include <cstdlib>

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

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

long processId() { return static_cast<long>(getpid()); }

std::string defaultHomeDir() { return "/var/lib/ombrix-backup"; }

std::vector<std::string> programArgs(int argc, char** argv) { return {argv, argv + argc}; }

void setBinaryStdio() {}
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
